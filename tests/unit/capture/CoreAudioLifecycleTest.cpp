// How start, stop and the device-change restart of the CoreAudio backend meet: a stop that
// reaches a start still running, overlapping starts, the settings a restart starts from, and
// which default input a stop puts back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "CoreAudioTestSupport.h"
#include "capture/AppConstants.h"
#include "devices/AudioCaptureError.h"
#include "platform/AggregateDevice.h"
#include "platform/NotificationCenter.h"
#include "platform/sim/SimDeviceScheduler.h"
#include "support/Eventually.h"

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using namespace coreaudio_testing;
using Access = CoreAudioCaptureServiceTestAccess;
using kestrix::testing::eventually;

class CoreAudioLifecycleTest : public CoreAudioCaptureTest {
 protected:
  // Runs the service's start on a thread of its own.
  std::future<void> startAsync(const CaptureConfig& c) {
    return std::async(std::launch::async, [service = service, c] { service->start(c); });
  }

  // Makes the start's I/O block registration wait until a host stop has been counted.
  void holdTheStartUntilAStop(std::atomic<bool>& reached) {
    platform::setCaptureObjectFaultHook(
        [this, &reached](platform::CaptureObjectCall call) -> std::optional<platform::OSStatus> {
          if (call == platform::CaptureObjectCall::createIOProc) {
            reached.store(true);
            eventually([this] { return Access::hostStops(*service) > 0; });
          }
          return std::nullopt;
        });
  }

  static std::string stoppedText(std::future<void>& start) {
    try {
      start.get();
    } catch (const CaptureStoppedError& error) {
      return error.what();
    } catch (const std::exception& error) {
      return std::string("another error: ") + error.what();
    }
    return "returned normally";
  }
};

TEST_F(CoreAudioLifecycleTest, AStopEndsAStartThatWaitsForThePermissionAnswer) {
  sim::MicrophonePermission undecided;
  undecided.status = 0;  // not determined: the start asks the user and waits
  undecided.delay = 60;  // the answer would come long after the stop
  sim::machine().setMicrophonePermission(undecided);
  auto start = startAsync(config());
  ASSERT_TRUE(eventually([] { return sim::machine().permissionRequestCount() == 1; }));

  service->stop();
  ASSERT_EQ(start.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(stoppedText(start), "Capture stopped while waiting for permission.");
  service->stop();  // as the facade does once the start has returned
  expectNothingLeft();
  EXPECT_FALSE(facade->has("status", "Microphone permission granted."));
  for (const auto& r : facade->reports()) EXPECT_NE(r.kind, "error") << r.text;
}

TEST_F(CoreAudioLifecycleTest, AStopBetweenSetUpStepsUndoesTheStartAndPutsTheInputBack) {
  auto& m = sim::machine();
  const auto headset = m.addDevice(
      sim::DeviceSpec::input("Headset", "Headset", 1, platform::kAudioDeviceTransportTypeBluetooth));
  m.setDefaultInput(headset);
  std::atomic<bool> reached{false};
  holdTheStartUntilAStop(reached);
  auto start = startAsync(config());
  ASSERT_TRUE(eventually([&] { return reached.load(); }));
  EXPECT_EQ(m.defaultInput(), mic);  // the start switched away from the headset

  service->stop();  // returns once the start has given up
  ASSERT_EQ(start.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(stoppedText(start), "Capture stopped while starting.");
  platform::setCaptureObjectFaultHook(nullptr);
  service->stop();
  expectNothingLeft();
  EXPECT_EQ(m.defaultInput(), headset);
  EXPECT_FALSE(facade->has("status", "CoreAudio mic engine and system IO started."));
  for (const auto& r : facade->reports()) EXPECT_NE(r.kind, "error") << r.text;
}

TEST_F(CoreAudioLifecycleTest, OverlappingStartsMakeOneCaptureAndOneWarning) {
  std::atomic<bool> reached{false};
  std::atomic<bool> release{false};
  platform::setCaptureObjectFaultHook([&](platform::CaptureObjectCall call) -> std::optional<platform::OSStatus> {
    if (call == platform::CaptureObjectCall::createIOProc) {
      reached.store(true);
      eventually([&] { return release.load(); });
    }
    return std::nullopt;
  });
  auto first = startAsync(config());
  ASSERT_TRUE(eventually([&] { return reached.load(); }));

  // The second start is answered at once, while the first is still setting up.
  auto second = startAsync(config());
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  release.store(true);
  second.get();
  first.get();
  platform::setCaptureObjectFaultHook(nullptr);
  EXPECT_EQ(facade->count("warning", "CoreAudio capture already in progress."), 1);
  EXPECT_EQ(facade->count("status", "CoreAudio mic engine and system IO started."), 1);
  const auto counts = sim::captureObjectCounts();
  EXPECT_EQ(counts.taps, 1U);
  EXPECT_EQ(counts.aggregates, 1U);
  EXPECT_EQ(counts.running, 1U);
  service->stop();
  expectNothingLeft();
}

TEST_F(CoreAudioLifecycleTest, ARestartStartsFromTheMicrophoneChoiceMadeWhileItWaits) {
  auto& m = sim::machine();
  const auto usb =
      m.addDevice(micDevice("USB Microphone", "UsbMic", R"({"kind":"sine","frequency":200,"amplitude":0.2})"));
  const auto headphones = m.addDevice(sim::DeviceSpec::output("Headphones", "Headphones", 2));
  auto c = config();
  c.preferredInputDeviceUID = "BuiltInMic";
  service->start(c);
  // The host picks the USB microphone after the restart has torn capture down, before it
  // starts again (what the facade's setInputDevice does).
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      kAudioDeviceDidChangeNotification, nullptr, [&](const platform::Notification&) {
        service->updatePreferredInputDeviceUID("UsbMic");
        m.setDefaultInput(usb);
      });
  m.setDefaultOutput(headphones);
  ASSERT_TRUE(eventually(
      [&] { return facade->has("status", "Capture restarted successfully after device change (attempt 1/3)."); }));
  platform::NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(m.defaultInput(), usb);

  // Later restarts start from it too.
  m.setDefaultOutput(speakers);
  ASSERT_TRUE(eventually([&] {
    return facade->count("status", "Capture restarted successfully after device change (attempt 1/3).") == 2;
  }));
  EXPECT_EQ(m.defaultInput(), usb);
}

// The tool switches from a Bluetooth headset to the built-in microphone; a restart follows.
// The headset comes back at stop only when the default is still the tool's own choice.
TEST_F(CoreAudioLifecycleTest, StopPutsTheHeadsetBackOnlyWhenNobodyChoseAnotherInputMeanwhile) {
  struct Case {
    const char* name;
    bool userPicksUsb;  // the user makes a USB microphone the default during capture
    const char* defaultAfterStop;
  };
  const Case cases[] = {
      {"tool's choice still stands", false, "Headset"},
      {"the user picked a USB microphone", true, "UsbMic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& m = sim::machine();
    const auto headset = m.addDevice(
        sim::DeviceSpec::input("Headset", "Headset", 1, platform::kAudioDeviceTransportTypeBluetooth));
    const auto usb =
        m.addDevice(micDevice("USB Microphone", "UsbMic", R"({"kind":"sine","frequency":200,"amplitude":0.2})"));
    const auto headphones = m.addDevice(sim::DeviceSpec::output("Headphones", "Headphones", 2));
    m.setDefaultInput(headset);
    facade = std::make_shared<RecordingFacade>();
    service = std::make_shared<CoreAudioCaptureService>(facade);

    service->start(config());
    ASSERT_EQ(m.defaultInput(), mic);
    if (c.userPicksUsb) {
      m.setDefaultInput(usb);  // the input listener restarts capture
    } else {
      m.setDefaultOutput(headphones);
    }
    ASSERT_TRUE(eventually(
        [&] { return facade->has("status", "Capture restarted successfully after device change (attempt 1/3)."); }));
    service->stop();
    EXPECT_EQ(m.defaultInput(), *m.deviceByUID(c.defaultAfterStop));
    expectNothingLeft();

    m.removeDevice(headset);
    m.removeDevice(usb);
    m.removeDevice(headphones);
    m.setDefaultInput(mic);
    m.setDefaultOutput(speakers);
  }
}

}  // namespace
}  // namespace kestrix
