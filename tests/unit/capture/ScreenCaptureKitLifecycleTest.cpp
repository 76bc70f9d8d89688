// The ScreenCaptureKit backend when the host's commands meet its own work: a stop at each step
// of a start, a stop or a start during a device-change restart, a microphone choice made
// during a restart's delays, and which default input device the final stop puts back.
//
// Where a test needs the backend to sit inside a restart's delay, machine time is slowed
// almost to a halt before the device change and set going again once the test has acted;
// where it needs a start or a restart at a given step, the delegate holds that thread inside
// the step's status report. No test waits on wall time for the backend to reach a point; the
// one pause on wall time gives a stop that must wait the chance to write a line out of turn,
// and a correct backend passes however long or short it is.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "MicTestSupport.h"
#include "ScreenCaptureKitTestSupport.h"
#include "platform/sim/Machine.h"
#include "platform/sim/SimDeviceScheduler.h"
#include "platform/sim/SimScreenCapture.h"
#include "support/Eventually.h"

namespace kestrix::sck_test {
namespace {

using kestrix::testing::eventually;

const std::string kRestarted = "ScreenCaptureKit capture restarted successfully after device change (attempt 1/3).";
constexpr const char* kMicConverter = "Mic audio converter created (1 ch, 48000 Hz, Float32 -> 1 ch, 16000 Hz, Int16).";

class ScreenCaptureKitLifecycleTest : public ScreenCaptureKitTest {
 protected:
  platform::AudioObjectID addUsbMicrophone() {
    return sim::machine().addDevice(
        sim::DeviceSpec::input("USB Mic", "UsbMic", 1, platform::kAudioDeviceTransportTypeUSB));
  }

  // Machine time almost stands still: a restart that has begun its delay stays in it.
  static void holdMachineTime() { sim::machine().setClock(sim::ClockMode::accelerated, 1e-6); }
  static void releaseMachineTime() { sim::machine().setClock(sim::ClockMode::unpaced); }

  static void changeDefaultOutput() {
    const auto headphones = sim::machine().addDevice(sim::DeviceSpec::output("Headphones", "Headphones", 2));
    sim::machine().setDefaultOutput(headphones);
  }

  // Holds machine time, changes the default output and waits until the restart has stopped
  // the capture and sits in its first delay.
  void enterRestartDelay(const testing_support::LogCapture& log) {
    holdMachineTime();
    changeDefaultOutput();
    ASSERT_TRUE(eventually([&] { return !log.linesContaining("Attempting restart with captured config.").empty(); }));
    ASSERT_FALSE(service->snapshot().isCapturing);
  }

  bool restartEnds() {
    return eventually([&] { return !service->snapshot().restartInProgress; });
  }

  std::vector<Status> statusesWithWord(const std::string& word) {
    std::vector<Status> out;
    for (const auto& s : delegate->statuses()) {
      if (s.first == word) out.push_back(s);
    }
    return out;
  }
};

// ---- a host stop at each step of a start ----

struct StartStep {
  const char* name;
  const char* heldAt;  // the status report the start is writing when the stop comes
  bool micOnly;
};

void PrintTo(const StartStep& step, std::ostream* os) { *os << step.name; }

class StopDuringStartTest : public ScreenCaptureKitLifecycleTest, public ::testing::WithParamInterface<StartStep> {};

// The stop comes while the start writes the report of a step (the start has found itself
// still wanted, and the line is not out yet). The line comes before the stop's own lines, and
// the start reports nothing after them: it gives up at its next step.
TEST_P(StopDuringStartTest, TheStepsReportComesFirstThenTheStartGivesUpAndNothingIsLeftRunning) {
  // The host's choice (the built-in microphone) replaces the user's default (a USB microphone)
  // once the microphone set-up has run; the stop must put the USB microphone back.
  const auto usb = addUsbMicrophone();
  sim::machine().setDefaultInput(usb);
  CaptureConfig c = config(GetParam().micOnly);
  c.preferredInputDeviceUID = "BuiltInMic";

  delegate->holdAt(GetParam().heldAt, /*recordWhenReleased=*/true);
  std::optional<std::string> failure;
  std::thread starter = startInBackground(&failure, c);
  const bool held = delegate->waitUntilHeld();
  bool stopBegan = false;
  bool stopWroteFirst = false;
  std::thread stopper;
  if (held) {
    stopper = std::thread([this] { service->stop(); });
    stopBegan = eventually([&] { return service->snapshot().hostStops == 1; });
    // However long the report takes, the stop's first line waits for it.
    stopWroteFirst = delegate->waitForStatus("Stopping ScreenCaptureKit capture...", 300ms);
  }
  delegate->release();
  starter.join();
  if (stopper.joinable()) stopper.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(stopBegan);
  EXPECT_FALSE(stopWroteFirst) << "the stop wrote its line while the start was writing one";

  ASSERT_TRUE(failure) << "the start gives up";
  EXPECT_EQ(*failure, "Capture stopped while starting.");
  const auto texts = delegate->statusTexts();
  const auto step = std::find(texts.begin(), texts.end(), GetParam().heldAt);
  ASSERT_NE(step, texts.end());
  EXPECT_EQ(std::vector<std::string>(step + 1, texts.end()),
            (std::vector<std::string>{"Stopping ScreenCaptureKit capture...", "ScreenCaptureKit capture stopped."}));
  const std::size_t reportsAfterStop = texts.size();
  EXPECT_TRUE(statusesWithWord("warning").empty()) << statusesWithWord("warning").front().second;
  EXPECT_TRUE(delegate->errors().empty());

  EXPECT_EQ(sim::screenCaptureCounters().running, 0U) << "no stream left running";
  EXPECT_EQ(sim::DeviceScheduler::instance().streamCount(), 0U) << "no stream or microphone cycles left";
  const auto state = service->snapshot();
  EXPECT_FALSE(state.isCapturing);
  EXPECT_FALSE(state.hasStream);
  EXPECT_FALSE(state.listenersAdded);
  EXPECT_FALSE(state.previousDefaultInputDevice);
  EXPECT_EQ(sim::machine().defaultInput(), usb) << "the user's input device is back";

  // The host stops once more after the start has returned: harmless and silent.
  service->stop();
  EXPECT_EQ(delegate->statuses().size(), reportsAfterStop);
  EXPECT_EQ(sim::machine().defaultInput(), usb);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StopDuringStartTest,
    ::testing::Values(StartStep{"BeforeTheMicrophonePermission", "Initializing ScreenCaptureKit audio capture...", false},
                      StartStep{"AfterTheMicrophonePermission", "Microphone permission granted.", false},
                      StartStep{"AfterTheDisplayLookup", "ScreenCaptureKit access verified.", false},
                      StartStep{"AfterTheMicrophoneSetUp", kMicConverter, false},
                      StartStep{"AfterTheStreamSetUp", "ScreenCaptureKit stream configured for audio output (macOS 13+).",
                                false},
                      StartStep{"AfterEverythingStarted", "ScreenCaptureKit stream and Mic engine started.", false},
                      StartStep{"MicrophoneOnlyAfterTheSetUp", kMicConverter, true},
                      StartStep{"MicrophoneOnlyAfterTheEngineStarted",
                                "Mic engine started (mic only, no ScreenCaptureKit stream).", true}),
    [](const ::testing::TestParamInfo<StartStep>& param) { return std::string(param.param.name); });

// ---- the host during a device-change restart ----

TEST_F(ScreenCaptureKitLifecycleTest, RestartStartsFromTheMicrophoneChoiceMadeDuringItsDelay) {
  const auto usb = addUsbMicrophone();
  service->start(config());
  ASSERT_TRUE(delegate->waitForChunks(2));
  testing_support::LogCapture log(LogLevel::info);
  enterRestartDelay(log);

  // The host selects the USB microphone while the restart waits; the facade hands the choice
  // to the backend this way.
  service->updatePreferredInputDeviceUID("UsbMic");
  releaseMachineTime();
  ASSERT_TRUE(delegate->waitForStatus(kRestarted));
  EXPECT_EQ(sim::machine().defaultInput(), usb) << "the restart applied the host's new choice";
  EXPECT_EQ(service->snapshot().overriddenInputDevice, usb);
  ASSERT_TRUE(restartEnds());
  EXPECT_TRUE(delegate->errors().empty());
}

TEST_F(ScreenCaptureKitLifecycleTest, AHostStartDuringTheRestartDelayIsNotReportedAsARestart) {
  service->start(config());
  ASSERT_TRUE(delegate->waitForChunks(2));
  testing_support::LogCapture log(LogLevel::info);
  enterRestartDelay(log);

  std::optional<std::string> failure;
  std::thread starter = startInBackground(&failure);
  const std::string started = "ScreenCaptureKit stream and Mic engine started.";
  const bool hostStarted = eventually([&] {
    const auto texts = delegate->statusTexts();
    return std::count(texts.begin(), texts.end(), started) == 2;
  });
  releaseMachineTime();
  starter.join();
  ASSERT_TRUE(hostStarted);
  ASSERT_FALSE(failure) << *failure;
  ASSERT_TRUE(restartEnds());

  EXPECT_FALSE(delegate->hasStatus(kRestarted)) << "the restart's attempt started nothing";
  const auto texts = delegate->statusTexts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "ScreenCaptureKit capture already in progress."), 1);
  EXPECT_TRUE(service->snapshot().isCapturing) << "the host's capture runs";
  const std::size_t before = delegate->chunkCount();
  EXPECT_TRUE(delegate->waitForChunks(before + 3));
  EXPECT_EQ(sim::screenCaptureCounters().created, 2U);
  EXPECT_TRUE(delegate->errors().empty());
}

TEST_F(ScreenCaptureKitLifecycleTest, AHostStopMeetingTheRestartsStreamStopGivesNoWarning) {
  service->start(config());
  ASSERT_TRUE(delegate->waitForChunks(2));
  // The restart has stopped the stream and has not yet stopped the capture when the host stops.
  delegate->holdAt("SCK stream stopped for restart.");
  changeDefaultOutput();
  ASSERT_TRUE(delegate->waitUntilHeld());
  service->stop();
  delegate->release();
  ASSERT_TRUE(restartEnds());

  EXPECT_TRUE(statusesWithWord("warning").empty()) << statusesWithWord("warning").front().second;
  EXPECT_TRUE(delegate->hasStatus("ScreenCaptureKit capture stopped."));
  EXPECT_FALSE(delegate->hasStatus(kRestarted));
  EXPECT_FALSE(service->snapshot().isCapturing);
  const auto counters = sim::screenCaptureCounters();
  EXPECT_EQ(counters.created, 1U) << "no restart after the host's stop";
  EXPECT_EQ(counters.stopped, 1U);
  EXPECT_EQ(counters.running, 0U);
  EXPECT_EQ(sim::DeviceScheduler::instance().streamCount(), 0U);
  EXPECT_TRUE(delegate->errors().empty());
}

TEST_F(ScreenCaptureKitLifecycleTest, AHostStopDuringTheRestartDelayLeavesNothingCapturing) {
  const auto usb = addUsbMicrophone();
  sim::machine().setDefaultInput(usb);
  CaptureConfig c = config();
  c.preferredInputDeviceUID = "BuiltInMic";
  service->start(c);
  ASSERT_TRUE(delegate->waitForChunks(1));
  testing_support::LogCapture log(LogLevel::info);
  enterRestartDelay(log);

  const std::size_t reports = delegate->statuses().size();
  service->stop();
  EXPECT_EQ(delegate->statuses().size(), reports) << "nothing was capturing: the stop is silent";
  EXPECT_EQ(sim::machine().defaultInput(), usb) << "the saved input device is put back";
  releaseMachineTime();
  ASSERT_TRUE(restartEnds());

  EXPECT_FALSE(delegate->hasStatus(kRestarted));
  EXPECT_FALSE(service->snapshot().isCapturing);
  EXPECT_EQ(sim::screenCaptureCounters().created, 1U);
  EXPECT_EQ(sim::screenCaptureCounters().running, 0U);
  EXPECT_EQ(sim::DeviceScheduler::instance().streamCount(), 0U);
  EXPECT_EQ(sim::machine().defaultInput(), usb);
}

// ---- which default input the final stop puts back ----

// The tool switched from a Bluetooth headset to the built-in microphone; then something
// changes during capture and the backend restarts.
struct DuringCapture {
  const char* name;
  enum class Change { userPicksUsbMicrophone, hostPicksUsbMicrophone, defaultOutputChanges } change;
  bool headsetPutBack;  // else the USB microphone stays the default
};

void PrintTo(const DuringCapture& c, std::ostream* os) { *os << c.name; }

class SavedInputDeviceTest : public ScreenCaptureKitLifecycleTest,
                             public ::testing::WithParamInterface<DuringCapture> {};

TEST_P(SavedInputDeviceTest, TheStopPutsTheHeadsetBackOnlyWhileTheToolsChoiceStands) {
  auto& m = sim::machine();
  const auto headset = m.addDevice(
      sim::DeviceSpec::input("Travel Headphones", "Headset", 1, platform::kAudioDeviceTransportTypeBluetooth, 24000));
  const auto usb = addUsbMicrophone();
  m.setDefaultInput(headset);
  service->start(config());
  ASSERT_EQ(m.defaultInput(), micId) << "the tool chose the built-in microphone";
  ASSERT_TRUE(delegate->waitForChunks(2));

  switch (GetParam().change) {
    case DuringCapture::Change::userPicksUsbMicrophone:
      m.setDefaultInput(usb);
      break;
    case DuringCapture::Change::hostPicksUsbMicrophone:
      service->updatePreferredInputDeviceUID("UsbMic");
      m.setDefaultInput(usb);
      break;
    case DuringCapture::Change::defaultOutputChanges:
      changeDefaultOutput();
      break;
  }
  ASSERT_TRUE(delegate->waitForStatus(kRestarted));
  ASSERT_TRUE(restartEnds());
  service->stop();
  EXPECT_EQ(m.defaultInput(), GetParam().headsetPutBack ? headset : usb);
  EXPECT_TRUE(delegate->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SavedInputDeviceTest,
    ::testing::Values(
        DuringCapture{"UserPicksAUsbMicrophone", DuringCapture::Change::userPicksUsbMicrophone, false},
        DuringCapture{"HostPicksAUsbMicrophone", DuringCapture::Change::hostPicksUsbMicrophone, false},
        DuringCapture{"DefaultOutputChanges", DuringCapture::Change::defaultOutputChanges, true}),
    [](const ::testing::TestParamInfo<DuringCapture>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kestrix::sck_test
