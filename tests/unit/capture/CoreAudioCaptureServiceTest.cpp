/*
 * Tests the CoreAudio capture service against a simulated machine, from start and stop down to how
 * each I/O cycle is copied and how chunks are assembled. The CoreAudioCaptureTest cases run the
 * whole service through start, stop and device-change restarts. They observe it through the
 * recording facade's reports and chunks, the sim capture-object event log and counters, the
 * machine's listener count and the device scheduler's stream count. IOCycleTest and
 * ChunkAssemblyTest skip start and reach single steps through the test-access class, feeding
 * hand-built buffer lists or preset side buffers and reading back what is buffered. A chunk is
 * 4092 bytes of interleaved 16-bit mic (left) and system (right) samples, which is 1023 frames per
 * side.
 */
#include "capture/coreaudio/CoreAudioCaptureService.h"

#include <gtest/gtest.h>

#include "support/Eventually.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>

#include "CoreAudioTestSupport.h"
#include "MicTestSupport.h"
#include "capture/AppConstants.h"
#include "devices/AudioCaptureError.h"
#include "platform/AggregateDevice.h"
#include "platform/NotificationCenter.h"
#include "platform/PcmBuffer.h"
#include "platform/SystemLog.h"
#include "platform/sim/Machine.h"
#include "platform/sim/SimAudioSources.h"
#include "platform/sim/SimCaptureObjects.h"
#include "platform/sim/SimDeviceScheduler.h"
#include "runtime/MainExecutor.h"

namespace kestrix {
namespace {

using namespace coreaudio_testing;
using testing_support::LogCapture;
using Access = CoreAudioCaptureServiceTestAccess;
using kestrix::testing::eventually;

// Start must create the tap, then the aggregate device, then the IO proc, and only then start the
// device. A second start while running only warns, stop undoes the steps in reverse order, and a
// second stop does nothing.
TEST_F(CoreAudioCaptureTest, StartCreatesTheObjectsInOrderAndStopReleasesThemInReverse) {
  service->start(config());
  EXPECT_EQ(sim::captureObjectEvents(),
            (std::vector<std::string>{"tapCreated", "aggregateCreated", "ioProcCreated", "deviceStarted"}));
  const auto counts = sim::captureObjectCounts();
  EXPECT_EQ(counts.taps, 1U);
  EXPECT_EQ(counts.aggregates, 1U);
  EXPECT_EQ(counts.running, 1U);
  // GE rather than EQ because the mic engine may register listeners of its own on top of the two
  // that the service adds.
  EXPECT_GE(sim::machine().listenerCount(), listenersBefore + 2);  // the two default-device listeners (+ the engine's)
  EXPECT_TRUE(facade->has("status", "Initializing CoreAudio capture..."));
  EXPECT_TRUE(facade->has("status", "Microphone permission granted."));
  EXPECT_TRUE(facade->has("status", "Read system tap format: 1 ch, 48000 Hz, Float32"));
  EXPECT_TRUE(facade->has("status", "Using default output device (UID: BuiltInSpeakers) as clock source."));
  EXPECT_TRUE(facade->has("debug", "Aggregate device nominal sample\u2011rate: 48000.0 Hz"));
  EXPECT_TRUE(facade->has("status", "System audio converter created (1 ch, 48000 Hz, Float32 -> 1 ch, 16000 Hz, Int16)."));
  EXPECT_TRUE(facade->has("status", "CoreAudio mic engine and system IO started."));
  EXPECT_EQ(facade->count("debug", "Device listener added."), 1);

  // The repeated start must not build a second set of objects, which the unchanged tap count of
  // one shows.
  service->start(config());  // already running
  EXPECT_TRUE(facade->has("warning", "CoreAudio capture already in progress."));
  EXPECT_EQ(sim::captureObjectCounts().taps, 1U);

  service->stop();
  // The event log is cumulative, so after stop it holds the four creation events followed by the
  // four teardown events, mirrored.
  EXPECT_EQ(sim::captureObjectEvents(),
            (std::vector<std::string>{"tapCreated", "aggregateCreated", "ioProcCreated", "deviceStarted",
                                      "deviceStopped", "ioProcDestroyed", "aggregateDestroyed", "tapDestroyed"}));
  const auto after = sim::captureObjectCounts();
  EXPECT_EQ(after.taps + after.aggregates + after.ioProcs, 0U);
  // Every listener added by start is removed again, and the scheduler runs no device stream, so no
  // callbacks can arrive after stop.
  EXPECT_EQ(sim::machine().listenerCount(), listenersBefore);
  EXPECT_EQ(sim::DeviceScheduler::instance().streamCount(), 0U);
  const auto reports = facade->reports();
  ASSERT_GE(reports.size(), 2U);
  // The stop message comes last, so the aggregate and tap teardown reports are emitted before it.
  EXPECT_EQ(reports.back().text, "CoreAudio capture stopped.");
  EXPECT_TRUE(facade->has("status", "Aggregate device destroyed."));
  EXPECT_TRUE(facade->has("status", "CoreAudio tap destroyed."));

  // Comparing report counts shows that stopping an idle service emits nothing at all.
  const auto count = facade->reports().size();
  service->stop();  // idle: nothing
  EXPECT_EQ(facade->reports().size(), count);
}

// Dropping the last owner without calling stop must still tear everything down, so the destructor
// path has to release the objects, the streams and the listeners.
TEST_F(CoreAudioCaptureTest, AServiceDroppedWhileCapturingLeavesNothingRunning) {
  service->start(config());
  // Two chunks prove the IO is really delivering before the service is dropped mid-capture.
  ASSERT_TRUE(eventually([&] { return facade->chunkCount() >= 2; }));
  // A buffer thread may hold the last reference for a moment; the release then happens there.
  service.reset();
  // Polled with eventually, since the release may happen on a buffer thread shortly after reset
  // returns.
  EXPECT_TRUE(eventually([] {
    const auto counts = sim::captureObjectCounts();
    return counts.taps + counts.aggregates + counts.ioProcs == 0U;
  }));
  EXPECT_TRUE(eventually([] { return sim::DeviceScheduler::instance().streamCount() == 0; }));
  EXPECT_TRUE(eventually([&] { return sim::machine().listenerCount() == listenersBefore; }));
}

// With no clock skew, every mic and system sample has to survive assembly, and no drift correction
// may be logged.
TEST_F(CoreAudioCaptureTest, TenSecondsOfCaptureKeepEverySampleOfBothSides) {
  // Both sides start at one machine instant and share machine time (unpaced: no device skips
  // a cycle), so nothing but a fault of the capture could call for a drift fix.
  LogCapture log(LogLevel::warning);
  startTogether(config());
  // 160 chunks of 1023 frames make 163,680 frames, about 10.2 s at 16 kHz.
  ASSERT_TRUE(eventually([&] { return facade->chunkCount() >= 160; }));
  service->stop();
  // The warning-level capture sees any "Drift fix" line, and an empty result means no samples were
  // dropped to realign the sides.
  EXPECT_EQ(log.linesContaining("Drift fix"), std::vector<std::string>{});
  const auto chunks = facade->chunks();
  // Every chunk is full size, so neither side was padded into a short chunk.
  for (const auto& c : chunks) ASSERT_EQ(c.size(), 4092U);
  const auto micClicks = clickPositions(channel(chunks, 0));
  const auto sysClicks = clickPositions(channel(chunks, 1));
  // 10 s: clicks every 0.1 s on the left, every 0.25 s on the right.
  ASSERT_GE(micClicks.size(), 95U);
  ASSERT_GE(sysClicks.size(), 38U);
  // 0.1 s at 16 kHz is 1600 samples; an exact gap between every pair of clicks shows no sample
  // lost or duplicated on the mic side.
  for (std::size_t i = 1; i < micClicks.size(); ++i) {
    EXPECT_EQ(micClicks[i] - micClicks[i - 1], 1600U) << "mic click " << i;
  }
  for (std::size_t i = 1; i < sysClicks.size(); ++i) {
    // 0.25 s at 16 kHz is 4000 samples, which also checks that the 48 kHz system audio was
    // resampled without losing or gaining frames.
    EXPECT_EQ(sysClicks[i] - sysClicks[i - 1], 4000U) << "system click " << i;
  }
}

// A mic whose clock runs 3% fast lets its buffer pull ahead of the system side until the service
// drops mic samples to realign them.
TEST_F(CoreAudioCaptureTest, SkewedDevicesAreBroughtBackTogetherByTheDriftFix) {
  auto& m = sim::machine();
  auto fast = micDevice("Fast Microphone", "FastMic", R"({"kind":"sine","frequency":300,"amplitude":0.3})");
  fast.clockSkewPpm = 30000;  // 3% fast: 480 samples a second ahead at 16 kHz
  m.setDefaultInput(m.addDevice(fast));
  LogCapture log(LogLevel::warning);
  service->start(config());
  // Waits for the correction line instead of a fixed time. Going by the chunk-assembly cases
  // below, the gap has to exceed 4091 samples, which at 480 samples a second takes roughly 8.5 s.
  ASSERT_TRUE(eventually([&] { return !log.linesContaining("Drift fix: faded+shrunk").empty(); }));
  service->stop();
  const auto lines = log.linesContaining("Drift fix: faded+shrunk");
  // The first correction must name the mic as the side ahead and carry the service's log tag.
  EXPECT_NE(lines.front().find("mic samples (mic ahead)"), std::string::npos) << lines.front();
  EXPECT_NE(lines.front().find("[CoreAudioCaptureService]"), std::string::npos) << lines.front();
}

// A silent system side must produce one info line after 100 quiet chunks, and a status report once
// sound returns.
TEST_F(CoreAudioCaptureTest, SilentSystemAudioIsReportedOnceAndItsRecoveryAsAStatus) {
  // Replaces the simulated process sound with silence, so the tap delivers only zeros.
  sim::SoundBoard::instance().setProcessSound(4242, sim::silenceSource());
  LogCapture log(LogLevel::info);
  service->start(config());
  // 110 chunks is past the 100th quiet chunk, yet exactly one silence line must have been logged
  // by then.
  ASSERT_TRUE(eventually([&] { return facade->chunkCount() >= 110; }));
  const auto silent = log.linesContaining("[SystemAudioHealth]");
  ASSERT_EQ(silent.size(), 1U);
  // 100 chunks of 1023 frames at 16 kHz is 6.39 s, which is where the "~6.4s" comes from.
  EXPECT_NE(silent[0].find("System audio silent for 100 chunks (~6.4s). Likely no system audio playing."),
            std::string::npos);
  std::string error;
  sim::SoundBoard::instance().setProcessSound(
      4242, sim::makeAudioSource(R"({"kind":"sine","frequency":440,"amplitude":0.5})", 48000, &error));
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : facade->reports()) {
      // rfind at position 0 is a prefix test, because the silent-chunk count at the end of the
      // message depends on timing.
      if (r.text.rfind("[SystemAudioHealth] System audio recovered after ", 0) == 0) return true;
    }
    return false;
  }));
  service->stop();
  // The sound board is a singleton, so it is reset to keep the silence or the sine from leaking
  // into later tests.
  sim::SoundBoard::instance().reset();
}

TEST_F(CoreAudioCaptureTest, MicOnlyCaptureMakesNoTapAndLeavesTheRightChannelSilent) {
  // config(true) asks for mic-only capture. No tap, aggregate or IO proc is created, so the
  // capture event log stays empty.
  service->start(config(true));
  EXPECT_TRUE(facade->has("status", "CoreAudio mic engine started (mic only, no system tap)."));
  EXPECT_TRUE(sim::captureObjectEvents().empty());
  ASSERT_TRUE(eventually([&] { return facade->chunkCount() >= 20; }));
  service->stop();
  const auto chunks = facade->chunks();
  const auto right = channel(chunks, 1);
  // The right channel is padded with zeros for every frame, while the left still carries the mic's
  // clicks.
  EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](std::int16_t s) { return s == 0; }));
  EXPECT_FALSE(clickPositions(channel(chunks, 0)).empty());
}

TEST_F(CoreAudioCaptureTest, CopyBufferAllocationFailureReportsTheFallbackTrigger) {
  // The hook fails only Float32 allocations of 512 frames, the copy buffer used in the system IO
  // proc, so every other allocation still succeeds.
  platform::setPcmBufferAllocationFaultHook([](const platform::AudioFormat& format, std::uint32_t frames) {
    return format.commonFormat() == platform::AudioCommonFormat::pcmFormatFloat32 && frames == 512;
  });
  service->start(config());
  // The failure surfaces as an error report carrying the fallback trigger code rather than as an
  // exception from start, since the IO proc runs after start has returned.
  ASSERT_TRUE(eventually([&] { return facade->has("error", "COREAUDIO_BUFFER_INIT_FAILURE"); }));
  service->stop();
  // The first system-log entry must be the IO proc's allocation error, under the CoreAudioIO
  // category at error type.
  const auto entries = platform::systemLogEntries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].subsystem, "com.orvane.kestrix");
  EXPECT_EQ(entries[0].category, "CoreAudioIO");
  EXPECT_EQ(entries[0].type, platform::SystemLogType::error);
  EXPECT_EQ(entries[0].message, "System IOProc: Failed to allocate safe copy buffer.");
}

// Aggregate creation fails with -50 after the tap already exists. Start must then destroy the tap,
// report, and throw setupFailed, leaving no objects or listeners behind.
TEST_F(CoreAudioCaptureTest, FailedTapCreationReportsTearsDownAndThrowsSetupFailed) {
  platform::setCaptureObjectFaultHook([](platform::CaptureObjectCall call) -> std::optional<platform::OSStatus> {
    if (call == platform::CaptureObjectCall::createAggregateDevice) return -50;
    return std::nullopt;
  });
  // try/catch instead of EXPECT_THROW so the error's kind and payload can be checked; FAIL fires
  // if start returns normally.
  try {
    service->start(config());
    FAIL() << "start succeeded";
  } catch (const AudioCaptureError& error) {
    EXPECT_EQ(error.kind(), AudioCaptureError::Kind::setupFailed);
    EXPECT_EQ(error.payload(), "CoreAudio start failed: Failed to create aggregate device (Error: -50)");
  }
  EXPECT_TRUE(facade->has("status", "CoreAudio tap destroyed."));
  // The report wraps the same message with a kind name, a code and a domain, while the thrown
  // payload holds only the message.
  EXPECT_TRUE(facade->has(
      "error", "CoreAudio start failed (Other Error, code=1, domain=kestrix.TextError): Failed to create aggregate "
               "device (Error: -50)"));
  EXPECT_FALSE(Access::isCapturing(*service));
  const auto counts = sim::captureObjectCounts();
  EXPECT_EQ(counts.taps + counts.aggregates + counts.ioProcs, 0U);
  EXPECT_EQ(sim::machine().listenerCount(), listenersBefore);
}

// Changing the default output while capturing must tear down and rebuild capture on the new
// device, with one change notification and one restart.
TEST_F(CoreAudioCaptureTest, DefaultOutputChangeRestartsCaptureOnTheNewDevice) {
  auto& m = sim::machine();
  const auto headphones = m.addDevice(sim::DeviceSpec::output("Headphones", "Headphones", 2));
  std::atomic<int> posted{0};
  // Counts device-change notifications. The observer must be removed before the test returns
  // because its callback refers to the local counter.
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      kAudioDeviceDidChangeNotification, nullptr, [&](const platform::Notification&) { posted.fetch_add(1); });
  service->start(config());
  m.setDefaultSystemOutput(headphones);  // no listener: no restart by itself
  m.setDefaultOutput(headphones);
  ASSERT_TRUE(eventually(
      [&] { return facade->has("status", "Capture restarted successfully after device change (attempt 1/3)."); }));
  EXPECT_EQ(facade->count("status", "Audio device changed. Attempting to restart capture..."), 1);
  EXPECT_EQ(posted.load(), 1);
  EXPECT_TRUE(facade->has("status", "Using default output device (UID: Headphones) as clock source."));
  // One tap, one aggregate and one running device after the restart show the old set was destroyed
  // rather than left beside the new one.
  const auto counts = sim::captureObjectCounts();
  EXPECT_EQ(counts.taps, 1U);
  EXPECT_EQ(counts.aggregates, 1U);
  EXPECT_EQ(counts.running, 1U);
  const auto before = facade->chunkCount();
  // More than ten further chunks show the rebuilt IO is delivering, not just that set-up
  // succeeded.
  ASSERT_TRUE(eventually([&] { return facade->chunkCount() > before + 10; }));
  service->stop();
  // Removed before the listener check, so only listeners belonging to the service are compared
  // with listenersBefore.
  platform::NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(sim::machine().listenerCount(), listenersBefore);
}

// The output device goes from 48 kHz to 44.1 kHz while capturing: the tap's format and the
// aggregate device's rate follow it, and capture restarts once to convert from the new rate
// (a converter left at 48 kHz would put the clicks 3,675 samples apart instead of 4,000).
TEST_F(CoreAudioCaptureTest, AnOutputRateChangeRestartsCaptureOnceAtTheNewRate) {
  // Both the tap and the aggregate device announce the rate change, yet this message may appear
  // only once.
  const std::string restarted = "Capture restarted successfully after device change (attempt 1/3).";
  service->start(config());
  ASSERT_TRUE(eventually([&] { return facade->chunkCount() >= 10; }));
  // Moves the speakers from 48 kHz to 44.1 kHz while capture is running.
  sim::machine().setDeviceNominalRate(speakers, 44100);
  ASSERT_TRUE(eventually([&] { return facade->has("status", restarted); }));
  EXPECT_TRUE(facade->has("status", "Read system tap format: 1 ch, 44100 Hz, Float32"));
  EXPECT_TRUE(facade->has("status", "System audio converter created (1 ch, 44100 Hz, Float32 -> 1 ch, 16000 Hz, Int16)."));
  const auto before = facade->chunkCount();
  // 80 chunks is 81,840 frames, about 5.1 s at 16 kHz, or some 20 system clicks at 0.25 s apart.
  ASSERT_TRUE(eventually([&] { return facade->chunkCount() >= before + 80; }));
  auto chunks = facade->chunks();
  // Drops the chunks from before the change, so only audio converted at the new rate is measured.
  chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(before));
  const auto sysClicks = clickPositions(channel(chunks, 1));
  ASSERT_GE(sysClicks.size(), 10U);
  for (std::size_t i = 1; i < sysClicks.size(); ++i) {
    EXPECT_EQ(sysClicks[i] - sysClicks[i - 1], 4000U) << "system click " << i;
  }
  // The tap and the aggregate device both told of the change: one restart.
  EXPECT_EQ(facade->count("status", "Audio device changed. Attempting to restart capture..."), 1);
  EXPECT_EQ(facade->count("status", restarted), 1);
  const auto counts = sim::captureObjectCounts();
  EXPECT_EQ(counts.taps, 1U);
  EXPECT_EQ(counts.aggregates, 1U);

  // Stopped, nothing listens for a further change.
  service->stop();
  EXPECT_EQ(sim::machine().listenerCount(), listenersBefore);
}

// Start makes the preferred USB mic the default input. A restart keeps it, and stop returns the
// default to mic, the input that was default before capture.
TEST_F(CoreAudioCaptureTest, StopRestoresTheUsersDefaultInputAlsoAfterARestart) {
  auto& m = sim::machine();
  const auto usb = m.addDevice(micDevice("USB Microphone", "UsbMic", R"({"kind":"sine","frequency":200,"amplitude":0.2})"));
  const auto headphones = m.addDevice(sim::DeviceSpec::output("Headphones", "Headphones", 2));
  auto c = config();
  c.preferredInputDeviceUID = "UsbMic";
  service->start(c);
  // Start itself switches the default input to the preferred device.
  EXPECT_EQ(m.defaultInput(), usb);
  // A restart: its set-up finds the chosen device already the default.
  m.setDefaultOutput(headphones);
  ASSERT_TRUE(eventually(
      [&] { return facade->has("status", "Capture restarted successfully after device change (attempt 1/3)."); }));
  EXPECT_EQ(m.defaultInput(), usb);
  service->stop();
  EXPECT_EQ(m.defaultInput(), mic);
}

// The host picks another microphone; the restart that follows selects it over the device the
// tool had selected, and the stop still puts back the default the user had before capture.
TEST_F(CoreAudioCaptureTest, StopRestoresTheUsersDefaultInputAfterARestartSelectsANewChoice) {
  auto& m = sim::machine();
  const auto usb = m.addDevice(micDevice("USB Microphone", "UsbMic", R"({"kind":"sine","frequency":200,"amplitude":0.2})"));
  const auto other = m.addDevice(micDevice("Other Microphone", "OtherMic", R"({"kind":"sine","frequency":300,"amplitude":0.2})"));
  const auto headphones = m.addDevice(sim::DeviceSpec::output("Headphones", "Headphones", 2));
  auto c = config();
  c.preferredInputDeviceUID = "UsbMic";
  service->start(c);
  EXPECT_EQ(m.defaultInput(), usb);
  // Changing the preference while running only takes effect at the next set-up, which here is the
  // restart caused by the output change.
  service->updatePreferredInputDeviceUID(std::string("OtherMic"));
  m.setDefaultOutput(headphones);
  ASSERT_TRUE(eventually(
      [&] { return facade->has("status", "Capture restarted successfully after device change (attempt 1/3)."); }));
  EXPECT_EQ(m.defaultInput(), other);
  service->stop();
  // Stop restores the input from before the first start, not the device that the first start
  // selected.
  EXPECT_EQ(m.defaultInput(), mic);
}

// When the simulated permission is set as denied, start throws an AudioCaptureError without
// sending any error report and without entering the capturing state.
TEST_F(CoreAudioCaptureTest, DeniedPermissionIsThrownUnchangedWithoutAStartFailureReport) {
  sim::MicrophonePermission denied;
  denied.status = 2;
  sim::machine().setMicrophonePermission(denied);
  EXPECT_THROW(service->start(config()), AudioCaptureError);
  for (const auto& r : facade->reports()) EXPECT_NE(r.kind, "error") << r.text;
  EXPECT_FALSE(Access::isCapturing(*service));
}

// Stop is called while the restart is pending. The restart must then give up instead of rebuilding
// capture behind the host's back.
TEST_F(CoreAudioCaptureTest, HostStopDuringTheRestartDelayWins) {
  auto& m = sim::machine();
  const auto headphones = m.addDevice(sim::DeviceSpec::output("Headphones", "Headphones", 2));
  service->start(config());
  m.setDefaultOutput(headphones);
  ASSERT_TRUE(eventually([&] { return facade->has("status", "Audio device changed. Attempting to restart capture..."); }));
  service->stop();
  // The restart ends by itself at its next attempt, which gives up.
  ASSERT_TRUE(eventually([&] { return !Access::isHandlingDeviceChange(*service); }));
  EXPECT_FALSE(Access::isCapturing(*service));
  const auto counts = sim::captureObjectCounts();
  EXPECT_EQ(counts.taps + counts.aggregates + counts.ioProcs, 0U);
  // No report may claim a successful restart.
  for (const auto& r : facade->reports()) EXPECT_EQ(r.text.find("Capture restarted successfully"), std::string::npos);
  EXPECT_EQ(sim::DeviceScheduler::instance().streamCount(), 0U);
  EXPECT_EQ(sim::machine().listenerCount(), listenersBefore);
}

// Every later tap creation fails, so all three restart attempts fail. This gives one error report,
// and stop afterwards sends nothing but still restores the default input.
TEST_F(CoreAudioCaptureTest, ARestartThatGivesUpReportsOnceAndTheHostStopStillRestoresTheInput) {
  auto& m = sim::machine();
  m.addDevice(micDevice("USB Microphone", "UsbMic", R"({"kind":"sine","frequency":200,"amplitude":0.2})"));
  const auto headphones = m.addDevice(sim::DeviceSpec::output("Headphones", "Headphones", 2));
  auto c = config();
  c.preferredInputDeviceUID = "UsbMic";
  service->start(c);
  // The hook is installed after start, so the first set-up succeeds and only the restarts fail.
  platform::setCaptureObjectFaultHook([](platform::CaptureObjectCall call) -> std::optional<platform::OSStatus> {
    if (call == platform::CaptureObjectCall::createProcessTap) return -1;
    return std::nullopt;
  });
  // Created after start, so only lines from the restart attempts are counted.
  LogCapture log(LogLevel::warning);
  m.setDefaultOutput(headphones);
  const std::string failure =
      "device_change_restart_failed: Failed to restart capture after device change (3 attempts): Audio capture setup "
      "failed: CoreAudio start failed: Failed to create audio process tap for ALL active AudioObjectIDs (Error: -1)";
  ASSERT_TRUE(eventually([&] { return facade->has("error", failure); }));
  // Two lines match the shared phrase and one of them is attempt 1, so the earlier failures are
  // logged as warnings while the last one becomes the single error report.
  EXPECT_EQ(log.linesContaining("after device change failed: ").size(), 2U);
  EXPECT_EQ(log.linesContaining("Restart attempt 1/3 after device change failed: ").size(), 1U);
  EXPECT_FALSE(Access::isCapturing(*service));
  const auto reportsBefore = facade->reports().size();
  service->stop();  // nothing is capturing: no report, but the user's default input comes back
  EXPECT_EQ(facade->reports().size(), reportsBefore);
  // mic is the default input from before capture, put back even though the restart failed.
  EXPECT_EQ(m.defaultInput(), mic);
}

// Reading the process object list fails. At the debug threshold start reads it and fails before
// any tap is made, while at the info threshold start never reads it and succeeds.
TEST_F(CoreAudioCaptureTest, AtDebugThresholdAnUnreadableProcessListFailsTheStartBeforeAnyTap) {
  sim::machine().addFault(sim::Fault::failing(sim::Operation::size, platform::kAudioObjectSystemObject,
                                              platform::kAudioHardwarePropertyProcessObjectList, -1, -1));
  {
    // The braces end the debug-level capture before the info-level one is created, so each start
    // runs at its own threshold.
    LogCapture log(LogLevel::debug);
    EXPECT_THROW(service->start(config()), AudioCaptureError);
  }
  EXPECT_TRUE(sim::captureObjectEvents().empty());
  EXPECT_FALSE(Access::isCapturing(*service));
  // At the default threshold the list is never read.
  LogCapture info(LogLevel::info);
  service->start(config());
  EXPECT_EQ(sim::captureObjectCounts().taps, 1U);
}

// Gate threshold, hangover frames and target sample rate are taken from the configuration, and
// each override is logged at debug level.
TEST_F(CoreAudioCaptureTest, GateOverridesAndTheTargetRateComeFromTheConfiguration) {
  auto c = config();
  c.sampleRate = 48000;
  c.micGateThresholdLinear = 0.02F;
  c.micGateHangoverFrames = 12;
  service->start(c);
  EXPECT_TRUE(facade->has("debug", "Mic gate threshold overridden by config: 0.02"));
  EXPECT_TRUE(facade->has("debug", "Mic gate hangover frames overridden by config: 12"));
  // With a target of 48000 the converter changes only the sample format, since the tap is already
  // at 48 kHz.
  EXPECT_TRUE(facade->has("status", "System audio converter created (1 ch, 48000 Hz, Float32 -> 1 ch, 48000 Hz, Int16)."));
  ASSERT_TRUE(eventually([&] { return facade->chunkCount() >= 3; }));
}

// Scenario JSON rejects unknown call names and statuses that are not 32-bit integers, and names
// the offending key. A valid entry installs a fault hook for that call.
TEST(CoreAudioScenario, CaptureFaultsAreCheckedWhenTheScenarioLoads) {
  auto& m = sim::machine();
  EXPECT_EQ(m.loadScenarioJson(R"({"captureFaults":{"makeCoffee":1}})"), "captureFaults: unknown call \"makeCoffee\"");
  EXPECT_EQ(m.loadScenarioJson(R"({"captureFaults":{"startDevice":"no"}})"),
            "captureFaults.startDevice: expected a status (32-bit integer)");
  EXPECT_EQ(m.loadScenarioJson(R"({"captureFaults":{"createAggregateDevice":-50}})"), std::nullopt);
  platform::AudioObjectID device = 7;
  // The faulted call returns -50 and zeroes the out id; it starts at 7 to show it is overwritten.
  EXPECT_EQ(platform::AudioHardwareCreateAggregateDevice({{"uid", "X"}}, &device), -50);
  EXPECT_EQ(device, 0U);
  // This test has no fixture, so it clears the hook and resets the machine itself.
  platform::setCaptureObjectFaultHook(nullptr);
  m.resetEmpty();
}

// ---- the I/O block's copy ----

class IOCycleTest : public ::testing::Test {
 protected:
  // Each test gets its own facade and service, so no buffered samples or reports carry over
  // between tests.
  std::shared_ptr<RecordingFacade> facade = std::make_shared<RecordingFacade>();
  std::shared_ptr<CoreAudioCaptureService> service = std::make_shared<CoreAudioCaptureService>(facade);
  // Every IO cycle test converts into 16-bit mono at 16 kHz.
  platform::AudioFormat target = testing_support::int16Format(16000);
};

// Two planar float channels are averaged into one before conversion. For example (0.0 + 0.5) / 2 =
// 0.25, which becomes 8192 at a scale of 32768.
TEST_F(IOCycleTest, PlanarBuffersAreAveragedIntoTheCopy) {
  // Native and target rates are equal, so the converter changes only the sample format and the
  // output values can be checked exactly.
  const auto native = testing_support::floatFormat(16000, 2);
  Access::setSystemConverter(*service, native, target);
  std::vector<float> left = {0.5F, 0.25F, 0.0F, -0.5F};
  std::vector<float> right = {0.5F, -0.25F, 0.5F, 0.0F};
  // Sized for two buffers, because the list type declares room for only one inline.
  std::vector<std::byte> bytes(platform::audioBufferListSize(2));
  auto* list = reinterpret_cast<platform::AudioBufferList*>(bytes.data());
  list->mNumberBuffers = 2;
  // Each entry is one channel of 16 bytes, which is four floats.
  list->mBuffers[0] = {1, 16, left.data()};
  list->mBuffers[1] = {1, 16, right.data()};
  Access::ioCycle(*service, list, native, target);
  EXPECT_EQ(Access::systemBuffer(*service), (std::vector<std::int16_t>{16384, 0, 8192, -8192}));
}

// Only whole 4-byte frames are copied. The two stray 0x7F bytes at the end must not be turned into
// a third sample.
TEST_F(IOCycleTest, APartialFrameAtTheEndIsNotCopied) {
  const auto native = testing_support::floatFormat(16000, 1);
  Access::setSystemConverter(*service, native, target);
  const float half = 0.5F;
  std::vector<std::byte> source(10, std::byte{0x7F});  // two whole frames and two stray bytes
  std::memcpy(source.data(), &half, 4);
  std::memcpy(source.data() + 4, &half, 4);
  platform::AudioBufferList list;
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {1, 10, source.data()};
  Access::ioCycle(*service, &list, native, target);
  EXPECT_EQ(Access::systemBuffer(*service), (std::vector<std::int16_t>{16384, 16384}));
}

TEST_F(IOCycleTest, ResampledSystemAudioKeepsUpWithCyclesWhoseRatioRoundsDown) {
  // 256 frames at 48 kHz make 85.33 frames at 16 kHz: an output room of exactly 85 would leave
  // a third of a frame behind in the converter on every cycle, so latency would grow without end.
  const auto native = testing_support::floatFormat(48000, 1);
  Access::setSystemConverter(*service, native, target);
  std::vector<float> samples(256, 0.25F);
  platform::AudioBufferList list;
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {1, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()};
  std::size_t total = 0;
  // How far the output lags behind all the input so far, after `cycles` more cycles.
  auto lagAfter = [&](std::size_t cycles) {
    // Each cycle feeds the same 256 frames of 0.25.
    for (std::size_t i = 0; i < cycles; ++i) Access::ioCycle(*service, &list, native, target);
    total += cycles;
    // Expected output is a third of all input at 48 kHz to 16 kHz, less what the system buffer
    // holds. The result is how many frames the converter still owes.
    return static_cast<double>(total * samples.size()) / 3.0 - static_cast<double>(Access::systemBuffer(*service).size());
  };
  // Both within the ten seconds a side holds while its partner delivers nothing.
  const double early = lagAfter(375);   // after 2 s: the resampler's own latency
  const double late = lagAfter(1350);   // after 9.2 s: about the same (it moves by its block size)
  // Had the lag grown by a third of a frame per cycle, it would be 450 frames more by now.
  EXPECT_LE(late, early + 64.0) << "early lag " << early;
}

// Each malformed layout logs one specific warning and buffers nothing. The cases are an empty or
// nil single buffer, mismatched or nil planar pairs, and buffer counts of 3 and 0.
TEST_F(IOCycleTest, UnusableLayoutsAreDroppedWithAWarning) {
  const auto native = testing_support::floatFormat(16000, 1);
  Access::setSystemConverter(*service, native, target);
  std::vector<float> a(4, 0.5F);
  std::vector<float> b(8, 0.5F);
  struct Case {
    std::uint32_t count;
    platform::AudioBuffer first, second, third;
    std::string warning;
  };
  const Case cases[] = {
      {1, {1, 0, a.data()}, {}, {}, "System IOProc: Source buffer mData is nil or mDataByteSize is 0 for single buffer case."},
      {1, {1, 16, nullptr}, {}, {}, "System IOProc: Source buffer mData is nil or mDataByteSize is 0 for single buffer case."},
      {2, {1, 16, a.data()}, {1, 32, b.data()}, {}, "System IOProc: Planar buffers have different sizes, cannot mix."},
      {2, {1, 16, a.data()}, {1, 16, nullptr}, {}, "System IOProc: mData is nil for one or both planar buffers."},
      {3, {1, 16, a.data()}, {1, 16, a.data()}, {1, 16, a.data()}, "System IOProc: Unexpected srcBuffers.count: 3. Dropping frame."},
      {0, {}, {}, {}, "System IOProc: Unexpected srcBuffers.count: 0. Dropping frame."},
  };
  for (const auto& c : cases) {
    LogCapture log(LogLevel::warning);
    // Sized for three buffers so the three-buffer case has valid storage. Entries after the first
    // are written through a pointer to the start of mBuffers.
    std::vector<std::byte> bytes(platform::audioBufferListSize(3));
    auto* list = reinterpret_cast<platform::AudioBufferList*>(bytes.data());
    list->mNumberBuffers = c.count;
    list->mBuffers[0] = c.first;
    auto* more = reinterpret_cast<platform::AudioBuffer*>(bytes.data() + offsetof(platform::AudioBufferList, mBuffers));
    more[1] = c.second;
    more[2] = c.third;
    Access::ioCycle(*service, list, native, target);
    EXPECT_EQ(log.linesContaining(c.warning).size(), 1U) << c.warning;
    EXPECT_TRUE(Access::systemBuffer(*service).empty()) << c.warning;
  }
  // A cycle that brings no buffer list at all has no buffers either.
  LogCapture log(LogLevel::warning);
  // A null buffer list is logged the same way as a count of 0.
  Access::ioCycle(*service, nullptr, native, target);
  EXPECT_EQ(log.linesContaining("System IOProc: Unexpected srcBuffers.count: 0. Dropping frame.").size(), 1U);
  // Nothing else is reported for it: neither a buffer failure nor the fallback trigger.
  EXPECT_TRUE(facade->reports().empty());
}

// ---- chunk assembly and the closed gate, on the processing queue ----

class ChunkAssemblyTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingFacade> facade = std::make_shared<RecordingFacade>();
  std::shared_ptr<CoreAudioCaptureService> service = std::make_shared<CoreAudioCaptureService>(facade);
};

// Frames are interleaved mic then system, each sample little-endian. Mic 1 gives 01 00, system 256
// gives 00 01, and mic -2 gives FE FF.
TEST_F(ChunkAssemblyTest, ChunkBytesAreMicrophoneThenSystemLittleEndian) {
  std::vector<std::int16_t> micHalf(1023, 0);
  std::vector<std::int16_t> sysHalf(1023, 0);
  micHalf[0] = 1;
  micHalf[1] = -2;
  sysHalf[0] = 256;
  Access::setBuffers(*service, micHalf, sysHalf);
  Access::processBuffers(*service);
  const auto chunks = facade->chunks();
  ASSERT_EQ(chunks.size(), 1U);
  ASSERT_EQ(chunks[0].size(), 4092U);
  const std::vector<std::uint8_t> head(chunks[0].begin(), chunks[0].begin() + 8);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0x01, 0xFE, 0xFF, 0x00, 0x00}));
}

// Chunks are taken while both sides hold 1023 samples, and the leftovers stay buffered. When the
// mic-minus-system gap exceeds 4091, the side that is ahead is shrunk first.
TEST_F(ChunkAssemblyTest, BuffersMakeAsManyChunksAsBothSidesHold) {
  struct Case {
    std::size_t mic, sys;
    std::size_t chunks;
    std::size_t micLeft, sysLeft;
  };
  const Case cases[] = {
      {1022, 10000, 0, 1022, 10000},  // waiting
      {2046, 2046, 2, 0, 0},
      {5115, 1023, 1, 3601, 0},       // delta 4092: drop 511, the mic side shrinks by 491 first
      {1023 + 4091, 1023, 1, 4091, 0},  // delta 4091: no correction
      {1023, 1023 + 8184, 1, 0, 8184 - 1003},  // delta -8184: drop 1023, system shrinks by 1003
  };
  // In the last case the system side shrinks from 9207 to 8204, and one chunk of 1023 then leaves
  // 7181.
  for (const auto& c : cases) {
    auto f = std::make_shared<RecordingFacade>();
    auto s = std::make_shared<CoreAudioCaptureService>(f);
    // A fresh service for each case keeps the counters and leftover samples of one case out of the
    // next.
    Access::setBuffers(*s, std::vector<std::int16_t>(c.mic, 100), std::vector<std::int16_t>(c.sys, 100));
    Access::processBuffers(*s);
    EXPECT_EQ(f->chunkCount(), c.chunks) << c.mic << "/" << c.sys;
    EXPECT_EQ(Access::sizes(*s), std::make_pair(c.micLeft, c.sysLeft)) << c.mic << "/" << c.sys;
    // framesSeen counts the chunks emitted, not the samples consumed.
    EXPECT_EQ(Access::framesSeen(*s), static_cast<std::int64_t>(c.chunks));
  }
}

// A system side whose mean is 49 counts as quiet. The silence line appears once, at the hundredth
// chunk, and the first louder chunk reports recovery with the total quiet count.
TEST_F(ChunkAssemblyTest, SilenceLineComesOnceAtTheHundredthQuietChunkAndRecoveryAfterwards) {
  LogCapture log(LogLevel::info);
  // Each round yields exactly one chunk, since both sides get 1023 samples.
  for (int i = 0; i < 101; ++i) {
    Access::setBuffers(*service, std::vector<std::int16_t>(1023, 1000), std::vector<std::int16_t>(1023, 49));
    Access::processBuffers(*service);
  }
  const auto lines = log.linesContaining("[SystemAudioHealth]");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("[INFO][CoreAudioCaptureService]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("System audio silent for 100 chunks (~6.4s). Likely no system audio playing."),
            std::string::npos);
  Access::setBuffers(*service, std::vector<std::int16_t>(1023, 1000), std::vector<std::int16_t>(1023, 50));
  Access::processBuffers(*service);  // a mean of exactly 50 is not quiet
  EXPECT_TRUE(facade->has("status", "[SystemAudioHealth] System audio recovered after 101 silent chunks."));
}

// In mic-only mode the system side is padded with zeros up to the mic's 1500 samples before the
// chunk is taken. That leaves 1500 - 1023 = 477 on each side.
TEST_F(ChunkAssemblyTest, MicOnlyPadsTheSystemSideWithSilence) {
  Access::setBuffers(*service, std::vector<std::int16_t>(1500, 7), {}, true);
  Access::processBuffers(*service);
  ASSERT_EQ(facade->chunkCount(), 1U);
  const auto right = channel(facade->chunks(), 1);
  EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](std::int16_t s) { return s == 0; }));
  EXPECT_EQ(Access::sizes(*service), std::make_pair(std::size_t{477}, std::size_t{477}));
}

// A closed gate (true) adds silence or drops the buffer depending on the sides. The 2046-frame
// buffer at 48 kHz is 682 frames at 16 kHz.
TEST_F(ChunkAssemblyTest, ClosedGateSubstitutesSilenceAsTheSidesRequire) {
  struct Case {
    std::size_t mic, sys;
    bool micOnly;
    std::size_t micAfter;
    std::string line;
  };
  // Mic-only with empty sides gains 682 zeros. A mic 900 behind is padded up to the system's 1000,
  // and a mic level with or ahead of the system keeps its size while the buffer is dropped.
  const Case cases[] = {
      {0, 0, true, 682, ""},
      {100, 1000, false, 1000, "[MicGate] PADDED 900 silent samples (mic behind by 900)"},
      {1000, 100, false, 1000, "[MicGate] DROPPED 2046 samples (mic ahead by 900)"},
      {500, 500, false, 500, "[MicGate] DROPPED 2046 samples (mic ahead by 0)"},
  };
  for (const auto& c : cases) {
    LogCapture log(LogLevel::debug);
    auto f = std::make_shared<RecordingFacade>();
    auto s = std::make_shared<CoreAudioCaptureService>(f);
    Access::setBuffers(*s, std::vector<std::int16_t>(c.mic, 5), std::vector<std::int16_t>(c.sys, 5), c.micOnly);
    Access::micBuffer(*s, true, testing_support::steadyBuffer(0.5F, 2046, 48000));
    const auto sizes = Access::sizes(*s);
    // In mic-only mode the mic side holds 682 whatever the case table says.
    EXPECT_EQ(sizes.first, c.micOnly ? 682U : c.micAfter) << c.mic << "/" << c.sys;
    if (!c.line.empty()) {
      EXPECT_EQ(log.linesContaining(c.line).size(), 1U) << c.line;
    }
  }
  // Far behind: at most the buffer's own frame count.
  auto f = std::make_shared<RecordingFacade>();
  auto s = std::make_shared<CoreAudioCaptureService>(f);
  Access::setBuffers(*s, {}, std::vector<std::int16_t>(5000, 5));
  Access::micBuffer(*s, true, testing_support::steadyBuffer(0.5F, 2046, 48000));
  EXPECT_EQ(f->chunkCount(), 2U);  // 2046 zeros against 5000 system samples
  EXPECT_EQ(Access::sizes(*s), std::make_pair(std::size_t{0}, std::size_t{5000 - 2046}));
}

TEST_F(ChunkAssemblyTest, OpenGateConvertsTheMicrophoneBuffer) {
  Access::setBuffers(*service, {}, {});
  // An open gate (false) converts the 2046 frames at 48 kHz into at most 683 frames at 16 kHz;
  // fewer arrive because the resampler holds some back.
  Access::micBuffer(*service, false, testing_support::steadyBuffer(0.25F, 2046, 48000));
  EXPECT_GE(Access::sizes(*service).first, 400U);  // less the resampler's latency
  EXPECT_LE(Access::sizes(*service).first, 683U);
}

}  // namespace
}  // namespace kestrix
