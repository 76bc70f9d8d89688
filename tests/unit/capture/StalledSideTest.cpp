// Both backends with one side that stops delivering while the other goes on: the live side's
// samples wait for a partner that never comes, so the backend holds at most ten seconds of
// them at the target rate, says once that it drops the oldest, and stops at once.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace kestrix
