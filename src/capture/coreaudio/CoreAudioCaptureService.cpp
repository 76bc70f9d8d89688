#include "capture/coreaudio/CoreAudioCaptureService.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "devices/AudioCaptureError.h"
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

// The code and domain under which an error that is not an AudioCaptureError is shown.
constexpr std::int64_t kOtherErrorCode = 1;
constexpr const char* kOtherErrorDomain = "kestrix.TextError";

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

void CoreAudioCaptureService::start(const CaptureConfig& config) {
  std::lock_guard lock(operationMutex);
  startLocked(config);
}

void CoreAudioCaptureService::startLocked(const CaptureConfig& config) {
  if (isCapturing.load()) {
    report("warning", "CoreAudio capture already in progress.");
    return;
  }
  removeDeviceChangeListener();
  if (micEngineTeardown) micEngineTeardown->await();

  currentConfig = config;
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
    report("debug", "Mic gate hangover frames overridden by config: " + std::to_string(*config.micGateHangoverFrames));
  }

  ensureMicrophonePermission();
  report("status", "Microphone permission granted.");

  const double rate = targetSampleRate.load();
  monoTargetFormat = platform::AudioFormat::make(platform::AudioCommonFormat::pcmFormatInt16, rate, 1, false);
  if (!monoTargetFormat) throw TextError("Failed to create target mono audio format.");
  stereoOutputFormat = platform::AudioFormat::make(platform::AudioCommonFormat::pcmFormatInt16, rate, 2, true);
  if (!stereoOutputFormat) throw TextError("Failed to create target stereo audio format.");

  // The queue's own copies for this run, queued ahead of any buffer of the run.
  processingQueue.async([weak = weak_from_this(), format = *monoTargetFormat, rate, mic = micOnly.load()] {
    if (auto self = weak.lock()) {
      self->queueState.monoTargetFormat = format;
      self->queueState.targetSampleRate = rate;
      self->queueState.micOnly = mic;
    }
  });

  captureEpoch.fetch_add(1);
  isCapturing.store(true);

  try {
    if (micOnly.load()) {
      setupMicCapture(*monoTargetFormat);
      report("debug", "Starting mic engine...");
      runOnMain([engine = micEngine] { engine->start(); });
      report("status", "CoreAudio mic engine started (mic only, no system tap).");
      addDeviceChangeListener();
      report("debug", "Device listener added.");
      return;
    }
    setupSystemAudioTapAndReadFormat();
    if (systemAggregateDeviceID == 0 || !systemTapFormat) {
      throw TextError("Failed to setup system tap or read its format.");
    }
    setupMicCapture(*monoTargetFormat);
    setupSystemCaptureIO(*systemTapFormat, *monoTargetFormat);
    report("debug", "Starting mic engine...");
    runOnMain([engine = micEngine] { engine->start(); });
    startSystemIO();
    report("status", "CoreAudio mic engine and system IO started.");
    addDeviceChangeListener();
    report("debug", "Device listener added.");
  } catch (const AudioCaptureError& error) {
    reportError(std::string("CoreAudio start failed (AudioCaptureError): ") + error.what());
    stopCaptureInternal(false);
    isCapturing.store(false);
    throw;
  } catch (const std::exception& error) {
    const std::string description = error.what();
    reportError("CoreAudio start failed (Other Error, code=" + std::to_string(kOtherErrorCode) +
                ", domain=" + kOtherErrorDomain + "): " + description);
    stopCaptureInternal(false);
    isCapturing.store(false);
    throw AudioCaptureError::setupFailed("CoreAudio start failed: " + description);
  }
}

void CoreAudioCaptureService::stop() {
  // Counted before the lock: a restart waiting between its attempts sees it and gives up.
  hostStopCount.fetch_add(1);
  std::optional<TaskHandle<void>> teardown;
  {
    std::lock_guard lock(operationMutex);
    if (!isCapturing.load()) {
      // Capture already ended without the host (a restart that gave up, a failed start): the
      // user's previous default input is still put back, without any report.
      if (previousDefaultInputDevice) {
        restoreDefaultInputDevice(previousDefaultInputDevice);
        previousDefaultInputDevice.reset();
      }
      return;
    }
    report("status", "Stopping CoreAudio capture...");
    stopCaptureInternal(true);
    teardown = micEngineTeardown;
  }
  if (teardown) teardown->await();
  // A block of the stopped run may be on the processing queue right now, past its run check;
  // letting the queue come round once keeps its reports ahead of the final status line.
  processingQueue.sync([] {});
  report("status", "CoreAudio capture stopped.");
}

void CoreAudioCaptureService::updatePreferredInputDeviceUID(const std::optional<std::string>& uid) {
  processingQueue.async([weak = weak_from_this(), uid] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->operationMutex);
    if (self->currentConfig) self->currentConfig->preferredInputDeviceUID = uid;
  });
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
      self->queueState.systemSilentChunkCount = 0;
      self->queueState.systemAudioConverter.reset();
      self->micConverter.converter.reset();
    }
  });
  systemTapFormat.reset();
  if (restoreInputDevice) {
    restoreDefaultInputDevice(previousDefaultInputDevice);
    previousDefaultInputDevice.reset();
  }
  overriddenInputDevice.store(0);
  isCapturing.store(false);
}

}  // namespace kestrix
