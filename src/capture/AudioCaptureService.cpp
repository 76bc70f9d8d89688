#include "capture/AudioCaptureService.h"

#include <chrono>
#include <exception>
#include <future>
#include <utility>

#include "devices/AudioCaptureError.h"
#include "logging/Logger.h"
#include "runtime/MainExecutor.h"

namespace kestrix {

namespace {

// How long a failed fallback's task waits for its final error line to be written from the
// main executor, so that a stop() waiting for the task returns after the line (bounded: the
// host may have stopped reading standard output).
constexpr std::chrono::seconds kFatalReportWait{5};

// How often a stop that waits for a start still running stops the backend again.
constexpr std::chrono::milliseconds kStopRepeatInterval{100};

// Fulfils a promise however the scope that holds it ends.
struct PromiseGuard {
  std::shared_ptr<std::promise<void>> promise;
  ~PromiseGuard() { promise->set_value(); }
};

// A handle that finishes when `promise` is fulfilled.
TaskHandle<void> handleFor(const std::shared_ptr<std::promise<void>>& promise) {
  return TaskHandle<void>(promise->get_future().share());
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace

std::shared_ptr<AudioCaptureService> AudioCaptureService::create(std::weak_ptr<AudioCaptureServiceDelegate> delegate,
                                                                 bool forceSck, CaptureEnvironment environment) {
  auto service = std::make_shared<AudioCaptureService>(PrivateTag{}, std::move(delegate), std::move(environment));
  service->chooseBackend(forceSck);
  return service;
}

AudioCaptureService::AudioCaptureService(PrivateTag, std::weak_ptr<AudioCaptureServiceDelegate> delegate,
                                         CaptureEnvironment environment)
    : delegate_(std::move(delegate)), environment_(std::move(environment)) {}

AudioCaptureService::~AudioCaptureService() = default;

void AudioCaptureService::chooseBackend(bool forceSck) {
  const platform::OperatingSystemVersion os = environment_.system.operatingSystemVersion();
  const bool atLeast13 = isVersionAtLeast(os, 13, 0, 0);
  std::string method;
  if (forceSck) {
    if (!atLeast13) throw AudioCaptureError::setupFailed("Unsupported (SCK Forced but OS < 13.0)");
    chosenBackend_ = Backend::screenCaptureKit;
    method = "ScreenCaptureKit (Forced)";
  } else if (isVersionAtLeast(os, 14, 2, 0)) {
    chosenBackend_ = Backend::coreAudio;
    method = "CoreAudio";
  } else if (atLeast13) {
    chosenBackend_ = Backend::screenCaptureKit;
    method = "ScreenCaptureKit (CoreAudio Unavailable, OS >= 13.0)";
  } else {
    throw AudioCaptureError::setupFailed("Unsupported (OS < 13.0)");
  }

  std::weak_ptr<InternalAudioCaptureDelegate> self = weak_from_this();
  ServicePtr backend = chosenBackend_ == Backend::coreAudio ? environment_.backends.makeCoreAudioService(self)
                                                            : environment_.backends.makeScreenCaptureKitService(self);
  stateAccessQueue.sync([&] { platformService = std::move(backend); });

  if (!delegate_.expired()) reportStatus("status", "Using " + method + " backend.");
}

// ---- start / stop / microphone choice ----

AudioCaptureService::StartTicket::StartTicket(StartTicket&& other) noexcept
    : owner_(std::move(other.owner_)), sequence_(other.sequence_), stopsSeen_(other.stopsSeen_) {
  other.owner_.reset();
}

AudioCaptureService::StartTicket::~StartTicket() {
  if (auto owner = owner_.lock()) owner->finishStart(sequence_);
}

AudioCaptureService::StartTicket AudioCaptureService::announceStart() {
  std::uint64_t sequence = 0;
  {
    std::lock_guard<std::mutex> lock(startsMutex_);
    ++startsInFlight_;
    sequence = ++startsAnnounced_;
  }
  const std::uint64_t stops = stateAccessQueue.query([&] { return hostStopCount; });
  return StartTicket(weak_from_this(), sequence, stops);
}

void AudioCaptureService::finishStart(std::uint64_t sequence) {
  ServicePtr released;  // dropped outside the lock
  {
    std::lock_guard<std::mutex> lock(startsMutex_);
    --startsInFlight_;
    released = markSettled(sequence);
  }
  startsFinished_.notify_all();
}

AudioCaptureService::ServicePtr AudioCaptureService::markSettled(std::uint64_t sequence) {
  if (sequence <= startsSettled_) return nullptr;
  if (sequence != startsSettled_ + 1) {
    settledOutOfTurn_.insert(sequence);
    return nullptr;
  }
  startsSettled_ = sequence;
  while (!settledOutOfTurn_.empty() && *settledOutOfTurn_.begin() == startsSettled_ + 1) {
    startsSettled_ = *settledOutOfTurn_.begin();
    settledOutOfTurn_.erase(settledOutOfTurn_.begin());
  }
  if (startInBackend_ == 0 || startInBackend_ > startsSettled_) return nullptr;
  startInBackend_ = 0;
  return std::move(backendBeingStarted_);
}

void AudioCaptureService::awaitTurn(std::uint64_t sequence) {
  ServicePtr released;  // dropped outside the lock
  std::unique_lock<std::mutex> lock(startsMutex_);
  while (startsSettled_ + 1 < sequence) {
    const std::uint64_t ahead = startsSettled_ + 1;
    if (startInBackend_ != ahead) {
      // The start ahead has not reached the backend yet: it says when it does.
      startsFinished_.wait(lock);
      continue;
    }
    // The start ahead is inside the backend's start(); once it has claimed the backend, a
    // start that comes now gets the backend's "already in progress" answer. Until then (a
    // stop still under way may hold it back for a while) the backend tells when its claim
    // changes, and the start ahead when it returns.
    ServicePtr backend = backendBeingStarted_;
    const std::uint64_t claimChangesSeen = claimChanges_;
    lock.unlock();
    const bool claimed = backend->isClaimed();
    backend.reset();
    lock.lock();
    if (claimed && startInBackend_ == ahead) {
      released = markSettled(ahead);
      startsFinished_.notify_all();
    } else {
      startsFinished_.wait(lock, [&] {
        return claimChanges_ != claimChangesSeen || startsSettled_ + 1 != ahead || startInBackend_ != ahead;
      });
    }
  }
}

void AudioCaptureService::start(const CaptureConfig& config) { start(config, announceStart()); }

void AudioCaptureService::start(const CaptureConfig& config, StartTicket ticket) {
  KESTRIX_LOG_FUNCTION("start(config:)");
  // Counted as finished however this returns (the ticket's destructor).
  const StartTicket inFlight = std::move(ticket);
  awaitTurn(inFlight.sequence_);
  auto returned = std::make_shared<std::promise<void>>();
  PromiseGuard guard{returned};
  bool stoppedMeanwhile = false;
  ServicePtr service;
  stateAccessQueue.sync([&] {
    // The host's stop came after this start was announced but before it began: the stop wins,
    // and the start gives up before it reaches the backend (where it might wait, for a
    // permission say, with nothing left to stop it).
    if (inFlight.stopsSeen_ != hostStopCount) {
      stoppedMeanwhile = true;
      return;
    }
    currentConfig = config;
    isAttemptingFallback = false;
    captureRequested = true;
    startInFlight = handleFor(returned);
    service = platformService;
  });
  if (stoppedMeanwhile) return;
  if (!service) {
    LOG_ERROR("Start called but platformService is nil. Initialization likely failed or service stopped.");
    reportError("Cannot start capture: service not available.");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(startsMutex_);
    startInBackend_ = inFlight.sequence_;
    backendBeingStarted_ = service;
  }
  startsFinished_.notify_all();
  try {
    service->start(config);
  } catch (const CaptureStoppedError& stopped) {
    // The host stopped capture while this start was still under way: nothing failed.
    LOG_DEBUG(std::string("Start given up: ") + stopped.what());
  } catch (...) {
    reportError("Failed to start audio capture: " + describe(std::current_exception()));
  }
}

void AudioCaptureService::stop() {
  // From here on a buffer failure no longer starts a fallback and a start announced before
  // now does nothing: the host's stop wins.
  ServicePtr first;
  TaskHandle<void> recoveryAtStop;
  stateAccessQueue.sync([&] {
    ++hostStopCount;
    captureRequested = false;
    first = platformService;
    recoveryAtStop = errorRecoveryTask;
  });
  // What may still start capture after the first stop below: a start in flight, or a
  // recovery task (a fallback starting its new backend).
  bool startsWereInFlight = false;
  {
    std::lock_guard<std::mutex> lock(startsMutex_);
    startsWereInFlight = startsInFlight_ > 0;
  }
  const bool recoveryWasInFlight = recoveryAtStop.valid() && !recoveryAtStop.isDone();
  // At once, so that a start still under way (waiting for a permission, say) gives up.
  if (first) first->stop();
  {
    std::unique_lock<std::mutex> lock(startsMutex_);
    while (!startsFinished_.wait_for(lock, kStopRepeatInterval, [&] { return startsInFlight_ == 0; })) {
      // A start that passed its check just before this stop may have reached the backend only
      // after the backend's stop, and may now wait there with nothing to end it: stop again.
      lock.unlock();
      stopCurrentBackend();
      lock.lock();
    }
  }

  // Wait for every recovery task, including ones registered while we wait; each recovery task
  // first waits for the one before it, so the latest handle stands for them all. A fallback
  // may store and start its new backend after the stop above: that is stopped again too.
  bool recovered = false;
  for (;;) {
    TaskHandle<void> task;
    stateAccessQueue.sync([&] { task = errorRecoveryTask; });
    if (!task.valid() || task.isDone()) break;
    while (!task.waitFor(kStopRepeatInterval)) stopCurrentBackend();
    recovered = true;
  }

  // A start that was running, or a fallback, may have left capture running after the first
  // stop: stop what is there now.
  ServicePtr last;
  stateAccessQueue.sync([&] { last = platformService; });
  if (last && (startsWereInFlight || recoveryWasInFlight || recovered || last != first)) last->stop();
}

void AudioCaptureService::stopCurrentBackend() {
  ServicePtr current;
  stateAccessQueue.sync([&] { current = platformService; });
  if (current) current->stop();
}

void AudioCaptureService::setInputDevice(const std::optional<std::string>& uid) {
  stateAccessQueue.sync([&] {
    if (currentConfig) currentConfig->preferredInputDeviceUID = uid;
    if (platformService) platformService->updatePreferredInputDeviceUID(uid);
  });

  std::optional<std::uint32_t> device;
  if (uid) device = environment_.system.findInputDeviceByUID(*uid);
  if (!device) {
    LOG_INFO("setInputDevice: no resolvable device (uid: " + (uid ? *uid : std::string("nil")) +
             "); leaving default input unchanged.");
    return;
  }
  try {
    environment_.system.setDefaultInputDevice(*device);
  } catch (...) {
    reportStatus("warning", "Failed to switch microphone: " + describe(std::current_exception()));
    return;
  }
  LOG_INFO("setInputDevice: switched default input to user selection (uid: " + *uid + ").");
}

// ---- reports from the backend ----

void AudioCaptureService::internalDidOutputStereo(AudioData audioData) {
  if (auto delegate = delegate_.lock()) delegate->didOutputStereo(std::move(audioData));
}

void AudioCaptureService::internalDidUpdate(const std::string& status, const std::optional<std::string>& message) {
  reportStatus(status, message);
}

void AudioCaptureService::internalDidChangeClaim() {
  {
    std::lock_guard<std::mutex> lock(startsMutex_);
    ++claimChanges_;
  }
  startsFinished_.notify_all();
}

void AudioCaptureService::internalDidEncounterError(const std::string& error) {
  KESTRIX_LOG_FUNCTION("internalDidEncounterError(_:)");
  bool fallBack = false;
  bool wasAttemptingFallback = false;
  ServicePtr backend;  // the old backend (fallback) or the one to stop (error while falling back)
  CaptureConfig config;
  TaskHandle<void> previousTask;
  TaskHandle<void> pendingStart;
  std::shared_ptr<std::promise<void>> done;
  std::uint64_t stopsAtTrigger = 0;

  // One critical section decides, raises the flag, takes the backend and registers the
  // recovery task, so two triggers never make two fallbacks and a stop() that comes in
  // between always finds the task to wait for.
  stateAccessQueue.sync([&] {
    if (!isAttemptingFallback && platformService && environment_.backends.isCoreAudioService(*platformService) &&
        error == coreAudioBufferError && currentConfig && captureRequested) {
      fallBack = true;
      isAttemptingFallback = true;
      config = *currentConfig;
      stopsAtTrigger = hostStopCount;
      pendingStart = startInFlight;
      backend = std::move(platformService);
      platformService.reset();
    } else {
      wasAttemptingFallback = isAttemptingFallback;
      if (!wasAttemptingFallback) return;
      backend = std::move(platformService);
      platformService.reset();
      currentConfig.reset();
      // Nothing to stop: the latest recovery task already stands for everything pending.
      if (!backend) return;
    }
    done = std::make_shared<std::promise<void>>();
    previousTask = errorRecoveryTask;
    errorRecoveryTask = handleFor(done);
  });

  if (fallBack) {
    reportStatus("warning", "CoreAudio failed (" + error + "). Attempting fallback to ScreenCaptureKit...");
    std::weak_ptr<AudioCaptureService> weakSelf = weak_from_this();
    spawnTask([weakSelf, old = std::move(backend), config, previousTask, pendingStart, done, stopsAtTrigger]() mutable {
      PromiseGuard guard{done};
      if (previousTask.valid()) previousTask.await();
      // The trigger may come from the old backend's first I/O cycles while its start() is
      // still running: let that start finish, so that it cannot undo the stop.
      if (pendingStart.valid()) pendingStart.await();
      if (old) old->stop();
      old.reset();
      auto self = weakSelf.lock();
      if (!self) {
        LOG_ERROR("Fallback Task Error: AudioCaptureService instance (self) was nil.");
        return;
      }
      self->runFallback(config, stopsAtTrigger);
    });
    return;
  }

  reportError(error);
  if (wasAttemptingFallback && backend) {
    // An error while falling back (or after a failed fallback) ends capture: stop the backend
    // stored at that moment, after any earlier recovery task has finished with it.
    spawnTask([stopped = std::move(backend), previousTask, done]() mutable {
      PromiseGuard guard{done};
      if (previousTask.valid()) previousTask.await();
      stopped->stop();
      stopped.reset();
    });
  }
}

void AudioCaptureService::runFallback(const CaptureConfig& config, std::uint64_t hostStops) {
  std::string fallbackError;
  if (isVersionAtLeast(environment_.system.operatingSystemVersion(), 13, 0, 0)) {
    reportStatus("status", "Initializing ScreenCaptureKit...");
    ServicePtr replacement = environment_.backends.makeScreenCaptureKitService(weak_from_this());
    stateAccessQueue.sync([&] { platformService = replacement; });
    reportStatus("status", "Starting ScreenCaptureKit...");
    try {
      replacement->start(config);
      reportStatus("status", "Successfully switched to ScreenCaptureKit for audio capture.");
      stateAccessQueue.sync([&] { isAttemptingFallback = false; });
      return;
    } catch (...) {
      fallbackError = describe(std::current_exception());
    }
    // The host's stop reached the new backend while it was starting and made it give up: the
    // switch is done, capture is stopped as the host asked, and the new backend stays for a
    // later start. Nothing failed.
    bool stoppedByHost = false;
    stateAccessQueue.sync([&] {
      stoppedByHost = hostStopCount != hostStops;
      if (stoppedByHost) isAttemptingFallback = false;
    });
    if (stoppedByHost) {
      replacement->stop();
      return;
    }
  } else {
    fallbackError = AudioCaptureError::setupFailed("ScreenCaptureKit is unavailable on this OS version (" +
                                                   environment_.system.operatingSystemVersionText() + ")")
                        .what();
  }

  // Given up: no backend for the rest of the run. The failed backend is stopped rather than
  // dropped (when an error report has already taken it, that report's stop task stops it).
  ServicePtr failed;
  stateAccessQueue.sync([&] {
    failed = std::move(platformService);
    platformService.reset();
    currentConfig.reset();
  });
  if (failed) failed->stop();

  const std::string text = "FATAL::CoreAudio failed, and ScreenCaptureKit fallback failed or unavailable: " +
                           fallbackError + ". Stopping capture.";
  auto reported = std::make_shared<std::promise<void>>();
  std::future<void> written = reported->get_future();
  postToMain([self = shared_from_this(), text, reported] {
    PromiseGuard guard{reported};
    self->reportError(text);
  });
  written.wait_for(kFatalReportWait);
}

// ---- reports to the delegate ----

void AudioCaptureService::reportStatus(const std::string& status, const std::optional<std::string>& message) const {
  if (auto delegate = delegate_.lock()) delegate->didUpdate(status, message);
}

void AudioCaptureService::reportError(const std::string& text) const {
  if (auto delegate = delegate_.lock()) delegate->didEncounterError(text);
}

}  // namespace kestrix
