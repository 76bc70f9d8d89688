// The ScreenCaptureKit backend against the simulated machine: permission wait, stream set-up
// and teardown, the sample path into chunks, microphone-only capture, a stream that stops
// with an error, device-change restart. Stops during a start or a restart and the saved input
// device are in ScreenCaptureKitLifecycleTest.cpp.

#include "capture/screencapture/ScreenCaptureKitAudioService.h"

#include <gtest/gtest.h>

#include "support/Eventually.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "MicTestSupport.h"
#include "ScreenCaptureKitTestSupport.h"
#include "platform/sim/Machine.h"
#include "platform/sim/SimAudioSources.h"
#include "platform/sim/SimDeviceScheduler.h"
#include "platform/sim/SimScreenCapture.h"
#include "runtime/MainExecutor.h"

namespace kestrix::sck_test {
namespace {

using kestrix::testing::eventually;

// Reported when the system converter is built. Its place among the start statuses varies, so tests
// wait for it and then drop it before comparing the rest in order.
const std::string kSystemConverter =
    "SCK: System audio converter created (2 ch, 16000 Hz, Float32 -> 1 ch, 16000 Hz, Int16).";

TEST_F(ScreenCaptureKitTest, CapturesMicrophoneLeftAndProcessMixRightWithoutLossOrDuplication) {
  // The process id keeps this trace path apart from other test processes, and removing the file
  // first keeps events from an earlier run out of the count.
  const std::string tracePath = "/tmp/kestrix-sck-trace-" + std::to_string(::getpid()) + ".jsonl";
  std::remove(tracePath.c_str());
  // The simulated machine writes one JSON line per event to this file; only the stream lifecycle
  // events are checked at the end.
  sim::machine().setTraceFile(tracePath);

  service->start(config());
  // The stream's first buffer may come before or after the last start status.
  ASSERT_TRUE(delegate->waitForStatus(kSystemConverter));
  auto startTexts = delegate->statusTexts();
  // erase needs the converter status to be present, which the wait above ensures.
  startTexts.erase(std::find(startTexts.begin(), startTexts.end(), kSystemConverter));
  // The remaining start statuses must come in exactly this order, from the permission checks
  // through the mic converter to the started stream.
  EXPECT_EQ(startTexts,
            (std::vector<std::string>{"Initializing ScreenCaptureKit audio capture...", "Microphone permission granted.",
                                      "ScreenCaptureKit access verified.",
                                      "Mic audio converter created (1 ch, 48000 Hz, Float32 -> 1 ch, 16000 Hz, Int16).",
                                      "ScreenCaptureKit stream configured for audio output (macOS 13+).",
                                      "ScreenCaptureKit stream and Mic engine started."}));

  // A second start while capturing changes nothing.
  service->start(config());
  // The repeated start only reports this status; the counters below still show a single stream
  // created and started.
  EXPECT_TRUE(delegate->hasStatus("ScreenCaptureKit capture already in progress."));

  // Ten seconds of machine time at 16 kHz: 156 chunks.
  constexpr std::size_t kChunks = 160000 / 1023;
  ASSERT_TRUE(delegate->waitForChunks(kChunks));
  service->stop();
  EXPECT_TRUE(delegate->hasStatus("Stopping ScreenCaptureKit capture..."));
  EXPECT_EQ(delegate->statuses().back(), Status("status", "ScreenCaptureKit capture stopped."));
  EXPECT_TRUE(delegate->errors().empty());

  const auto chunks = delegate->chunks();
  // expectedClicks gives one expected right-channel sample per frame, indexed chunk × 1023 +
  // frame, over the span these chunks cover.
  const auto expected = expectedClicks(chunks);
  ASSERT_FALSE(expected.empty());

  std::size_t mismatches = 0;
  double micLevel = 0;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    // Each chunk holds 1023 frames of two Int16 channels, 4 bytes a frame, which makes 4092.
    ASSERT_EQ(chunks[c].size(), 4092U);
    for (std::size_t f = 0; f < 1023; ++f) {
      // Channel 1 must match the process mix exactly once converted to Int16; a single lost or
      // repeated sample would shift every later frame and show up as mismatches.
      if (sampleAt(chunks[c], f, 1) != toInt16(expected[c * 1023 + f])) ++mismatches;
      micLevel += std::abs(static_cast<double>(sampleAt(chunks[c], f, 0)));
    }
  }
  EXPECT_EQ(mismatches, 0U) << "the right channel must be the process mix, sample for sample";
  // The mean absolute left sample must exceed 5000 on the Int16 scale, which a silent or missing
  // microphone channel cannot reach.
  EXPECT_GT(micLevel / static_cast<double>(expected.size()), 5000.0) << "the left channel carries the microphone's sine";

  // Each counter is 1: one stream made, started, stopped and released, with none left running.
  const auto counters = sim::screenCaptureCounters();
  EXPECT_EQ(counters.created, 1U);
  EXPECT_EQ(counters.started, 1U);
  EXPECT_EQ(counters.stopped, 1U);
  EXPECT_EQ(counters.released, 1U);
  EXPECT_EQ(counters.running, 0U);
  // Zero means the stop tore down both the stream and the microphone cycles.
  EXPECT_EQ(sim::DeviceScheduler::instance().streamCount(), 0U) << "no stream or microphone cycles left";

  // The stop clears the config, the stream, the buffered samples, the frame count, both converters
  // and the device listeners.
  const auto state = service->snapshot();
  EXPECT_FALSE(state.isCapturing);
  EXPECT_FALSE(state.hasConfig);
  EXPECT_FALSE(state.hasStream);
  EXPECT_EQ(state.micBuffered + state.systemBuffered, 0U);
  EXPECT_EQ(state.framesSeen, 0);
  EXPECT_FALSE(state.hasSystemConverter);
  EXPECT_FALSE(state.hasMicConverter);
  EXPECT_FALSE(state.listenersAdded);

  // An empty path turns tracing off before the file is read.
  sim::machine().setTraceFile("");
  std::ifstream trace(tracePath);
  std::vector<std::string> events;
  for (std::string line; std::getline(trace, line);) {
    // Only these four event names are kept, in file order, so other traced events do not affect
    // the comparison.
    for (const char* e : {"streamCreated", "streamOutputAdded", "streamStarted", "streamStopped"}) {
      if (line.find(std::string("\"event\":\"") + e + "\"") != std::string::npos) events.emplace_back(e);
    }
  }
  std::remove(tracePath.c_str());
  // The output is added after the stream is created and before it starts, and the stream stops
  // once.
  EXPECT_EQ(events, (std::vector<std::string>{"streamCreated", "streamOutputAdded", "streamStarted", "streamStopped"}));
}

TEST_F(ScreenCaptureKitTest, BuffersDeclaringMoreSamplesThanTheirBytesAreReadOnlyAsFarAsTheBytesGo) {
  sim::ScreenCaptureFaults faults;
  // Each stream buffer declares 700 more samples than its bytes hold.
  faults.overstatedSamples = 700;
  sim::setScreenCaptureFaults(faults);
  service->start(config());
  ASSERT_TRUE(delegate->waitForChunks(40));
  service->stop();
  const auto chunks = delegate->chunks();
  const auto expected = expectedClicks(chunks);
  ASSERT_FALSE(expected.empty());
  // Every right-channel frame still matches, so the service read no samples past the bytes and the
  // mix stayed in step.
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    for (std::size_t f = 0; f < 1023; ++f) {
      ASSERT_EQ(sampleAt(chunks[c], f, 1), toInt16(expected[c * 1023 + f])) << "chunk " << c << " frame " << f;
    }
  }
  // The overstated count causes no reported error.
  EXPECT_TRUE(delegate->errors().empty());
}

TEST_F(ScreenCaptureKitTest, MicrophoneOnlyCaptureBuildsNoStreamAndPadsTheRightChannel) {
  // With screen recording declined, this config lets the start go on with the microphone alone
  // instead of failing.
  sim::machine().setScreenPermission(sim::ScreenPermission{sim::ScreenPermission::Result::declined});
  service->start(config(true));
  EXPECT_EQ(delegate->statuses().back(),
            Status("status", "Mic engine started (mic only, no ScreenCaptureKit stream)."));
  EXPECT_FALSE(delegate->hasStatus("ScreenCaptureKit access verified."));
  // Device listeners are registered even without a stream.
  EXPECT_TRUE(service->snapshot().listenersAdded);
  ASSERT_TRUE(delegate->waitForChunks(20));
  service->stop();
  // With no system audio, the right channel of every chunk is zero padding.
  for (const auto& chunk : delegate->chunks()) {
    for (std::size_t f = 0; f < 1023; ++f) ASSERT_EQ(sampleAt(chunk, f, 1), 0);
  }
  // No stream was created, and no device stream is left after the stop.
  EXPECT_EQ(sim::screenCaptureCounters().created, 0U);
  EXPECT_EQ(sim::DeviceScheduler::instance().streamCount(), 0U);
}

TEST_F(ScreenCaptureKitTest, PermissionGrantedDuringTheWait) {
  // Accelerated machine time makes the permission wait pass quickly in real time.
  sim::machine().setClock(sim::ClockMode::accelerated, 20);
  sim::machine().setScreenPermission(sim::ScreenPermission{sim::ScreenPermission::Result::declined});
  std::optional<std::string> failure;
  // The start blocks while it waits for permission, so it runs on its own thread and leaves any
  // failure text in failure.
  std::thread starter = startInBackground(&failure);
  ASSERT_TRUE(delegate->waitForStatus(
      "Waiting for Screen & System Audio Recording permission... Please grant access in the dialog."));
  // Granting only after the waiting status means the wait itself ends successfully.
  sim::machine().setScreenPermission(sim::ScreenPermission{sim::ScreenPermission::Result::granted});
  starter.join();
  ASSERT_FALSE(failure) << *failure;
  const auto texts = delegate->statusTexts();
  const auto granted = std::find(texts.begin(), texts.end(), "Screen & System Audio Recording permission granted.");
  ASSERT_NE(granted, texts.end());
  // When permission arrives during the wait, the granted status takes the place of the
  // access-verified one.
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "ScreenCaptureKit access verified."), texts.end());
  // The stream starts only after the grant is reported.
  EXPECT_NE(std::find(granted, texts.end(), "ScreenCaptureKit stream and Mic engine started."), texts.end());
  EXPECT_TRUE(delegate->waitForChunks(3));
}

TEST_F(ScreenCaptureKitTest, PermissionNeverGrantedTimesOut) {
  // Permission never comes, and the faster clock lets the timeout pass quickly.
  sim::machine().setClock(sim::ClockMode::accelerated, 200);
  sim::machine().setScreenPermission(sim::ScreenPermission{sim::ScreenPermission::Result::declined});
  std::optional<std::string> failure;
  startInBackground(&failure).join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "Timed out waiting for ScreenCaptureKit permission.");
  EXPECT_TRUE(delegate->statuses().size() >= 2);
  // The delegate's last status words the timeout differently from the thrown text, while its error
  // is the thrown text with the start-failure prefix.
  EXPECT_EQ(delegate->statuses().back(),
            Status("error", "Timed out waiting for Screen & System Audio Recording permission."));
  EXPECT_EQ(delegate->errors(), (std::vector<std::string>{
                                    "Failed to start ScreenCaptureKit capture: Timed out waiting for ScreenCaptureKit permission."}));
  const auto state = service->snapshot();
  EXPECT_FALSE(state.isCapturing);
  EXPECT_FALSE(state.hasConfig);
  // The timed-out start leaves no config behind and created no stream.
  EXPECT_EQ(sim::screenCaptureCounters().created, 0U);
}

TEST_F(ScreenCaptureKitTest, ShareableContentErrorsFailTheStart) {
  const std::string waiting =
      "Waiting for Screen & System Audio Recording permission... Please grant access in the dialog.";
  using Permission = sim::ScreenPermission;
  struct Case {
    Permission permission;
    platform::DisplayID mainDisplay;
    std::string error;
    // The machine's answer from the moment the start waits for the user (the first request
    // having been declined), or none when the start never waits.
    std::optional<Permission> whileWaiting;
    std::optional<Status> lastStatus;
  };
  // In the first case the first request errors, so the start fails without waiting. In the second,
  // main display 7 is not among the two displays, so the content lookup fails although permission
  // is not refused. In the third, a refusal starts the wait, and an error during it ends the wait
  // and fails the start.
  const std::vector<Case> cases = {
      {Permission{Permission::Result::error, -3802, "Boom", 0}, 1,
       "Failed to get ScreenCaptureKit shareable content: Boom", std::nullopt, std::nullopt},
      {Permission{}, 7, "Failed to get ScreenCaptureKit shareable content: Display not found", std::nullopt,
       std::nullopt},
      // An error other than the user's refusal ends the wait; the error itself fails the start.
      {Permission{Permission::Result::declined}, 1, "Boom", Permission{Permission::Result::error, -3802, "Boom", 0},
       Status("error", "Unexpected error while waiting for ScreenCaptureKit permission: Boom")},
  };
  for (const auto& c : cases) {
    sim::machine().setScreenPermission(c.permission);
    // Displays 1 and 3 exist; c.mainDisplay picks which id the machine reports as main.
    sim::machine().setDisplays({platform::Display{1, 1512, 982}, platform::Display{3, 1920, 1080}}, c.mainDisplay);
    auto d = std::make_shared<RecordingDelegate>();
    auto s = std::make_shared<ScreenCaptureKitAudioService>(d);
    // holdAt parks the start when it reports the waiting status, so the machine's answer can be
    // changed before the next request.
    if (c.whileWaiting) d->holdAt(waiting);
    std::optional<std::string> failure;
    std::thread starter = startInBackground(s, &failure);
    if (c.whileWaiting) {
      EXPECT_TRUE(d->waitUntilHeld());
      // Switching the answer while the start is held makes the next request during the wait return
      // the error.
      sim::machine().setScreenPermission(*c.whileWaiting);
      d->release();
    }
    starter.join();
    ASSERT_TRUE(failure) << c.error;
    EXPECT_EQ(*failure, c.error);
    EXPECT_EQ(d->errors(), (std::vector<std::string>{"Failed to start ScreenCaptureKit capture: " + c.error}));
    // Only the case that waits reports the waiting status.
    EXPECT_EQ(d->hasStatus(waiting), c.whileWaiting.has_value()) << c.error;
    if (c.lastStatus) {
      EXPECT_EQ(d->statuses().back(), *c.lastStatus);
    }
    EXPECT_FALSE(s->snapshot().isCapturing);
    // No stream is created when the shareable content cannot be obtained.
    EXPECT_EQ(sim::screenCaptureCounters().created, 0U);
  }
}

TEST_F(ScreenCaptureKitTest, StreamFaultsFailTheStartAndReleaseTheStream) {
  struct Case {
    sim::ScreenCaptureFaults faults;
    std::string error;
  };
  // Each case makes one step of the stream setup fail: creating it, adding its output, or starting
  // it.
  const std::vector<Case> cases = {
      {{1, 0, 0, 0}, "Failed to create SCStream."},
      {{0, 1, 0, 0}, "The stream output could not be added."},
      {{0, 0, 1, 0}, "The stream failed to start."},
  };
  for (const auto& c : cases) {
    sim::setScreenCaptureFaults(c.faults);
    auto d = std::make_shared<RecordingDelegate>();
    auto s = std::make_shared<ScreenCaptureKitAudioService>(d);
    expectStartFails(*s, *d, c.error);
    const auto state = s->snapshot();
    EXPECT_FALSE(state.isCapturing);
    EXPECT_FALSE(state.hasConfig);
    EXPECT_FALSE(state.hasStream);
    // A stop after the failed start must leave no stream running.
    s->stop();
    EXPECT_EQ(sim::screenCaptureCounters().running, 0U);
    // The microphone engine may finish its teardown after stop returns, so the count is polled.
    EXPECT_TRUE(eventually([] { return sim::DeviceScheduler::instance().streamCount() == 0; }))
        << "the microphone engine is torn down";
    // A later start is not refused as already in progress.
    s->start(config());
    EXPECT_TRUE(s->snapshot().isCapturing);
    s->stop();
  }
}

TEST_F(ScreenCaptureKitTest, AStopEndsAStartThatWaitsForTheMicrophonePermissionAnswer) {
  sim::MicrophonePermission undecided;
  undecided.status = 0;  // not determined: the start asks the user and waits
  undecided.delay = 60;  // the answer would come long after the stop
  sim::machine().setMicrophonePermission(undecided);
  std::optional<std::string> failure;
  std::thread starter = startInBackground(&failure);
  // Waits until the start has asked the machine for microphone permission, so the stop lands
  // during that wait.
  ASSERT_TRUE(eventually([] { return sim::machine().permissionRequestCount() == 1; }));
  service->stop();
  starter.join();
  ASSERT_TRUE(failure);
  // The stop, not a permission answer, ends this start.
  EXPECT_EQ(*failure, "Capture stopped while waiting for permission.");
  EXPECT_FALSE(delegate->hasStatus("Microphone permission granted."));
  EXPECT_EQ(sim::screenCaptureCounters().created, 0U);
  EXPECT_FALSE(service->snapshot().isCapturing);
  EXPECT_EQ(sim::DeviceScheduler::instance().streamCount(), 0U);
}

TEST_F(ScreenCaptureKitTest, StopDuringThePermissionWaitLeavesNothingCapturing) {
  sim::machine().setClock(sim::ClockMode::accelerated, 20);
  sim::machine().setScreenPermission(sim::ScreenPermission{sim::ScreenPermission::Result::declined});
  std::optional<std::string> failure;
  std::thread starter = startInBackground(&failure);
  ASSERT_TRUE(delegate->waitForStatus(
      "Waiting for Screen & System Audio Recording permission... Please grant access in the dialog."));
  service->stop();
  starter.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "Capture stopped while waiting for permission.");
  // The streamed message is built only when the expectation fails, so front() is read only from a
  // non-empty list.
  EXPECT_TRUE(delegate->errors().empty()) << "a start the host stopped did not fail: " << delegate->errors().front();
  EXPECT_EQ(sim::screenCaptureCounters().created, 0U);
  EXPECT_FALSE(service->snapshot().isCapturing);
  EXPECT_EQ(sim::DeviceScheduler::instance().streamCount(), 0U);
  // The host's second stop, once the start has returned, reports nothing.
  const std::size_t reports = delegate->statuses().size();
  service->stop();
  EXPECT_EQ(delegate->statuses().size(), reports);
}

TEST_F(ScreenCaptureKitTest, StopDuringStartWinsOverTheStart) {
  // The first content request takes a while: the stop lands while the start waits for it.
  sim::machine().setClock(sim::ClockMode::accelerated, 10);
  sim::machine().setScreenPermission(sim::ScreenPermission{sim::ScreenPermission::Result::granted, -3802, "", 2.0});
  // A USB microphone is the user's default input while the config prefers the built-in one, so the
  // start switches the default input.
  auto usb = sim::machine().addDevice(sim::DeviceSpec::input("USB Mic", "UsbMic", 1, platform::kAudioDeviceTransportTypeUSB));
  sim::machine().setDefaultInput(usb);
  CaptureConfig c = config();
  c.preferredInputDeviceUID = "BuiltInMic";
  std::optional<std::string> failure;
  std::thread starter = startInBackground(&failure, c);
  ASSERT_TRUE(delegate->waitForStatus("Microphone permission granted."));
  service->stop();
  starter.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(sim::screenCaptureCounters().running, 0U);
  EXPECT_EQ(sim::DeviceScheduler::instance().streamCount(), 0U) << "no stream or microphone left running";
  EXPECT_FALSE(service->snapshot().isCapturing);
  // The stop puts back the default input that was saved before the switch.
  EXPECT_EQ(sim::machine().defaultInput(), usb) << "the user's input device is back";
}

TEST_F(ScreenCaptureKitTest, StreamStoppingWithAnErrorEndsCaptureAndRestoresTheInputDevice) {
  auto usb = sim::machine().addDevice(sim::DeviceSpec::input("USB Mic", "UsbMic", 1, platform::kAudioDeviceTransportTypeUSB));
  sim::machine().setDefaultInput(usb);
  CaptureConfig c = config();
  c.preferredInputDeviceUID = "BuiltInMic";
  service->start(c);
  // The start has made the preferred device the default input.
  EXPECT_EQ(sim::machine().defaultInput(), micId);
  ASSERT_TRUE(delegate->waitForChunks(2));
  // The stream ends on its own with an error while capture is running.
  sim::stopStreamsWithError(platform::PlatformError{platform::kSCStreamErrorDomain, -3821, "The display went away."});
  ASSERT_TRUE(delegate->waitForErrors(1));
  // The error reaches the delegate with the platform's message text.
  EXPECT_EQ(delegate->errors(),
            (std::vector<std::string>{"ScreenCaptureKit stream stopped with error: The display went away."}));
  EXPECT_FALSE(service->snapshot().isCapturing);
  // Ending on an error also restores the user's input device.
  EXPECT_EQ(sim::machine().defaultInput(), usb);
  const auto statusesBefore = delegate->statuses().size();
  service->stop();
  EXPECT_EQ(delegate->statuses().size(), statusesBefore) << "a stop after the error reports nothing";
  // No restart follows the error, so only one stream ever started.
  EXPECT_EQ(sim::screenCaptureCounters().started, 1U);
}

TEST_F(ScreenCaptureKitTest, DefaultOutputChangeRestartsTheCapture) {
  service->start(config());
  ASSERT_TRUE(delegate->waitForChunks(2));
  // Making a new device the default output triggers the device-change restart.
  auto headphones = sim::machine().addDevice(sim::DeviceSpec::output("Headphones", "Headphones", 2));
  sim::machine().setDefaultOutput(headphones);
  ASSERT_TRUE(delegate->waitForStatus(
      "ScreenCaptureKit capture restarted successfully after device change (attempt 1/3)."));
  const auto texts = delegate->statusTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Audio device changed. Attempting to restart ScreenCaptureKit capture..."),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "SCK stream stopped for restart."), texts.end());
  const auto before = delegate->chunkCount();
  ASSERT_TRUE(delegate->waitForChunks(before + 3)) << "chunks flow again after the restart";
  // The restart created a second stream after the one from the original start.
  EXPECT_EQ(sim::screenCaptureCounters().created, 2U);
  EXPECT_TRUE(delegate->errors().empty());
}

TEST_F(ScreenCaptureKitTest, SilenceWatchLogsOnceAndReportsTheRecovery) {
  testing_support::LogCapture log(LogLevel::info);
  // Stopping the simulated process's sound leaves the system-audio side silent.
  sim::SoundBoard::instance().stopProcessSound(4242);
  service->start(config());
  // 110 chunks is past the 100-chunk silence mark.
  ASSERT_TRUE(delegate->waitForChunks(110));
  // 100 chunks × 1023 frames / 16000 Hz is about 6.39 s, printed as ~6.4s.
  const std::string silent =
      "[INFO][ScreenCaptureKitAudioService] [SystemAudioHealth] System audio silent for 100 chunks (~6.4s). Likely no "
      "system audio playing.";
  // Only one silence line appears, despite the ten further silent chunks.
  EXPECT_EQ(log.linesContaining("[SystemAudioHealth]"), (std::vector<std::string>{silent}));

  std::string err;
  // Giving the process a sound again should produce a recovery status.
  sim::SoundBoard::instance().setProcessSound(4242, sim::makeAudioSource(kMicSine, 16000, &err));
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : delegate->statuses()) {
      // rfind at position 0 tests for a prefix, so the text after the recovery words is not
      // checked.
      if (s.second.rfind("[SystemAudioHealth] System audio recovered after ", 0) == 0) return true;
    }
    return false;
  }));
  service->stop();
  // The recovery reaches the delegate as a status and adds no info-level log line.
  EXPECT_EQ(log.linesContaining("[SystemAudioHealth]").size(), 1U);
}

TEST_F(ScreenCaptureKitTest, FailedRestartReportsOnceAndTheHostStopStillRestoresTheInputDevice) {
  auto usb = sim::machine().addDevice(sim::DeviceSpec::input("USB Mic", "UsbMic", 1, platform::kAudioDeviceTransportTypeUSB));
  sim::machine().setDefaultInput(usb);
  CaptureConfig c = config();
  c.preferredInputDeviceUID = "BuiltInMic";
  service->start(c);
  ASSERT_TRUE(delegate->waitForChunks(1));
  // Set once capture is running, so only the restart's stream creations fail, three of them.
  sim::setScreenCaptureFaults({3, 0, 0, 0});
  auto headphones = sim::machine().addDevice(sim::DeviceSpec::output("Headphones", "Headphones", 2));
  sim::machine().setDefaultOutput(headphones);
  // After the last of the three attempts, the restart gives up with this error.
  const std::string failed =
      "device_change_restart_failed: Failed to restart ScreenCaptureKit capture after device change (3 attempts): "
      "Failed to create SCStream.";
  ASSERT_TRUE(eventually([&] {
    const auto errors = delegate->errors();
    return std::find(errors.begin(), errors.end(), failed) != errors.end();
  }));
  const auto errors = delegate->errors();
  // Each failed attempt is reported as a start failure.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "Failed to start ScreenCaptureKit capture: Failed to create SCStream."),
            3);
  EXPECT_EQ(errors.back(), failed);
  EXPECT_FALSE(service->snapshot().isCapturing);
  EXPECT_EQ(sim::machine().defaultInput(), micId) << "the restart does not put the device back";

  const auto statusesBefore = delegate->statuses().size();
  service->stop();
  EXPECT_EQ(delegate->statuses().size(), statusesBefore) << "silently";
  EXPECT_EQ(sim::machine().defaultInput(), usb) << "the device saved before the first start is put back";
}

// Each malformed stream buffer is reported once with its own text and dropped; capture goes on.
TEST_F(ScreenCaptureKitTest, MalformedStreamBuffersAreReportedAndDroppedWhileCaptureGoesOn) {
  struct Case {
    const char* name;
    sim::ScreenCaptureFaults faults;
    bool failBufferList;
    std::string error;
  };
  // Builds faults from counts of invalid, zero-sample and undescribed buffers; each case sets one
  // of the counts to 2.
  auto faults = [](int invalid, int zero, int undescribed) {
    sim::ScreenCaptureFaults f;
    f.invalidBuffers = invalid;
    f.zeroSampleBuffers = zero;
    f.undescribedBuffers = undescribed;
    return f;
  };
  // Every case expects its text twice: the faulty buffers are reported one by one, and chunks keep
  // coming afterwards.
  const Case cases[] = {
      {"invalid", faults(2, 0, 0), false, "SCK: Invalid audio sample buffer received."},
      {"zero samples", faults(0, 2, 0), false, "SCK: Received audio buffer with zero samples."},
      {"no format description", faults(0, 0, 2), false,
       "SCK: Failed to get audio format description from sample buffer."},
      {"buffer list", faults(0, 0, 0), true,
       "SCK: Failed to get AudioBufferList from audio sample buffer, status: -12731"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = std::make_shared<RecordingDelegate>();
    auto s = std::make_shared<ScreenCaptureKitAudioService>(d);
    sim::setScreenCaptureFaults(c.faults);
    // The counter is shared with the hook, which may run on the capture thread. fetch_sub returns
    // the old value, so starting from 2 the first two calls fail (2, 1) and every later one
    // succeeds.
    auto listFailures = std::make_shared<std::atomic<int>>(c.failBufferList ? 2 : 0);
    platform::setSampleBufferListFaultHook([listFailures]() -> platform::OSStatus {
      return listFailures->fetch_sub(1) > 0 ? platform::kCMSampleBufferError_RequiredParameterMissing : 0;
    });
    s->start(config());
    // Each wait is bounded by 20s, and chunks are awaited only once both errors have arrived.
    const bool reported = d->waitForErrors(2, 20s);
    const bool goesOn = reported && d->waitForChunks(5, 20s);
    s->stop();
    // Clearing the hook lets later cases and tests read buffer lists normally.
    platform::setSampleBufferListFaultHook(nullptr);
    EXPECT_TRUE(reported);
    EXPECT_TRUE(goesOn) << "later buffers still make chunks";
    // Exactly two errors are reported, one per faulty buffer, and nothing for the good ones that
    // follow.
    EXPECT_EQ(d->errors(), (std::vector<std::string>{c.error, c.error}));
    EXPECT_FALSE(s->snapshot().isCapturing);
  }
}

// A listener that cannot be registered gives its warning and leaves the other one registered;
// one that cannot be removed is still forgotten, and the stop ends normally.
TEST_F(ScreenCaptureKitTest, ListenerRegistrationAndRemovalFailures) {
  struct Case {
    std::uint32_t selector;
    std::string warning;
  };
  const Case cases[] = {
      {platform::kAudioHardwarePropertyDefaultOutputDevice,
       "SCK: Failed to add default output device listener (Error: -50). Capture may fail on device switch."},
      {platform::kAudioHardwarePropertyDefaultInputDevice,
       "SCK: Failed to add default input device listener (Error: -50)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    auto d = std::make_shared<RecordingDelegate>();
    auto s = std::make_shared<ScreenCaptureKitAudioService>(d);
    sim::machine().clearFaults();
    // Only adding the listener for this selector fails, with status -50.
    sim::machine().addFault(
        sim::Fault::failing(sim::Operation::addListener, platform::kAudioObjectSystemObject, c.selector, -50));
    s->start(config(true));
    const auto statuses = d->statuses();
    // The failure gives one warning status, whose text carries the status code.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), Status("warning", c.warning)), 1);
    EXPECT_TRUE(s->snapshot().listenersAdded) << "the other listener is registered";
    s->stop();
    EXPECT_FALSE(s->snapshot().listenersAdded);
  }

  // Debug level makes both the added and the removed listener lines visible.
  testing_support::LogCapture log(LogLevel::debug);
  sim::machine().clearFaults();
  // Now removing the output listener fails.
  sim::machine().addFault(sim::Fault::failing(sim::Operation::removeListener, platform::kAudioObjectSystemObject,
                                              platform::kAudioHardwarePropertyDefaultOutputDevice, -50));
  service->start(config(true));
  ASSERT_TRUE(service->snapshot().listenersAdded);
  service->stop();
  // Even when removal fails, the listener is forgotten.
  EXPECT_FALSE(service->snapshot().listenersAdded);
  EXPECT_EQ(delegate->statuses().back(), Status("status", "ScreenCaptureKit capture stopped."));
  // Removing the output listener gives a warning line, while the input listener is added and
  // removed normally.
  EXPECT_EQ(log.linesContaining("default output device"),
            (std::vector<std::string>{
                "[DEBUG][ScreenCaptureKitAudioService] Added listener for default output device changes.",
                "[WARNING][ScreenCaptureKitAudioService] Failed to remove default output device listener (Error: -50)."}));
  EXPECT_EQ(log.linesContaining("default input device changes"),
            (std::vector<std::string>{
                "[DEBUG][ScreenCaptureKitAudioService] Added listener for default input device changes.",
                "[DEBUG][ScreenCaptureKitAudioService] Removed listener for default input device changes."}));
  // Faults are cleared so that later tests start with a machine that does not fail.
  sim::machine().clearFaults();
}

}  // namespace
}  // namespace kestrix::sck_test
