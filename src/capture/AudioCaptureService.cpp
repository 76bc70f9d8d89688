#include "capture/AudioCaptureService.h"

#include <exception>
#include <utility>

#include "devices/AudioCaptureError.h"
#include "logging/Logger.h"
#include "runtime/MainExecutor.h"

namespace kestrix {

namespace {

// Fulfils a recovery task's promise however the task's body ends.
struct PromiseGuard {
  std::shared_ptr<std::promise<void>> promise;
  ~PromiseGuard() { promise->set_value(); }
};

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

void AudioCaptureService::start(const CaptureConfig& config) {
  std::lock_guard<std::mutex> operation(operationMutex_);
  ServicePtr service;
  stateAccessQueue.sync([&] {
    currentConfig = config;
    isAttemptingFallback = false;
    captureRequested = true;
    service = platformService;
  });
  if (!service) {
    LOG_ERROR("Start called but platformService is nil. Initialization likely failed or service stopped.");
    reportError("Cannot start capture: service not available.");
    return;
  }
  try {
    service->start(config);
  } catch (...) {
    reportError("Failed to start audio capture: " + describe(std::current_exception()));
  }
}

void AudioCaptureService::stop() {
  std::lock_guard<std::mutex> operation(operationMutex_);
  // From here on a buffer failure no longer starts a fallback: the host's stop wins.
  stateAccessQueue.sync([&] { captureRequested = false; });

  // Wait for every recovery task, including ones that replace the handle while we wait; each
  // recovery task first waits for the one before it, so the latest handle covers them all.
  for (;;) {
    TaskHandle<void> task;
    std::uint64_t generation = 0;
    stateAccessQueue.sync([&] {
      task = errorRecoveryTask;
      generation = errorRecoveryGeneration;
    });
    if (!task.valid()) break;
    task.await();
    bool replaced = false;
    stateAccessQueue.sync([&] { replaced = errorRecoveryGeneration != generation; });
    if (!replaced) break;
  }

  ServicePtr service;
  stateAccessQueue.sync([&] { service = platformService; });
  if (service) service->stop();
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

void AudioCaptureService::internalDidEncounterError(const std::string& error) {
  bool fallBack = false;
  bool wasAttemptingFallback = false;
  ServicePtr backend;  // the old backend (fallback) or the one to stop (error while falling back)
  CaptureConfig config;
  TaskHandle<void> previousTask;
  std::shared_ptr<std::promise<void>> done;

  // One critical section decides, raises the flag, takes the backend and registers the
  // recovery task, so two triggers never make two fallbacks and a stop() that comes in
  // between always finds the task to wait for.
  stateAccessQueue.sync([&] {
    if (!isAttemptingFallback && platformService && environment_.backends.isCoreAudioService(*platformService) &&
        error == coreAudioBufferError && currentConfig && captureRequested) {
      fallBack = true;
      isAttemptingFallback = true;
      config = *currentConfig;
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
    ++errorRecoveryGeneration;
  });

  if (fallBack) {
    reportStatus("warning", "CoreAudio failed (" + error + "). Attempting fallback to ScreenCaptureKit...");
    std::weak_ptr<AudioCaptureService> weakSelf = weak_from_this();
    spawnTask([weakSelf, old = std::move(backend), config, previousTask, done]() mutable {
      PromiseGuard guard{done};
      if (previousTask.valid()) previousTask.await();
      if (old) old->stop();
      old.reset();
      auto self = weakSelf.lock();
      if (!self) {
        LOG_ERROR("Fallback Task Error: AudioCaptureService instance (self) was nil.");
        return;
      }
      self->runFallback(config);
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

void AudioCaptureService::runFallback(const CaptureConfig& config) {
  bool success = false;
  std::optional<std::string> fallbackError;

  if (isVersionAtLeast(environment_.system.operatingSystemVersion(), 13, 0, 0)) {
    reportStatus("status", "Initializing ScreenCaptureKit...");
    ServicePtr replacement = environment_.backends.makeScreenCaptureKitService(weak_from_this());
    // Nothing else stores a backend while the flag is raised; should one be there, it is
    // stopped rather than dropped while running.
    if (ServicePtr displaced = exchangePlatformService(replacement)) displaced->stop();
    reportStatus("status", "Starting ScreenCaptureKit...");
    try {
      replacement->start(config);
      success = true;
      reportStatus("status", "Successfully switched to ScreenCaptureKit for audio capture.");
    } catch (...) {
      fallbackError = describe(std::current_exception());
      if (ServicePtr failed = exchangePlatformService(nullptr)) failed->stop();
    }
  } else {
    fallbackError = AudioCaptureError::setupFailed("ScreenCaptureKit is unavailable on this OS version (" +
                                                   environment_.system.operatingSystemVersionText() + ")")
                        .what();
  }

  ServicePtr leftover;
  stateAccessQueue.sync([&] {
    if (success) {
      isAttemptingFallback = false;
    } else {
      leftover = std::move(platformService);
      platformService.reset();
      currentConfig.reset();
    }
  });
  if (leftover) leftover->stop();
  if (success) return;

  std::string text = "FATAL::CoreAudio failed, and ScreenCaptureKit fallback failed or unavailable: " +
                     fallbackError.value_or("Unknown error") + ". Stopping capture.";
  postToMain([self = shared_from_this(), text = std::move(text)] { self->reportError(text); });
}

AudioCaptureService::ServicePtr AudioCaptureService::exchangePlatformService(ServicePtr service) {
  ServicePtr previous;
  stateAccessQueue.sync([&] {
    previous = std::move(platformService);
    platformService = std::move(service);
  });
  return previous;
}

TaskHandle<void> AudioCaptureService::handleFor(const std::shared_ptr<std::promise<void>>& promise) {
  return TaskHandle<void>(promise->get_future().share());
}

// ---- reports to the delegate ----

void AudioCaptureService::reportStatus(const std::string& status, const std::optional<std::string>& message) const {
  if (auto delegate = delegate_.lock()) delegate->didUpdate(status, message);
}

void AudioCaptureService::reportError(const std::string& text) const {
  if (auto delegate = delegate_.lock()) delegate->didEncounterError(text);
}

}  // namespace kestrix
