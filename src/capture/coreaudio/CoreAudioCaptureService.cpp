#include "capture/coreaudio/CoreAudioCaptureService.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "devices/AudioCaptureError.h"
#include "devices/ErrorDomain.h"
#include "platform/ProcessTap.h"
#include "devices/Helpers.h"
#include "devices/MicrophoneChoice.h"
#include "logging/Logger.h"
#include "runtime/MainExecutor.h"

namespace kestrix {

namespace {

// The shortest decimal text that reads back as the same float ("0.02", "1", "0.015").
std::string shortestFloat(float value) {
  char text[64];
  for (int precision = 1; precision <= 9; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) return text;
  }
  return text;
}

}  // namespace

CoreAudioCaptureService::CoreAudioCaptureService(std::weak_ptr<InternalAudioCaptureDelegate> delegateRef)
    : delegate(std::move(delegateRef)) {}

CoreAudioCaptureService::~CoreAudioCaptureService() {
  const platform::AudioObjectPropertyAddress output{platform::kAudioHardwarePropertyDefaultOutputDevice,
                                                    platform::kAudioObjectPropertyScopeGlobal,
                                                    platform::kAudioObjectPropertyElementMain};
  const platform::AudioObjectPropertyAddress input{platform::kAudioHardwarePropertyDefaultInputDevice,
                                                   platform::kAudioObjectPropertyScopeGlobal,
                                                   platform::kAudioObjectPropertyElementMain};
  if (isDeviceListenerAdded && deviceChangeListener) {
    platform::AudioObjectRemovePropertyListenerBlock(platform::kAudioObjectSystemObject, &output, deviceChangeListener);
  }
  if (isInputDeviceListenerAdded && inputDeviceChangeListener) {
    platform::AudioObjectRemovePropertyListenerBlock(platform::kAudioObjectSystemObject, &input,
                                                     inputDeviceChangeListener);
  }
  removeSystemFormatListeners();
  if (systemDeviceIOProcID && systemAggregateDeviceID != 0) {
    platform::AudioDeviceStop(systemAggregateDeviceID, *systemDeviceIOProcID);
    platform::AudioDeviceDestroyIOProcID(systemAggregateDeviceID, *systemDeviceIOProcID);
  }
  if (systemAggregateDeviceID != 0) platform::AudioHardwareDestroyAggregateDevice(systemAggregateDeviceID);
  if (systemAudioTapID != 0) platform::AudioHardwareDestroyProcessTap(systemAudioTapID);
}

void CoreAudioCaptureService::report(const std::string& status, const std::string& message) const {
  if (auto d = delegate.lock()) d->internalDidUpdate(status, message);
}

void CoreAudioCaptureService::reportError(const std::string& error) const {
  if (auto d = delegate.lock()) d->internalDidEncounterError(error);
}

bool CoreAudioCaptureService::movePhaseLocked(Phase next) {
  const bool wasClaimed = claimedLocked();
  phase = next;
  return claimedLocked() != wasClaimed;
}

void CoreAudioCaptureService::tellClaimChanged() const {
  if (auto d = delegate.lock()) d->internalDidChangeClaim();
}

void CoreAudioCaptureService::start(const CaptureConfig& config) { startCapture(config, std::nullopt); }

void CoreAudioCaptureService::startCapture(const std::optional<CaptureConfig>& config,
                                           std::optional<std::uint64_t> stopsAtTrigger) {
  CaptureConfig settings;
  std::uint64_t stops = 0;
  bool claimChanged = false;
  {
    std::unique_lock lock(stateMutex);
    // A stop that has begun, and a teardown under way, come first: neither waits for anything
    // but the platform, and a start sent after a stop must run after it.
    phaseChanged.wait(lock, [&] { return pendingStops == 0 && phase != Phase::stopping; });
    if (stopsAtTrigger) giveUpIfStopped(*stopsAtTrigger);
    if (phase != Phase::idle) {
      lock.unlock();
      report("warning", "CoreAudio capture already in progress.");
      return;
    }
    if (config) currentConfig = *config;
    settings = currentConfig.value_or(CaptureConfig{});
    stops = stopsAtTrigger.value_or(hostStopCount.load());
    claimChanged = movePhaseLocked(Phase::starting);
  }
  if (claimChanged) tellClaimChanged();
  runStartSequence(settings, stops);
}

void CoreAudioCaptureService::giveUpIfStopped(std::uint64_t stops) const {
  if (stoppedSince(stops)) throw CaptureStoppedError(kStoppedWhileStarting);
}

void CoreAudioCaptureService::awaitMicEngineTeardown() const {
  if (micEngineTeardown) micEngineTeardown->await();
}

void CoreAudioCaptureService::finishOwnership(Phase next) {
  bool claimChanged = false;
  {
    std::lock_guard lock(stateMutex);
    claimChanged = movePhaseLocked(next);
  }
  phaseChanged.notify_all();
  if (claimChanged) tellClaimChanged();
}

void CoreAudioCaptureService::runStartSequence(const CaptureConfig& config, std::uint64_t stops) {
  try {
    removeDeviceChangeListener();
    awaitMicEngineTeardown();

    micOnly.store(config.micOnly.value_or(false));
    shouldCheckHFP.store(true);

    micGate.belowCount = 0;
    micGate.noiseFloorEMA = 0.0F;
    micGate.frameCount = 0;

    report("status", "Initializing CoreAudio capture...");
    targetSampleRate.store(static_cast<double>(config.sampleRate));

    if (config.micGateThresholdLinear) {
      micGate.thresholdLinear = *config.micGateThresholdLinear;
      report("debug", "Mic gate threshold overridden by config: " + shortestFloat(*config.micGateThresholdLinear));
    }
    if (config.micGateHangoverFrames) {
      micGate.hangoverFrames = *config.micGateHangoverFrames;
      report("debug",
             "Mic gate hangover frames overridden by config: " + std::to_string(*config.micGateHangoverFrames));
    }

    // The wait for the user's answer ends early when the host stops.
    ensureMicrophonePermission([this, stops] { return stoppedSince(stops); });
    report("status", "Microphone permission granted.");

    const double rate = targetSampleRate.load();
    monoTargetFormat = platform::AudioFormat::make(platform::AudioCommonFormat::pcmFormatInt16, rate, 1, false);
    if (!monoTargetFormat) throw TextError("Failed to create target mono audio format.");
    stereoOutputFormat = platform::AudioFormat::make(platform::AudioCommonFormat::pcmFormatInt16, rate, 2, true);
    if (!stereoOutputFormat) throw TextError("Failed to create target stereo audio format.");
  } catch (const CaptureStoppedError&) {
    abandonStart();
    throw;
  } catch (...) {
    // Nothing was built yet: nothing to undo.
    finishOwnership(Phase::idle);
    throw;
  }

  // The queue's own copies for this run, queued ahead of any buffer of the run.
  processingQueue.async([weak = weak_from_this(), format = *monoTargetFormat, rate = targetSampleRate.load(),
                         mic = micOnly.load()] {
    if (auto self = weak.lock()) {
      self->queueState.monoTargetFormat = format;
      self->queueState.targetSampleRate = rate;
      self->queueState.micOnly = mic;
    }
  });

  captureEpoch.fetch_add(1);
  isCapturing.store(true);

  try {
    buildCapture(stops);
  } catch (const CaptureStoppedError&) {
    abandonStart();
    throw;
  } catch (const AudioCaptureError& error) {
    reportError(std::string("CoreAudio start failed (AudioCaptureError): ") + error.what());
    stopCaptureInternal(false);
    isCapturing.store(false);
    awaitMicEngineTeardown();
    finishOwnership(Phase::idle);
    throw;
  } catch (const std::exception& error) {
    const std::string description = error.what();
    const ErrorDomainAndCode identity = errorDomainAndCode(error);
    reportError("CoreAudio start failed (Other Error, code=" + std::to_string(identity.code) +
                ", domain=" + identity.domain + "): " + description);
    stopCaptureInternal(false);
    isCapturing.store(false);
    awaitMicEngineTeardown();
    finishOwnership(Phase::idle);
    throw AudioCaptureError::setupFailed("CoreAudio start failed: " + description);
  }
  // Built: a stop that came during the last step now stops the running capture as usual.
  finishOwnership(Phase::running);
}

void CoreAudioCaptureService::buildCapture(std::uint64_t stops) {
  giveUpIfStopped(stops);
  if (micOnly.load()) {
    setupMicCapture(*monoTargetFormat);
    giveUpIfStopped(stops);
    report("debug", "Starting mic engine...");
    runOnMain([engine = micEngine] { engine->start(); });
    giveUpIfStopped(stops);
    report("status", "CoreAudio mic engine started (mic only, no system tap).");
    addDeviceChangeListener();
    report("debug", "Device listener added.");
    return;
  }
  setupSystemAudioTapAndReadFormat();
  if (systemAggregateDeviceID == 0 || !systemTapFormat) {
    throw TextError("Failed to setup system tap or read its format.");
  }
  giveUpIfStopped(stops);
  setupMicCapture(*monoTargetFormat);
  giveUpIfStopped(stops);
  setupSystemCaptureIO(*systemTapFormat, *monoTargetFormat);
  giveUpIfStopped(stops);
  report("debug", "Starting mic engine...");
  runOnMain([engine = micEngine] { engine->start(); });
  giveUpIfStopped(stops);
  startSystemIO();
  report("status", "CoreAudio mic engine and system IO started.");
  addDeviceChangeListener();
  report("debug", "Device listener added.");
}

void CoreAudioCaptureService::abandonStart() {
  // The host stopped capture: whatever this start built goes, and so does the input device
  // switch it or an earlier run made.
  stopCaptureInternal(true);
  awaitMicEngineTeardown();
  finishOwnership(Phase::idle);
}

void CoreAudioCaptureService::stop() {
  bool capturing = false;
  bool claimChanged = false;
  {
    std::unique_lock lock(stateMutex);
    // Counted before anything is awaited: a start or restart still running gives up at its
    // next check, and the wait below then ends.
    hostStopCount.fetch_add(1);
    ++pendingStops;
    phaseChanged.wait(lock, [&] { return phase == Phase::idle || phase == Phase::running; });
    capturing = phase == Phase::running;
    claimChanged = movePhaseLocked(Phase::stopping);
  }
  if (claimChanged) tellClaimChanged();
  if (!capturing) {
    // Capture already ended without the host (a restart that gave up, a failed start): the
    // user's previous default input is still put back, without any report.
    restoreSavedInputDevice();
  } else {
    report("status", "Stopping CoreAudio capture...");
    stopCaptureInternal(true);
    awaitMicEngineTeardown();
    // A block of the stopped run may be on the processing queue right now, past its run check;
    // letting the queue come round once keeps its reports ahead of the final status line.
    processingQueue.sync([] {});
    // Still the owner: a start waiting for this stop reports only after this line.
    report("status", "CoreAudio capture stopped.");
  }
  {
    std::lock_guard lock(stateMutex);
    --pendingStops;
    phase = Phase::idle;
  }
  phaseChanged.notify_all();
}

void CoreAudioCaptureService::updatePreferredInputDeviceUID(const std::optional<std::string>& uid) {
  processingQueue.async([weak = weak_from_this(), uid] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->stateMutex);
    if (self->currentConfig) self->currentConfig->preferredInputDeviceUID = uid;
  });
}

void CoreAudioCaptureService::restoreSavedInputDevice() {
  restoreSavedDefaultInputDevice(previousDefaultInputDevice, selectedInputDevice);
  previousDefaultInputDevice.reset();
  selectedInputDevice.reset();
}

void CoreAudioCaptureService::stopCaptureInternal(bool restoreInputDevice) {
  removeDeviceChangeListener();
  shouldCheckHFP.store(true);
  // The engine's stop belongs to the main thread; it is awaited by the next start, the stop
  // and the restart.
  micEngineTeardown = spawnTask([engine = micEngine] { runOnMain([engine] { engine->stop(); }); });
  stopSystemIO();
  destroySystemAudioTap();
  // Work of this run still queued is dropped from here on.
  captureEpoch.fetch_add(1);
  processingQueue.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->queueState.micBuffer.clear();
      self->queueState.systemBuffer.clear();
      self->queueState.heal.clear();
      self->queueState.systemSilentChunkCount = 0;
      self->queueState.systemAudioConverter.reset();
      self->micConverter.converter.reset();
    }
  });
  systemTapFormat.reset();
  if (restoreInputDevice) restoreSavedInputDevice();
  overriddenInputDevice.store(0);
  isCapturing.store(false);
}

}  // namespace kestrix
