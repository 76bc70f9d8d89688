// Both backends with one side that stops delivering while the other goes on: the live side's
// samples wait for a partner that never comes, so the backend holds at most ten seconds of
// them at the target rate, says once that it drops the oldest, and stops at once.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "CoreAudioTestSupport.h"
#include "MicTestSupport.h"
#include "ScreenCaptureKitTestSupport.h"
#include "platform/Clock.h"
#include "platform/sim/InjectedFaults.h"
#include "platform/sim/Machine.h"
#include "support/Eventually.h"

namespace kestrix {
namespace {

using kestrix::testing::eventually;
using testing_support::LogCapture;

constexpr std::size_t kTenSecondsAt16kHz = 160000;
const std::string kSystemDropping = "[SystemAudioHealth] No microphone audio to pair with for 10.0s.";
const std::string kMicDropping = "[Mic] No system audio to pair with for 10.0s.";

void addFault(const std::string& json) {
  sim::detail::addInjectedFaults({*sim::detail::injectedFault(nlohmann::json::parse(json), "test")});
}

// Waits until `seconds` of machine time have passed since the call.
bool machineTimePasses(double seconds) {
  const double until = platform::monotonicNow() + seconds;
  return eventually([&] { return platform::monotonicNow() >= until; }, std::chrono::minutes(3));
}

struct StallCase {
  const char* name;
  const char* fault;        // stalls one side
  bool microphoneStalls;    // else the system side stalls
};

std::string caseName(const ::testing::TestParamInfo<StallCase>& info) { return info.param.name; }
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

// ---- CoreAudio ----

class CoreAudioStalledSide : public coreaudio_testing::CoreAudioCaptureTest,
                             public ::testing::WithParamInterface<StallCase> {};

TEST_P(CoreAudioStalledSide, TheLiveSideHoldsTenSecondsAndSaysOnceThatItDrops) {
  // A 44.1 kHz microphone, so faults naming 44100 Hz hit the microphone and 48000 Hz the
  // system side.
  auto usb = micDevice("USB Microphone", "UsbMic", R"({"kind":"speech"})");
  usb.nominalRate = 44100;
  sim::machine().setDefaultInput(sim::machine().addDevice(usb));
  addFault(GetParam().fault);
  LogCapture log(LogLevel::warning);
  service->start(config());
  // Twenty-five seconds: well past the ten the live side may hold.
  ASSERT_TRUE(machineTimePasses(25));
  const auto [micHeld, systemHeld] = CoreAudioCaptureServiceTestAccess::sizes(*service);
  const bool micStalls = GetParam().microphoneStalls;
  EXPECT_EQ(micStalls ? systemHeld : micHeld, kTenSecondsAt16kHz);
  EXPECT_LT(micStalls ? micHeld : systemHeld, 1023U);
  EXPECT_EQ(facade->chunkCount(), 0U);
  EXPECT_EQ(log.linesContaining(micStalls ? kSystemDropping : kMicDropping).size(), 1U);
  service->stop();
  EXPECT_EQ(CoreAudioCaptureServiceTestAccess::sizes(*service), (std::pair<std::size_t, std::size_t>{0, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, CoreAudioStalledSide,
    ::testing::Values(
        StallCase{"MicrophoneConversionAlwaysFails", R"({"operation": "convert", "inputRate": 44100})", true},
        StallCase{"MicrophoneTapDeliversNothing", R"({"operation": "allocateBuffer", "thread": "engineTap"})", true},
        StallCase{"SystemConverterCannotBeBuilt", R"({"operation": "createConverter", "inputRate": 48000})", false}),
    caseName);

// ---- ScreenCaptureKit ----

class ScreenCaptureKitStalledSide : public sck_test::ScreenCaptureKitTest,
                                    public ::testing::WithParamInterface<StallCase> {};

TEST_P(ScreenCaptureKitStalledSide, TheSystemSideHoldsTenSecondsAndSaysOnceThatItDrops) {
  addFault(GetParam().fault);
  LogCapture log(LogLevel::warning);
  service->start(config());
  ASSERT_TRUE(machineTimePasses(25));
  const auto state = service->snapshot();
  EXPECT_EQ(state.systemBuffered, kTenSecondsAt16kHz);
  EXPECT_LT(state.micBuffered, 1023U);
  EXPECT_TRUE(delegate->chunks().empty());
  EXPECT_EQ(log.linesContaining(kSystemDropping).size(), 1U);
  service->stop();
  EXPECT_EQ(delegate->statuses().back(), sck_test::Status("status", "ScreenCaptureKit capture stopped."));
  const auto after = service->snapshot();
  EXPECT_EQ(after.micBuffered + after.systemBuffered, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, ScreenCaptureKitStalledSide,
    ::testing::Values(
        StallCase{"MicrophoneConverterAlwaysFails", R"({"operation": "convert", "inputRate": 48000, "inputChannels": 1})",
                  true},
        StallCase{"MicrophoneTapDeliversNothing", R"({"operation": "allocateBuffer", "thread": "engineTap"})", true}),
    caseName);

// ---- what is no stall ----

// Ten seconds on the CoreAudio backend's processing queue, the system side delivering 10 ms of
// numbered samples at a time and the microphone 0.1 s at a time: silence that a closed gate
// stands in for the microphone is delivered audio, and so is a microphone-only capture's audio
// after a gap (it has no partner whose audio could be left unpaired). Nothing of the system
// side is dropped.
struct NoStallCase {
  const char* name;
  bool micOnly;
  double gateClosedUntil;  // microphone buffers before this are silence for a closed gate
  double micMissing[2];    // microphone buffers beginning in [from, to) are lost
};

void PrintTo(const NoStallCase& c, std::ostream* os) { *os << c.name; }

class NoStall : public ::testing::TestWithParam<NoStallCase> {};

TEST_P(NoStall, NothingIsDroppedAndNothingSaysSo) {
  using Access = CoreAudioCaptureServiceTestAccess;
  const NoStallCase& c = GetParam();
  auto facade = std::make_shared<coreaudio_testing::RecordingFacade>();
  auto service = std::make_shared<CoreAudioCaptureService>(facade);
  Access::setBuffers(*service, {}, {}, c.micOnly);
  LogCapture log(LogLevel::warning);
  std::int16_t next = 0;
  for (int tick = 1; tick <= 1000; ++tick) {
    const double end = tick * 0.01;
    if (!c.micOnly) {
      std::vector<std::int16_t> samples(160);
      for (auto& sample : samples) sample = next++;
      Access::systemSamples(*service, samples, {end - 0.01, end});
    }
    const double micStart = end - 0.1;
    if (tick % 10 == 0 && !(micStart >= c.micMissing[0] && micStart < c.micMissing[1])) {
      Access::micBuffer(*service, end <= c.gateClosedUntil, testing_support::steadyBuffer(0.25F, 4800, 48000), end);
    }
  }
  EXPECT_EQ(log.linesContaining("that had no microphone audio to pair with.").size(), 0U);
  const auto right = coreaudio_testing::channel(facade->chunks(), 1);
  ASSERT_GT(right.size(), 100000U);
  for (std::size_t i = 1; i < right.size(); ++i) {
    const std::int16_t expected = c.micOnly ? 0 : static_cast<std::int16_t>(right[i - 1] + 1);
    ASSERT_EQ(right[i], expected) << "system sample " << i;
  }
  if (c.micOnly) {
    // Every microphone sample delivered is there: 0.1 s of 16 kHz per buffer, less what the
    // converter still holds.
    const auto left = coreaudio_testing::channel(facade->chunks(), 0);
    const auto [micHeld, systemHeld] = Access::sizes(*service);
    EXPECT_GE(left.size() + micHeld + 1600, 80U * 1600U);
    EXPECT_EQ(systemHeld, micHeld);
  }
}

INSTANTIATE_TEST_SUITE_P(
    CoreAudio, NoStall,
    ::testing::Values(NoStallCase{"GateClosedForTwoSeconds", false, 2.0, {0, 0}},
                      NoStallCase{"MicrophoneOnlyAfterATwoSecondGap", true, 0.0, {3.0, 5.0}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrix
