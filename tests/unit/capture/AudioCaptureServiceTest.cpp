// The capture facade against fake backends: backend choice, start/stop/microphone choice,
// report forwarding, and the fallback from CoreAudio to ScreenCaptureKit.

#include "capture/AudioCaptureService.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeCaptureBackends.h"
#include "runtime/MainExecutor.h"

namespace kestrix {
namespace {

using testing::FakeBackend;
using testing::FakeCaptureWorld;
using testing::FakeKind;
using testing::RecordingDelegate;
using Report = RecordingDelegate::Report;

const std::string kTrigger = "COREAUDIO_BUFFER_INIT_FAILURE";
const Report kFallbackWarning = RecordingDelegate::status(
    "warning", "CoreAudio failed (COREAUDIO_BUFFER_INIT_FAILURE). Attempting fallback to ScreenCaptureKit...");
const Report kSwitched =
    RecordingDelegate::status("status", "Successfully switched to ScreenCaptureKit for audio capture.");

CaptureConfig config48k() {
  CaptureConfig c;
  c.sampleRate = 48000;
  c.channels = 2;
  c.micOnly = false;
  return c;
}

// ---- backend choice ----

struct ChoiceCase {
  bool forceSck;
  platform::OperatingSystemVersion os;
  std::optional<FakeKind> backend;  // none: the facade cannot be set up
  std::string text;                 // status message, or the error's description
};

std::string caseName(const ChoiceCase& c) {
  return std::string(c.forceSck ? "Forced" : "Default") + "OnOs" + std::to_string(c.os.majorVersion) + "_" +
         std::to_string(c.os.minorVersion) + "_" + std::to_string(c.os.patchVersion);
}
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << caseName(c); }

class BackendChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(BackendChoiceTest, ChoosesByOsVersionAndFlag) {
  const ChoiceCase& c = GetParam();
  auto world = FakeCaptureWorld::make(c.os);
  auto delegate = std::make_shared<RecordingDelegate>();
  if (!c.backend) {
    try {
      AudioCaptureService::create(delegate, c.forceSck, world->environment());
      FAIL() << "set-up should have failed";
    } catch (const AudioCaptureError& e) {
      EXPECT_EQ(e.kind(), AudioCaptureError::Kind::setupFailed);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_TRUE(delegate->reports().empty());
    EXPECT_TRUE(world->backends().empty());
    return;
  }
  auto service = AudioCaptureService::create(delegate, c.forceSck, world->environment());
  ASSERT_EQ(world->backends().size(), 1u);
  EXPECT_EQ(world->backends()[0]->kind, *c.backend);
  EXPECT_EQ(delegate->reports(), std::vector<Report>{RecordingDelegate::status("status", c.text)});
  EXPECT_EQ(service->chosenBackend() == AudioCaptureService::Backend::coreAudio, *c.backend == FakeKind::coreAudio);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BackendChoiceTest,
    ::testing::Values(
        ChoiceCase{false, {14, 2, 0}, FakeKind::coreAudio, "Using CoreAudio backend."},
        ChoiceCase{false, {15, 0, 1}, FakeKind::coreAudio, "Using CoreAudio backend."},
        ChoiceCase{false, {14, 1, 9}, FakeKind::screenCaptureKit,
                   "Using ScreenCaptureKit (CoreAudio Unavailable, OS >= 13.0) backend."},
        ChoiceCase{false, {13, 6, 0}, FakeKind::screenCaptureKit,
                   "Using ScreenCaptureKit (CoreAudio Unavailable, OS >= 13.0) backend."},
        ChoiceCase{false, {13, 0, 0}, FakeKind::screenCaptureKit,
                   "Using ScreenCaptureKit (CoreAudio Unavailable, OS >= 13.0) backend."},
        ChoiceCase{true, {14, 2, 0}, FakeKind::screenCaptureKit, "Using ScreenCaptureKit (Forced) backend."},
        ChoiceCase{true, {13, 0, 0}, FakeKind::screenCaptureKit, "Using ScreenCaptureKit (Forced) backend."},
        ChoiceCase{false, {12, 5, 0}, std::nullopt, "Audio capture setup failed: Unsupported (OS < 13.0)"},
        ChoiceCase{false, {12, 9, 9}, std::nullopt, "Audio capture setup failed: Unsupported (OS < 13.0)"},
        ChoiceCase{true, {12, 5, 0}, std::nullopt,
                   "Audio capture setup failed: Unsupported (SCK Forced but OS < 13.0)"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& param) { return caseName(param.param); });

TEST(AudioCaptureServiceTest, WithoutDelegateCreatesTheBackendSilently) {
  auto world = FakeCaptureWorld::make({14, 5, 0});
  auto service = AudioCaptureService::create({}, false, world->environment());
  EXPECT_EQ(world->backends().size(), 1u);
  service->internalDidUpdate("status", std::string("dropped"));
  service->internalDidEncounterError("dropped");
}

// ---- start, stop, forwarding, microphone choice ----

class FacadeTest : public ::testing::Test {
 protected:
  void create(platform::OperatingSystemVersion os = {14, 5, 0}, bool forceSck = false) {
    world = FakeCaptureWorld::make(os);
    delegate = std::make_shared<RecordingDelegate>();
    service = AudioCaptureService::create(delegate, forceSck, world->environment());
    first = world->backends().at(0);
  }
  void fallBackIntoAScreenCaptureKitStartThatWaits(std::shared_ptr<FakeBackend>& sck, bool givesUpOnStop = false);
  // Starts capture and triggers the fallback; the old backend's stop then waits at its gate.
  void triggerWhileTheOldBackendsStopWaits() {
    create();
    service->start(config48k());
    first->stopGate.close();
    first->reportError(kTrigger);
    ASSERT_TRUE(first->stopEntered.waitFor(1));
  }
  std::vector<Report> reportsAfterChoice() {
    auto all = delegate->reports();
    return {all.begin() + 1, all.end()};
  }

  std::shared_ptr<FakeCaptureWorld> world;
  std::shared_ptr<RecordingDelegate> delegate;
  std::shared_ptr<AudioCaptureService> service;
  std::shared_ptr<FakeBackend> first;
};

TEST_F(FacadeTest, StartAndStopReachTheBackend) {
  create();
  service->start(config48k());
  EXPECT_TRUE(first->capturing());
  EXPECT_EQ(first->startConfigs(), std::vector<CaptureConfig>{config48k()});
  service->stop();
  EXPECT_FALSE(first->capturing());
  // The backend stays: capture can start again.
  service->start(config48k());
  EXPECT_TRUE(first->capturing());
  EXPECT_TRUE(reportsAfterChoice().empty());
}

TEST_F(FacadeTest, FailedBackendStartBecomesAnErrorLine) {
  create();
  first->failStartWith("CoreAudio start failed: no tap");
  service->start(config48k());
  EXPECT_EQ(reportsAfterChoice(),
            std::vector<Report>{RecordingDelegate::error("Failed to start audio capture: CoreAudio start failed: no tap")});
  // The settings stay: a buffer failure afterwards still falls back.
  first->reportError(kTrigger);
  EXPECT_TRUE(delegate->waitFor(kFallbackWarning));
  service->stop();
}

TEST_F(FacadeTest, ReportsAndChunksAreForwarded) {
  create();
  first->outputChunk(AudioData(4092, 7));
  first->delegate.lock()->internalDidUpdate("debug", std::nullopt);
  first->reportError("Something else broke");
  ASSERT_EQ(delegate->chunks().size(), 1u);
  EXPECT_EQ(delegate->chunks()[0], AudioData(4092, 7));
  EXPECT_EQ(reportsAfterChoice(), (std::vector<Report>{RecordingDelegate::status("debug", std::nullopt),
                                                       RecordingDelegate::error("Something else broke")}));
}

TEST_F(FacadeTest, StopReachesABackendThatIsStillStartingAndItGivesUp) {
  create();
  first->givesUpOnStop = true;
  first->startGate.close();  // the start waits (for a permission, say) until the test says
  std::thread starter([&] { service->start(config48k()); });
  ASSERT_TRUE(first->startEntered.waitFor(1));
  testing::Counter stopped;
  std::thread stopper([&] {
    service->stop();
    stopped.add();
  });
  // The gate stays closed: the stop is not held until the start finishes.
  const bool stopReturned = stopped.waitFor(1);
  first->startGate.open();  // lets a broken facade go on, so the test ends either way
  starter.join();
  stopper.join();
  ASSERT_TRUE(stopReturned);
  EXPECT_EQ(first->stopsDuringStart(), 1);
  EXPECT_EQ(reportsAfterChoice(),
            std::vector<Report>{RecordingDelegate::error("Failed to start audio capture: Fake start gave up: stopped.")});
  EXPECT_EQ(first->capturesBegun(), 0);
  EXPECT_FALSE(world->anyCapturing());
}

TEST_F(FacadeTest, StopDuringAStartThatDoesNotGiveUpStopsWhatItStarted) {
  create();
  first->startGate.close();
  std::thread starter([&] { service->start(config48k()); });
  ASSERT_TRUE(first->startEntered.waitFor(1));
  std::thread stopper([&] { service->stop(); });
  // The stop reaches the backend while its start still runs, then waits for that start.
  ASSERT_TRUE(first->stopEntered.waitFor(1));
  EXPECT_EQ(first->stopsDuringStart(), 1);
  first->startGate.open();
  starter.join();
  stopper.join();
  EXPECT_EQ(first->capturesBegun(), 1);
  EXPECT_EQ(first->calls(), (std::vector<std::string>{"start", "stop", "stop"}));
  EXPECT_FALSE(world->anyCapturing());
}

TEST_F(FacadeTest, AStartAnnouncedBeforeAStopIsWaitedForAndThenDoesNothing) {
  create();
  AudioCaptureService::StartTicket ticket = service->announceStart();
  testing::Counter stopped;
  std::thread stopper([&] {
    service->stop();
    stopped.add();
  });
  EXPECT_FALSE(stopped.waitFor(1, std::chrono::milliseconds(200))) << "the stop did not wait for the start";
  service->start(config48k(), std::move(ticket));
  stopper.join();
  EXPECT_TRUE(first->startConfigs().empty());
  EXPECT_FALSE(world->anyCapturing());
  EXPECT_TRUE(reportsAfterChoice().empty());
  // A start announced after the stop runs as usual.
  service->start(config48k());
  EXPECT_TRUE(first->capturing());
  service->stop();
}

TEST_F(FacadeTest, TwoConcurrentStartsMakeOneCaptureAndOneWarning) {
  create();
  first->startGate.close();
  std::thread a([&] { service->start(config48k()); });
  ASSERT_TRUE(first->startEntered.waitFor(1));
  // The second start finds the backend starting and returns at once.
  service->start(config48k());
  first->startGate.open();
  a.join();
  EXPECT_EQ(first->maxConcurrentStarts(), 1);
  EXPECT_EQ(first->capturesBegun(), 1);
  EXPECT_EQ(reportsAfterChoice(),
            std::vector<Report>{RecordingDelegate::status("warning", "Fake capture already in progress.")});
  service->stop();
  EXPECT_FALSE(world->anyCapturing());
}

struct DeviceCase {
  std::string name;
  std::optional<std::string> uid;
  std::optional<std::string> setFailure;
  std::vector<std::uint32_t> expectSet;
  std::vector<Report> expectReports;
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class SetInputDeviceTest : public FacadeTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(SetInputDeviceTest, RecordsTheChoiceAndSwitchesTheDefaultInput) {
  const DeviceCase& c = GetParam();
  create();
  world->inputDevices = {{"usb-mic", 42}};
  world->setDefaultFailure = c.setFailure;
  service->setInputDevice(c.uid);
  EXPECT_EQ(first->preferredUIDs(), std::vector<std::optional<std::string>>{c.uid});
  EXPECT_EQ(world->defaultInputsSet(), c.expectSet);
  EXPECT_EQ(reportsAfterChoice(), c.expectReports);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetInputDeviceTest,
    ::testing::Values(DeviceCase{"KnownDevice", std::string("usb-mic"), std::nullopt, {42}, {}},
                      DeviceCase{"UnknownDevice", std::string("gone"), std::nullopt, {}, {}},
                      DeviceCase{"NoDevice", std::nullopt, std::nullopt, {}, {}},
                      DeviceCase{"SwitchFails", std::string("usb-mic"),
                                 std::string("Failed to set default input device"),
                                 {},
                                 {RecordingDelegate::status(
                                     "warning", "Failed to switch microphone: Failed to set default input device")}}),
    [](const ::testing::TestParamInfo<DeviceCase>& param) { return param.param.name; });

TEST_F(FacadeTest, SetInputDeviceUpdatesTheStoredSettingsForTheFallback) {
  create();
  world->onCreate([](FakeBackend&) {});
  service->start(config48k());
  service->setInputDevice(std::string("usb-mic"));
  first->reportError(kTrigger);
  ASSERT_TRUE(delegate->waitFor(kSwitched));
  auto sck = world->backendsOf(FakeKind::screenCaptureKit).at(0);
  CaptureConfig expected = config48k();
  expected.preferredInputDeviceUID = "usb-mic";
  EXPECT_EQ(sck->startConfigs(), std::vector<CaptureConfig>{expected});
  service->stop();
}

// ---- fallback ----

struct TriggerCase {
  std::string name;
  bool forceSck;
  bool started;
  std::string text;
};

void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.name; }

class FallbackTriggerTest : public FacadeTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(FallbackTriggerTest, OtherwiseTheTextIsForwardedUnchanged) {
  const TriggerCase& c = GetParam();
  create({14, 5, 0}, c.forceSck);
  if (c.started) service->start(config48k());
  first->reportError(c.text);
  EXPECT_EQ(reportsAfterChoice(), std::vector<Report>{RecordingDelegate::error(c.text)});
  EXPECT_EQ(world->backends().size(), 1u);
  // Nothing changed: the backend is still the facade's.
  service->stop();
  EXPECT_EQ(first->stopEntered.value(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FallbackTriggerTest,
    ::testing::Values(TriggerCase{"OtherCase", false, true, "coreaudio_buffer_init_failure"},
                      TriggerCase{"ExtraWords", false, true, "COREAUDIO_BUFFER_INIT_FAILURE: -50"},
                      TriggerCase{"Empty", false, true, ""},
                      TriggerCase{"ScreenCaptureKitInUse", true, true, "COREAUDIO_BUFFER_INIT_FAILURE"},
                      TriggerCase{"BeforeFirstStart", false, false, "COREAUDIO_BUFFER_INIT_FAILURE"}),
    [](const ::testing::TestParamInfo<TriggerCase>& param) { return param.param.name; });

TEST_F(FacadeTest, TriggerAfterTheHostStoppedIsNotAFallback) {
  create();
  service->start(config48k());
  service->stop();
  first->reportError(kTrigger);
  EXPECT_EQ(reportsAfterChoice(), std::vector<Report>{RecordingDelegate::error(kTrigger)});
  EXPECT_EQ(world->backends().size(), 1u);
}

TEST_F(FacadeTest, SuccessfulFallbackSwitchesToScreenCaptureKit) {
  create();
  service->start(config48k());
  first->reportError(kTrigger);
  ASSERT_TRUE(delegate->waitFor(kSwitched));
  EXPECT_EQ(reportsAfterChoice(), (std::vector<Report>{
                                      kFallbackWarning,
                                      RecordingDelegate::status("status", "Initializing ScreenCaptureKit..."),
                                      RecordingDelegate::status("status", "Starting ScreenCaptureKit..."),
                                      kSwitched,
                                  }));
  EXPECT_FALSE(first->capturing());
  EXPECT_EQ(first->stopEntered.value(), 1);
  auto sck = world->backendsOf(FakeKind::screenCaptureKit);
  ASSERT_EQ(sck.size(), 1u);
  EXPECT_TRUE(sck[0]->capturing());
  EXPECT_EQ(sck[0]->startConfigs(), std::vector<CaptureConfig>{config48k()});

  // The flag is down again and the backend is not the CoreAudio one: the text is forwarded.
  sck[0]->reportError(kTrigger);
  EXPECT_EQ(delegate->reports().back(), RecordingDelegate::error(kTrigger));
  EXPECT_EQ(world->backends().size(), 2u);

  // Reports of the new backend reach the delegate, and stop stops it.
  sck[0]->outputChunk(AudioData(4092, 1));
  EXPECT_EQ(delegate->chunks().size(), 1u);
  service->stop();
  EXPECT_FALSE(world->anyCapturing());
}

// Serves the main executor on this thread while `driver` runs on another.
void serveMainWhile(const std::function<void()>& driver) {
  std::thread t([&] {
    driver();
    stopMainExecutorForTesting();
  });
  serveMainExecutorForTesting();
  t.join();
}

TEST_F(FacadeTest, FailedFallbackPostsTheFatalLineFromTheMainExecutor) {
  create();
  world->onCreate([](FakeBackend& b) {
    if (b.kind == FakeKind::screenCaptureKit) b.failStartWith("Screen recording permission denied");
  });
  service->start(config48k());
  serveMainWhile([&] {
    first->reportError(kTrigger);
    // The new backend fails on its own and is stopped by the fallback (a host stop that came
    // first would have ended its start instead).
    ASSERT_TRUE(world->created.waitFor(2));
    ASSERT_TRUE(world->backendsOf(FakeKind::screenCaptureKit).at(0)->stopEntered.waitFor(1));
    service->stop();  // waits for the fallback task, which posts the line before it ends
  });
  const Report fatal = RecordingDelegate::error(
      "FATAL::CoreAudio failed, and ScreenCaptureKit fallback failed or unavailable: Screen recording permission "
      "denied. Stopping capture.");
  auto reports = delegate->reports();
  ASSERT_EQ(reports.back(), fatal);
  EXPECT_TRUE(reports.back().onMainThread);
  EXPECT_EQ(delegate->count(kSwitched), 0);
  auto sck = world->backendsOf(FakeKind::screenCaptureKit).at(0);
  // The failed backend is stopped, not dropped (the host's stop may reach it as well).
  const int stops = sck->stopEntered.value();
  EXPECT_GE(stops, 1);
  EXPECT_FALSE(world->anyCapturing());

  // Given up: no backend for the rest of the run.
  service->start(config48k());
  EXPECT_EQ(delegate->reports().back(), RecordingDelegate::error("Cannot start capture: service not available."));
  service->stop();
  EXPECT_EQ(world->backends().size(), 2u);
  EXPECT_EQ(sck->stopEntered.value(), stops);
}

TEST_F(FacadeTest, StopAfterAFailedFallbackReturnsOnceTheFatalLineIsOut) {
  create();
  world->onCreate([](FakeBackend& b) {
    if (b.kind == FakeKind::screenCaptureKit) b.failStartWith("Screen recording permission denied");
  });
  service->start(config48k());
  testing::Gate mainBusy(false);
  postToMain([&] { mainBusy.wait(); });  // the main executor is busy with other work for now
  std::thread mainThread([] { serveMainExecutorForTesting(); });

  first->reportError(kTrigger);
  ASSERT_TRUE(world->created.waitFor(2));
  // The failed backend is stopped just before the line is posted to the main executor.
  ASSERT_TRUE(world->backendsOf(FakeKind::screenCaptureKit).at(0)->stopReturned.waitFor(1));
  std::vector<Report> reportsWhenStopped;
  testing::Counter stopped;
  std::thread stopper([&] {
    service->stop();
    reportsWhenStopped = delegate->reports();
    stopped.add();
  });
  // While the line waits for the main executor, the stop waits for the line.
  EXPECT_FALSE(stopped.waitFor(1, std::chrono::milliseconds(200)));
  mainBusy.open();
  stopper.join();
  stopMainExecutorForTesting();
  mainThread.join();

  ASSERT_FALSE(reportsWhenStopped.empty());
  EXPECT_EQ(reportsWhenStopped.back(),
            RecordingDelegate::error("FATAL::CoreAudio failed, and ScreenCaptureKit fallback failed or unavailable: "
                                     "Screen recording permission denied. Stopping capture."));
}

TEST_F(FacadeTest, FallbackBelowMacOs13IsUnavailable) {
  create({14, 5, 0});
  service->start(config48k());
  world->setOs({12, 7, 1});
  serveMainWhile([&] {
    first->reportError(kTrigger);
    service->stop();
  });
  EXPECT_EQ(delegate->reports().back(),
            RecordingDelegate::error("FATAL::CoreAudio failed, and ScreenCaptureKit fallback failed or unavailable: "
                                     "Audio capture setup failed: ScreenCaptureKit is unavailable on this OS version "
                                     "(12.7.1). Stopping capture."));
  EXPECT_TRUE(world->backendsOf(FakeKind::screenCaptureKit).empty());
}

TEST_F(FacadeTest, RepeatedTriggersWhileTheOldBackendStopsMakeOneFallback) {
  ASSERT_NO_FATAL_FAILURE(triggerWhileTheOldBackendsStopWaits());
  // The old backend's I/O thread keeps reporting while its stop has not completed.
  for (int i = 0; i < 3; ++i) first->reportError(kTrigger);
  EXPECT_EQ(delegate->count(RecordingDelegate::error(kTrigger)), 3);
  first->stopGate.open();
  ASSERT_TRUE(delegate->waitFor(kSwitched));
  EXPECT_EQ(delegate->count(kFallbackWarning), 1);
  ASSERT_EQ(world->backendsOf(FakeKind::screenCaptureKit).size(), 1u);
  // The new backend still runs and is the facade's: the host's stop ends it.
  service->stop();
  EXPECT_FALSE(world->anyCapturing());
}

TEST_F(FacadeTest, ConcurrentTriggersMakeExactlyOneFallback) {
  create();
  service->start(config48k());
  first->stopGate.close();  // keep the fallback from finishing while the triggers arrive
  constexpr int kThreads = 8;
  constexpr int kTriggers = 100;
  std::vector<std::thread> threads;
  testing::Gate go(false);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      go.wait();
      for (int i = 0; i < kTriggers; ++i) first->reportError(kTrigger);
    });
  }
  go.open();
  for (auto& t : threads) t.join();
  first->stopGate.open();
  ASSERT_TRUE(delegate->waitFor(kSwitched));
  service->stop();
  EXPECT_EQ(world->backendsOf(FakeKind::screenCaptureKit).size(), 1u);
  EXPECT_EQ(delegate->count(kFallbackWarning), 1);
  EXPECT_EQ(delegate->count(RecordingDelegate::error(kTrigger)), kThreads * kTriggers - 1);
  EXPECT_FALSE(world->anyCapturing());
}

TEST_F(FacadeTest, TriggerDuringTheOldBackendsStartStopsItOnlyOnceItsStartReturned) {
  create();
  first->startGate.close();
  std::thread starter([&] { service->start(config48k()); });
  ASSERT_TRUE(first->startEntered.waitFor(1));
  // The old backend's first I/O cycles fail while its start() is still setting it up.
  first->reportError(kTrigger);
  ASSERT_TRUE(delegate->waitFor(kFallbackWarning));
  // A stop now would be undone by the start still running; the fallback lets the start finish.
  EXPECT_FALSE(first->stopEntered.waitFor(1, std::chrono::milliseconds(200)));
  first->startGate.open();
  starter.join();
  ASSERT_TRUE(delegate->waitFor(kSwitched));
  EXPECT_EQ(first->stopsDuringStart(), 0);
  EXPECT_FALSE(first->capturing());
  service->stop();
  EXPECT_FALSE(world->anyCapturing());
}

TEST_F(FacadeTest, StopWhileTheOldBackendStopsLeavesNothingCapturing) {
  ASSERT_NO_FATAL_FAILURE(triggerWhileTheOldBackendsStopWaits());
  std::thread stopper([&] { service->stop(); });
  first->stopGate.open();
  stopper.join();
  ASSERT_EQ(world->backendsOf(FakeKind::screenCaptureKit).size(), 1u);
  EXPECT_FALSE(world->anyCapturing());
}

// Starts capture, triggers the fallback and leaves the new backend inside its start().
void FacadeTest::fallBackIntoAScreenCaptureKitStartThatWaits(std::shared_ptr<FakeBackend>& sck, bool givesUpOnStop) {
  create();
  world->onCreate([givesUpOnStop](FakeBackend& b) {
    if (b.kind != FakeKind::screenCaptureKit) return;
    b.startGate.close();
    b.givesUpOnStop = givesUpOnStop;
  });
  service->start(config48k());
  first->reportError(kTrigger);
  ASSERT_TRUE(world->created.waitFor(2));
  sck = world->backendsOf(FakeKind::screenCaptureKit).at(0);
  ASSERT_TRUE(sck->startEntered.waitFor(1));
}

TEST_F(FacadeTest, StopWhileScreenCaptureKitStartsLeavesNothingCapturing) {
  std::shared_ptr<FakeBackend> sck;
  ASSERT_NO_FATAL_FAILURE(fallBackIntoAScreenCaptureKitStartThatWaits(sck));
  std::thread stopper([&] { service->stop(); });
  sck->startGate.open();
  stopper.join();
  EXPECT_FALSE(world->anyCapturing());
  EXPECT_GE(sck->stopEntered.value(), 1);
}

TEST_F(FacadeTest, AStopThatEndsTheFallbacksStartIsNoFailure) {
  std::shared_ptr<FakeBackend> sck;
  ASSERT_NO_FATAL_FAILURE(fallBackIntoAScreenCaptureKitStartThatWaits(sck, /*givesUpOnStop=*/true));
  testing::Counter stopped;
  std::thread stopper([&] {
    service->stop();
    stopped.add();
  });
  const bool stopReturned = stopped.waitFor(1);  // the new backend's start waits at its closed gate
  sck->startGate.open();
  stopper.join();
  ASSERT_TRUE(stopReturned) << "the stop was held until the fallback's start finished";
  EXPECT_FALSE(world->anyCapturing());
  for (const Report& r : delegate->reports()) EXPECT_NE(r.kind, "error") << *r.message;
  EXPECT_EQ(delegate->count(kSwitched), 0);
  // The facade keeps its new backend: the next start captures with it.
  service->start(config48k());
  EXPECT_TRUE(sck->capturing());
  service->stop();
  EXPECT_FALSE(world->anyCapturing());
}

TEST_F(FacadeTest, ErrorWhileTheNewBackendStartsStopsItAfterItsStart) {
  std::shared_ptr<FakeBackend> sck;
  ASSERT_NO_FATAL_FAILURE(fallBackIntoAScreenCaptureKitStartThatWaits(sck));
  // An error while falling back ends capture: the stored backend is taken and stopped.
  sck->reportError("ScreenCaptureKit stream stopped");
  EXPECT_EQ(delegate->reports().back(), RecordingDelegate::error("ScreenCaptureKit stream stopped"));
  sck->startGate.open();
  service->stop();  // waits for the fallback and the stop task behind it
  EXPECT_FALSE(world->anyCapturing());
  EXPECT_EQ(sck->stopEntered.value(), 1);
  // Capture is given up: the settings are gone and no backend is held.
  service->start(config48k());
  EXPECT_EQ(delegate->reports().back(), RecordingDelegate::error("Cannot start capture: service not available."));
}

TEST_F(FacadeTest, FallbackTaskEndsQuietlyWhenTheFacadeIsGone) {
  ASSERT_NO_FATAL_FAILURE(triggerWhileTheOldBackendsStopWaits());
  std::weak_ptr<AudioCaptureService> weak = service;
  service.reset();
  EXPECT_TRUE(weak.expired());  // the fallback task does not keep the facade alive
  first->stopGate.open();
  ASSERT_TRUE(first->stopReturned.waitFor(1));
  EXPECT_TRUE(world->backendsOf(FakeKind::screenCaptureKit).empty());
}

}  // namespace
}  // namespace kestrix
