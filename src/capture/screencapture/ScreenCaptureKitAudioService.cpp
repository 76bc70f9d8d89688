#define KESTRIX_LOG_UNIT "ScreenCaptureKitAudioService"
// State, start, stop, the internal stop and the microphone choice of the ScreenCaptureKit
// backend.
#include "capture/screencapture/ScreenCaptureKitAudioService.h"

#include <future>
#include <utility>

#include "capture/screencapture/ScreenCaptureKitInternal.h"
#include "devices/AudioCaptureError.h"
#include "devices/Helpers.h"
#include "devices/MicrophoneChoice.h"
#include "logging/Logger.h"
#include "platform/Clock.h"
#include "runtime/MainExecutor.h"

namespace kestrix {

using platform::AudioFormat;
using platform::PlatformError;
using screencapture_detail::CaptureAbandoned;
using screencapture_detail::shortestFloat;

ScreenCaptureKitAudioService::ScreenCaptureKitAudioService(std::weak_ptr<InternalAudioCaptureDelegate> delegate)
    : delegate_(std::move(delegate)) {}

ScreenCaptureKitAudioService::~ScreenCaptureKitAudioService() { removeDeviceChangeListener(); }

// ---------------------------------------------------------------------------------------------
// Reports and small helpers

void ScreenCaptureKitAudioService::reportStatus(const std::string& status, const std::string& message) const {
  if (auto d = delegate_.lock()) d->internalDidUpdate(status, message);
}

void ScreenCaptureKitAudioService::reportError(const std::string& text) const {
  if (auto d = delegate_.lock()) d->internalDidEncounterError(text);
}

bool ScreenCaptureKitAudioService::stillCurrent(std::uint64_t token) {
  return processingQueue.query([&] { return isCapturing && captureToken_ == token; });
}

void ScreenCaptureKitAudioService::throwIfAbandoned(std::uint64_t token) {
  if (!stillCurrent(token)) throw CaptureAbandoned();
}

void ScreenCaptureKitAudioService::reportStartStatus(std::uint64_t token, const std::string& status,
                                                     const std::string& message) {
  // The check and the report are one step for a stop: one that overtakes the start after the
  // check waits for the report before it writes its own first line.
  std::lock_guard lock(startReportMutex_);
  throwIfAbandoned(token);
  reportStatus(status, message);
}

void ScreenCaptureKitAudioService::setCapturing(bool capturing) {
  if (isCapturing == capturing) return;
  isCapturing = capturing;
  capturingMirror_.store(capturing);
  if (auto d = delegate_.lock()) d->internalDidChangeClaim();
}

void ScreenCaptureKitAudioService::publishCaptureState() {
  {
    std::lock_guard lock(waitMutex_);
    liveToken_ = isCapturing ? captureToken_ : 0;
  }
  waitChanged_.notify_all();
}

bool ScreenCaptureKitAudioService::sleepUnlessAbandoned(std::uint64_t token, double seconds) {
  std::unique_lock lock(waitMutex_);
  return !platform::waitFor(waitChanged_, lock, seconds, [&] { return liveToken_ != token; });
}

std::optional<PlatformError> ScreenCaptureKitAudioService::awaitCompletion(
    const std::function<void(platform::StreamCompletion)>& operation) {
  auto promise = std::make_shared<std::promise<std::optional<PlatformError>>>();
  auto future = promise->get_future();
  operation([promise](std::optional<PlatformError> error) { promise->set_value(std::move(error)); });
  return future.get();
}

void ScreenCaptureKitAudioService::beginUnsettled() {
  std::lock_guard lock(settleMutex_);
  ++unsettled_;
}

ScreenCaptureKitAudioService::Settling::~Settling() {
  {
    std::lock_guard lock(service.settleMutex_);
    --service.unsettled_;
  }
  service.settled_.notify_all();
}

void ScreenCaptureKitAudioService::awaitSettled() {
  std::unique_lock lock(settleMutex_);
  settled_.wait(lock, [&] { return unsettled_ == 0; });
}

void ScreenCaptureKitAudioService::requestEngineTeardown() {
  const std::weak_ptr<ScreenCaptureKitAudioService> weak = weak_from_this();
  auto task = spawnTask([weak] {
    if (auto self = weak.lock()) runOnMain([&] { self->micEngine.stop(); });
  });
  std::lock_guard lock(teardownMutex_);
  micEngineTeardown = std::move(task);
}

void ScreenCaptureKitAudioService::awaitEngineTeardown() {
  TaskHandle<void> teardown;
  {
    std::lock_guard lock(teardownMutex_);
    teardown = micEngineTeardown;
  }
  if (teardown.valid()) teardown.await();
}

ScreenCaptureKitAudioService::Snapshot ScreenCaptureKitAudioService::snapshot() {
  Snapshot s = processingQueue.query([&] {
    Snapshot out;
    out.isCapturing = isCapturing;
    out.hasConfig = currentConfig.has_value();
    out.hasStream = scStream != nullptr;
    out.micBuffered = micBuffer.size();
    out.systemBuffered = systemBuffer.size();
    out.framesSeen = framesSeen;
    out.systemSilentChunkCount = systemSilentChunkCount;
    out.hasSystemConverter = systemAudioConverter != nullptr;
    out.previousDefaultInputDevice = previousDefaultInputDevice;
    out.overriddenInputDevice = overriddenInputDevice;
    out.hostStops = hostStopCount_;
    return out;
  });
  s.restartInProgress = isHandlingDeviceChange.load();
  {
    std::lock_guard lock(micConverterMutex_);
    s.hasMicConverter = micConverter.converter != nullptr;
  }
  {
    std::lock_guard lock(listenerMutex_);
    s.listenersAdded = isDeviceListenerAdded || isInputDeviceListenerAdded;
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Start, stop, microphone choice

void ScreenCaptureKitAudioService::start(const CaptureConfig& config) { startCapture(config, std::nullopt); }

bool ScreenCaptureKitAudioService::startCapture(const std::optional<CaptureConfig>& hostConfig,
                                                std::optional<std::uint64_t> restartHostStops) {
  // The engine of an earlier capture is stopped before the flag is claimed, so that its last
  // tap buffers cannot reach the new capture's microphone samples.
  awaitEngineTeardown();
  // Test and set the flag in one block, so two starts issued together make one capture. A
  // restart gives up here when the host has stopped since the device change was seen, and
  // takes the settings as they stand now, with any microphone choice made during its delays.
  enum class Claim { claimed, alreadyCapturing, stoppedByHost };
  CaptureConfig config;
  std::uint64_t token = 0;
  const Claim claim = processingQueue.query([&] {
    if (restartHostStops && *restartHostStops != hostStopCount_) return Claim::stoppedByHost;
    if (isCapturing) return Claim::alreadyCapturing;
    config = hostConfig ? *hostConfig : restartConfig_.value_or(CaptureConfig{});
    setCapturing(true);
    currentConfig = config;
    micOnly = config.micOnly.value_or(false);
    token = ++captureToken_;
    publishCaptureState();
    beginUnsettled();
    return Claim::claimed;
  });
  if (claim == Claim::stoppedByHost) throw CaptureAbandoned();
  if (claim == Claim::alreadyCapturing) {
    reportStatus("warning", "ScreenCaptureKit capture already in progress.");
    return false;
  }
  // Until this start returns, whether it runs or gives up, a host stop waits for it.
  const Settling settling{*this};
  awaitEngineTeardown();

  reportStartStatus(token, "status", "Initializing ScreenCaptureKit audio capture...");

  micGate.belowCount = 0;
  micGate.noiseFloorEMA = 0;
  micGate.frameCount = 0;

  const double sampleRate = static_cast<double>(config.sampleRate);
  const bool onlyMic = config.micOnly.value_or(false);
  processingQueue.sync([&] { targetSampleRate = sampleRate; });
  if (config.micGateThresholdLinear) {
    micGate.thresholdLinear = static_cast<float>(*config.micGateThresholdLinear);
    LOG_DEBUG("Mic gate threshold overridden by config: " + shortestFloat(micGate.thresholdLinear));
  }
  if (config.micGateHangoverFrames) {
    micGate.hangoverFrames = static_cast<std::int64_t>(*config.micGateHangoverFrames);
    LOG_DEBUG("Mic gate hangover frames overridden by config: " + std::to_string(micGate.hangoverFrames));
  }

  std::optional<AudioFormat> mono;
  try {
    // A stop while the user has not answered yet ends the wait.
    ensureMicrophonePermission([this, token] { return !stillCurrent(token); });
    reportStartStatus(token, "status", "Microphone permission granted.");
    mono = AudioFormat::make(platform::AudioCommonFormat::pcmFormatInt16, sampleRate, 1, false);
    if (!mono) throw TextError("Failed to create target mono audio format.");
    auto stereo = AudioFormat::make(platform::AudioCommonFormat::pcmFormatInt16, sampleRate, 2, true);
    if (!stereo) throw TextError("Failed to create target stereo audio format.");
    processingQueue.sync([&] {
      monoTargetFormat = mono;
      stereoOutputFormat = stereo;
    });
  } catch (...) {
    const bool current = processingQueue.query([&] {
      if (captureToken_ != token) return false;
      setCapturing(false);
      publishCaptureState();
      return true;
    });
    // A start the host stopped meanwhile has nothing to report, whatever ended it.
    if (!current) screencapture_detail::rethrowAsAbandoned();
    throw;
  }

  // Each step below comes after a check that no stop has overtaken this start; one that has
  // makes the start give up and undo what it set up.
  std::shared_ptr<platform::Stream> stream;
  bool streamStarted = false;
  try {
    throwIfAbandoned(token);
    if (onlyMic) {
      setupMicCapture(*mono, token);
      startMicEngine(token);
      reportStartStatus(token, "status", "Mic engine started (mic only, no ScreenCaptureKit stream).");
    } else {
      const platform::Display display = getMainDisplayWithPermissionHandling(std::nullopt, token);
      throwIfAbandoned(token);
      setupMicCapture(*mono, token);
      throwIfAbandoned(token);
      stream = setupScreenCaptureStream(display, *mono, sampleRate);
      reportStartStatus(token, "status", "ScreenCaptureKit stream configured for audio output (macOS 13+).");
      startMicEngine(token);
      if (stream) {
        auto error = awaitCompletion([&](platform::StreamCompletion done) { stream->startCapture(std::move(done)); });
        if (error) throw PlatformErrorException(*error);
        streamStarted = true;
      }
      reportStartStatus(token, "status", "ScreenCaptureKit stream and Mic engine started.");
    }
  } catch (const CaptureStoppedError&) {
    abandonStart(stream, streamStarted);
    throw;
  } catch (const std::exception& e) {
    // Whether this start still owns the capture is decided in the same block that ends it, so
    // a stop either comes first (and the start gives up quietly) or finds nothing to stop.
    const bool current = processingQueue.query([&] {
      if (captureToken_ != token) return false;
      setCapturing(false);
      stopCaptureInternal(false);
      return true;
    });
    if (!current) {
      LOG_DEBUG(std::string("Start stopped by the host ended with: ") + e.what());
      abandonStart(stream, streamStarted);
      throw CaptureAbandoned();
    }
    reportError(std::string("Failed to start ScreenCaptureKit capture: ") + e.what());
    throw;
  }

  // Running: unless a stop came meanwhile, the stream becomes the one a stop or a restart
  // stops, and the device listeners go in (on the queue, so that a stop either sees both or
  // comes after this block and removes them).
  const bool running = processingQueue.query([&] {
    if (!isCapturing || captureToken_ != token) return false;
    scStreamRunning_ = streamStarted;
    addDeviceChangeListener();
    return true;
  });
  if (!running) {
    abandonStart(stream, streamStarted);
    throw CaptureAbandoned();
  }
  LOG_DEBUG("Added CoreAudio device listener.");
  return true;
}

void ScreenCaptureKitAudioService::startMicEngine(std::uint64_t token) {
  // A start that a stop overtook gives up on its own thread, with an error of its own: none
  // made on the main thread is handed over (and let go of) across threads for it.
  const bool wanted = runOnMain([&] {
    if (!stillCurrent(token)) return false;
    micEngine.start();
    return true;
  });
  if (!wanted) throw CaptureAbandoned();
}

void ScreenCaptureKitAudioService::abandonStart(const std::shared_ptr<platform::Stream>& stream, bool streamStarted) {
  if (stream && streamStarted) {
    awaitCompletion([&](platform::StreamCompletion done) { stream->stopCapture(std::move(done)); });
  }
  processingQueue.sync([&] {
    if (stream && scStream == stream) scStream.reset();
    if (isCapturing) return;  // another capture owns the engine and devices now
    requestEngineTeardown();
    {
      std::lock_guard lock(micConverterMutex_);
      micConverter.converter.reset();
    }
    // The stop already put the input device back; a set-up that ran after it changed it again.
    restoreSavedInputDevice();
    overriddenInputDevice.reset();
    overriddenMirror_.store(0);
  });
  awaitEngineTeardown();
}

std::shared_ptr<platform::Stream> ScreenCaptureKitAudioService::takeStreamToStop() {
  if (!scStreamRunning_) return nullptr;
  scStreamRunning_ = false;
  return scStream;
}

void ScreenCaptureKitAudioService::restoreSavedInputDevice() {
  restoreSavedDefaultInputDevice(previousDefaultInputDevice, selectedInputDevice_);
  previousDefaultInputDevice.reset();
  selectedInputDevice_.reset();
}

void ScreenCaptureKitAudioService::stop() {
  struct Begun {
    bool capturing = false;
    std::shared_ptr<platform::Stream> stream;
  };
  const Begun begun = processingQueue.query([&] {
    ++hostStopCount_;
    if (!isCapturing) {
      // Capture had already ended (a failed restart, a failed start) or a restart is between
      // its attempts: the user's device still goes back, silently, unless the user or the
      // host has chosen another one since.
      restoreSavedInputDevice();
      return Begun{};
    }
    ++hostStopsInFlight_;
    // From here on a start still under way no longer owns the capture: it wakes from any
    // wait, gives up and stops whatever stream it started itself. The stream already running
    // is this stop's; none when a restart is already stopping it, or when the start that made
    // it has not marked it running yet (that start then stops it).
    ++captureToken_;
    publishCaptureState();
    return Begun{true, takeStreamToStop()};
  });
  if (!begun.capturing) {
    awaitSettled();
    return;
  }

  // A start this stop overtook may be writing a report it checked before; it comes first.
  { std::lock_guard wait(startReportMutex_); }
  reportStatus("status", "Stopping ScreenCaptureKit capture...");
  if (const auto& stream = begun.stream) {
    auto error = awaitCompletion([&](platform::StreamCompletion done) { stream->stopCapture(std::move(done)); });
    if (error) reportStatus("warning", "Failed to stop ScreenCaptureKit stream: " + error->localizedDescription);
  }
  processingQueue.query([&] {
    stopCaptureInternal(true);
    --hostStopsInFlight_;
  });
  // A start this stop overtook, or a restart stopping its stream, finishes undoing what it
  // started before the stop is done.
  awaitSettled();
  awaitEngineTeardown();
  reportStatus("status", "ScreenCaptureKit capture stopped.");
}

void ScreenCaptureKitAudioService::stopCaptureInternal(bool restoreInputDevice) {
  removeDeviceChangeListener();
  setCapturing(false);
  ++captureToken_;
  publishCaptureState();
  currentConfig.reset();
  requestEngineTeardown();
  scStream.reset();
  scStreamRunning_ = false;
  micBuffer.clear();
  systemBuffer.clear();
  heal.clear();
  systemSilentChunkCount = 0;
  framesSeen = 0;
  {
    std::lock_guard lock(micConverterMutex_);
    micConverter.converter.reset();
  }
  systemAudioConverter.reset();
  if (restoreInputDevice) restoreSavedInputDevice();
  overriddenInputDevice.reset();
  overriddenMirror_.store(0);
}

void ScreenCaptureKitAudioService::updatePreferredInputDeviceUID(const std::optional<std::string>& uid) {
  const std::weak_ptr<ScreenCaptureKitAudioService> weak = weak_from_this();
  processingQueue.async([weak, uid] {
    auto self = weak.lock();
    if (!self) return;
    if (self->currentConfig) self->currentConfig->preferredInputDeviceUID = uid;
    if (self->restartConfig_) self->restartConfig_->preferredInputDeviceUID = uid;
  });
}

}  // namespace kestrix
