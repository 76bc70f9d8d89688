#define KESTRIX_LOG_UNIT "ScreenCaptureKitAudioService"
#include "capture/screencapture/ScreenCaptureKitAudioService.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

#include "devices/AudioCaptureError.h"
#include "devices/CoreAudioUtils.h"
#include "devices/Helpers.h"
#include "devices/MicrophoneChoice.h"
#include "capture/DecimalText.h"
#include "capture/DefaultDeviceListeners.h"
#include "logging/Logger.h"
#include "platform/Clock.h"
#include "platform/ProcessInfo.h"
#include "platform/SampleBuffer.h"
#include "runtime/MainExecutor.h"

namespace kestrix {

using platform::AudioFormat;
using platform::PcmBuffer;
using platform::PlatformError;

namespace {

// A start that a stop overtook: it gives up quietly.
class CaptureAbandoned : public TextError {
 public:
  CaptureAbandoned() : TextError("Capture stopped while starting.") {}
};

constexpr std::uint32_t kMicTapBufferSize = 2046;  // frames per microphone tap buffer
constexpr double kPermissionPollInterval = 1.0;
constexpr double kPermissionTimeout = 60.0;
constexpr std::int64_t kRestartDelaysNs[] = {300000000, 700000000, 1200000000};
constexpr int kRestartAttempts = static_cast<int>(std::size(kRestartDelaysNs));

const platform::AudioObjectPropertyAddress kOutputAddress{platform::kAudioHardwarePropertyDefaultOutputDevice,
                                                          platform::kAudioObjectPropertyScopeGlobal,
                                                          platform::kAudioObjectPropertyElementMain};
const platform::AudioObjectPropertyAddress kInputAddress{platform::kAudioHardwarePropertyDefaultInputDevice,
                                                         platform::kAudioObjectPropertyScopeGlobal,
                                                         platform::kAudioObjectPropertyElementMain};

// The shortest decimal that reads back as the same 32-bit float, with ".0" for whole values.
std::string shortestFloat(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[64];
  for (int precision = 1; precision <= 9; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) break;
  }
  std::string out(text);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string displayIds(const platform::ShareableContent& content) {
  std::string out;
  for (const auto& d : content.displays) {
    if (!out.empty()) out += ", ";
    out += std::to_string(d.displayID);
  }
  return out;
}

std::optional<platform::Display> findDisplay(const platform::ShareableContent& content, platform::DisplayID id) {
  for (const auto& d : content.displays) {
    if (d.displayID == id) return d;
  }
  return std::nullopt;
}

PlatformError displayNotFound() { return PlatformError{"ScreenCapture", 2, "Display not found"}; }

bool isUserDeclined(const PlatformError& error) {
  return error.domain == platform::kSCStreamErrorDomain && error.code == platform::kSCStreamErrorUserDeclined;
}

}  // namespace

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

ScreenCaptureKitAudioService::ContentResult ScreenCaptureKitAudioService::awaitShareableContent() {
  auto promise = std::make_shared<std::promise<ContentResult>>();
  auto future = promise->get_future();
  platform::getShareableContent(
      [promise](std::optional<platform::ShareableContent> content, std::optional<PlatformError> error) {
        promise->set_value(ContentResult{std::move(content), std::move(error)});
      });
  return future.get();
}

std::optional<PlatformError> ScreenCaptureKitAudioService::awaitCompletion(
    const std::function<void(platform::StreamCompletion)>& operation) {
  auto promise = std::make_shared<std::promise<std::optional<PlatformError>>>();
  auto future = promise->get_future();
  operation([promise](std::optional<PlatformError> error) { promise->set_value(std::move(error)); });
  return future.get();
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
    return out;
  });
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

void ScreenCaptureKitAudioService::startCapture(const CaptureConfig& config,
                                                std::optional<std::uint64_t> hostStopsAtTrigger) {
  // Test and set the flag in one block, so two starts issued together make one capture. A
  // restart gives up here when the host has stopped since the device change was seen.
  bool stoppedByHost = false;
  // The engine of an earlier capture is stopped before the flag is claimed, so that its last
  // tap buffers cannot reach the new capture's microphone samples.
  awaitEngineTeardown();
  const std::optional<std::uint64_t> claimed = processingQueue.query([&]() -> std::optional<std::uint64_t> {
    if (hostStopsAtTrigger && *hostStopsAtTrigger != hostStopCount_) {
      stoppedByHost = true;
      return std::nullopt;
    }
    if (isCapturing) return std::nullopt;
    isCapturing = true;
    capturingMirror_.store(true);
    currentConfig = config;
    micOnly = config.micOnly.value_or(false);
    return ++captureToken_;
  });
  if (stoppedByHost) throw CaptureAbandoned();
  if (!claimed) {
    reportStatus("warning", "ScreenCaptureKit capture already in progress.");
    return;
  }
  const std::uint64_t token = *claimed;
  awaitEngineTeardown();

  reportStatus("status", "Initializing ScreenCaptureKit audio capture...");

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
    ensureMicrophonePermission();
    reportStatus("status", "Microphone permission granted.");
    mono = AudioFormat::make(platform::AudioCommonFormat::pcmFormatInt16, sampleRate, 1, false);
    if (!mono) throw TextError("Failed to create target mono audio format.");
    auto stereo = AudioFormat::make(platform::AudioCommonFormat::pcmFormatInt16, sampleRate, 2, true);
    if (!stereo) throw TextError("Failed to create target stereo audio format.");
    processingQueue.sync([&] {
      monoTargetFormat = mono;
      stereoOutputFormat = stereo;
    });
  } catch (...) {
    processingQueue.async([this, token] {
      if (captureToken_ == token) {
        isCapturing = false;
        capturingMirror_.store(false);
      }
    });
    throw;
  }

  std::shared_ptr<platform::Stream> stream;
  bool streamStarted = false;
  try {
    if (onlyMic) {
      setupMicCapture(*mono);
      throwIfAbandoned(token);
      runOnMain([&] { micEngine.start(); });
      reportStatus("status", "Mic engine started (mic only, no ScreenCaptureKit stream).");
    } else {
      const platform::Display display = getMainDisplayWithPermissionHandling(std::nullopt, token);
      throwIfAbandoned(token);
      setupMicCapture(*mono);
      throwIfAbandoned(token);
      stream = setupScreenCaptureStream(display, *mono, sampleRate);
      throwIfAbandoned(token);
      runOnMain([&] { micEngine.start(); });
      if (stream) {
        auto error = awaitCompletion([&](platform::StreamCompletion done) { stream->startCapture(std::move(done)); });
        if (error) throw PlatformErrorException(*error);
        streamStarted = true;
      }
      reportStatus("status", "ScreenCaptureKit stream and Mic engine started.");
    }
  } catch (const CaptureAbandoned&) {
    abandonStart(stream, streamStarted);
    throw;
  } catch (const std::exception& e) {
    reportError(std::string("Failed to start ScreenCaptureKit capture: ") + e.what());
    const bool current = processingQueue.query([&] {
      if (captureToken_ != token) return false;
      isCapturing = false;
      capturingMirror_.store(false);
      stopCaptureInternal(false);
      return true;
    });
    if (!current) abandonStart(stream, streamStarted);
    throw;
  }

  // Running: unless a stop came meanwhile, the device listeners go in (on the queue, so that
  // a stop either sees them or comes after this block and removes them).
  const bool running = processingQueue.query([&] {
    if (!isCapturing || captureToken_ != token) return false;
    addDeviceChangeListener();
    return true;
  });
  if (!running) {
    abandonStart(stream, streamStarted);
    throw CaptureAbandoned();
  }
  LOG_DEBUG("Added CoreAudio device listener.");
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
    if (previousDefaultInputDevice) {
      restoreDefaultInputDevice(previousDefaultInputDevice);
      previousDefaultInputDevice.reset();
    }
    overriddenInputDevice.reset();
    overriddenMirror_.store(0);
  });
  awaitEngineTeardown();
}

void ScreenCaptureKitAudioService::stop() {
  const bool wasCapturing = processingQueue.query([&] {
    ++hostStopCount_;
    if (!isCapturing && previousDefaultInputDevice) {
      // Capture had already ended (a failed restart, a failed start): the user's device still
      // goes back, silently.
      restoreDefaultInputDevice(previousDefaultInputDevice);
      previousDefaultInputDevice.reset();
    }
    return isCapturing;
  });
  if (!wasCapturing) return;

  reportStatus("status", "Stopping ScreenCaptureKit capture...");
  const auto stream = processingQueue.query([&] { return scStream; });
  if (stream) {
    auto error = awaitCompletion([&](platform::StreamCompletion done) { stream->stopCapture(std::move(done)); });
    if (error) reportStatus("warning", "Failed to stop ScreenCaptureKit stream: " + error->localizedDescription);
  }
  processingQueue.query([&] { stopCaptureInternal(true); });
  awaitEngineTeardown();
  reportStatus("status", "ScreenCaptureKit capture stopped.");
}

void ScreenCaptureKitAudioService::stopCaptureInternal(bool restoreInputDevice) {
  removeDeviceChangeListener();
  isCapturing = false;
  capturingMirror_.store(false);
  ++captureToken_;
  currentConfig.reset();
  requestEngineTeardown();
  scStream.reset();
  micBuffer.clear();
  systemBuffer.clear();
  systemSilentChunkCount = 0;
  framesSeen = 0;
  {
    std::lock_guard lock(micConverterMutex_);
    micConverter.converter.reset();
  }
  systemAudioConverter.reset();
  if (restoreInputDevice) {
    restoreDefaultInputDevice(previousDefaultInputDevice);
    previousDefaultInputDevice.reset();
  }
  overriddenInputDevice.reset();
  overriddenMirror_.store(0);
}

void ScreenCaptureKitAudioService::updatePreferredInputDeviceUID(const std::optional<std::string>& uid) {
  const std::weak_ptr<ScreenCaptureKitAudioService> weak = weak_from_this();
  processingQueue.async([weak, uid] {
    auto self = weak.lock();
    if (!self) return;
    if (self->currentConfig) self->currentConfig->preferredInputDeviceUID = uid;
  });
}

void ScreenCaptureKitAudioService::setupMicCapture(const AudioFormat& targetFormat) {
  const auto preferred = processingQueue.query([&]() -> std::optional<std::string> {
    return currentConfig ? currentConfig->preferredInputDeviceUID : std::nullopt;
  });
  const InputDeviceOverrideResult choice = applyPreferredDefaultInputDevice(preferred);
  if (choice.warningMessage) reportStatus("warning", *choice.warningMessage);
  processingQueue.sync([&] {
    // A device saved earlier (before a restart) stays saved when this choice changed nothing.
    if (choice.previousDefaultInputDevice) previousDefaultInputDevice = choice.previousDefaultInputDevice;
    overriddenInputDevice = choice.overriddenInputDevice;
    overriddenMirror_.store(choice.overriddenInputDevice.value_or(0));
  });
  {
    std::lock_guard lock(micConverterMutex_);
    micConverter.converter.reset();
  }

  const std::weak_ptr<ScreenCaptureKitAudioService> weak = weak_from_this();
  auto onConfigurationChange = [weak] {
    auto self = weak.lock();
    if (!self || !self->capturingMirror_.load()) return;
    LOG_INFO("AVAudioEngine configuration changed (hardware add/remove). Rebuilding capture.");
    spawnTask([weak] {
      if (auto s = weak.lock()) s->handleDeviceChange();
    });
  };
  auto tap = [weak, targetFormat](const std::shared_ptr<PcmBuffer>& buffer, const platform::AudioTime&) {
    auto self = weak.lock();
    if (!self || !self->capturingMirror_.load()) return;
    const bool closed = self->micGate.isGateClosed(*buffer);
    MicConversionResult result;
    {
      // Looked at again under the lock: a stop clears the flag before it drops the converter,
      // so a buffer that raced the stop cannot build a new converter after it.
      std::lock_guard lock(self->micConverterMutex_);
      if (!self->capturingMirror_.load()) return;
      result = self->micConverter.int16MonoSamples(*buffer, targetFormat);
    }
    for (const auto& message : result.debugMessages) self->reportStatus("debug", message);
    if (result.error) {
      self->reportError(*result.error);
      return;
    }
    if (!result.samples) return;
    self->processingQueue.async([weak, closed, samples = std::move(*result.samples)] {
      auto s = weak.lock();
      if (!s || !s->isCapturing) return;
      if (closed) {
        s->micBuffer.insert(s->micBuffer.end(), samples.size(), std::int16_t{0});
      } else {
        s->micBuffer.insert(s->micBuffer.end(), samples.begin(), samples.end());
      }
      s->processBuffers();
    });
  };
  const AudioFormat inputFormat =
      runOnMain([&] { return micEngine.prepare(kMicTapBufferSize, onConfigurationChange, tap); });

  if (inputFormat == targetFormat) return;
  auto converter = platform::AudioConverter::create(inputFormat, targetFormat);
  const bool built = converter != nullptr;
  {
    std::lock_guard lock(micConverterMutex_);
    micConverter.converter = std::move(converter);
  }
  if (built) {
    reportStatus("status", "Mic audio converter created (" + inputFormat.description() + " -> " +
                               targetFormat.description() + ").");
  } else {
    reportStatus("warning", "Mic audio conversion (" + inputFormat.description() + " -> " +
                                targetFormat.description() +
                                ") required but failed to create converter. Audio might be incorrect.");
  }
}

// ---------------------------------------------------------------------------------------------
// Permission wait, display and stream

platform::Display ScreenCaptureKitAudioService::getMainDisplayWithPermissionHandling(
    std::optional<platform::DisplayID> displayId, std::uint64_t token) {
  const platform::DisplayID targetId = displayId ? *displayId : platform::mainDisplayID();
  const ContentResult first = awaitShareableContent();
  PlatformError error;
  if (first.content) {
    LOG_DEBUG("Available displays (IDs): " + displayIds(*first.content));
    if (auto display = findDisplay(*first.content, targetId)) {
      reportStatus("status", "ScreenCaptureKit access verified.");
      return *display;
    }
    error = displayNotFound();
  } else {
    error = first.error.value_or(PlatformError{platform::kSCStreamErrorDomain, -3802, "Unknown error"});
  }

  if (!isUserDeclined(error)) {
    throw TextError("Failed to get ScreenCaptureKit shareable content: " + error.localizedDescription);
  }
  reportStatus("warning",
               "Waiting for Screen & System Audio Recording permission... Please grant access in the dialog.");
  waitForTCCGrant(kPermissionPollInterval, kPermissionTimeout, token);
  const ContentResult again = awaitShareableContent();
  if (!again.content) {
    throw PlatformErrorException(
        again.error.value_or(PlatformError{platform::kSCStreamErrorDomain, -3802, "Unknown error"}));
  }
  LOG_DEBUG("Available displays (IDs) after waiting: " + displayIds(*again.content));
  if (auto display = findDisplay(*again.content, targetId)) return *display;
  throw PlatformErrorException(displayNotFound());
}

void ScreenCaptureKitAudioService::waitForTCCGrant(double pollInterval, double timeout, std::uint64_t token) {
  const double startTime = platform::monotonicNow();
  while (true) {
    const double elapsed = platform::monotonicNow() - startTime;
    if (!(elapsed < timeout)) {
      reportStatus("error", "Timed out waiting for Screen & System Audio Recording permission.");
      throw TextError("Timed out waiting for ScreenCaptureKit permission.");
    }
    const ContentResult result = awaitShareableContent();
    if (result.content) {
      reportStatus("status", "Screen & System Audio Recording permission granted.");
      return;
    }
    const PlatformError error =
        result.error.value_or(PlatformError{platform::kSCStreamErrorDomain, -3802, "Unknown error"});
    if (!isUserDeclined(error)) {
      reportStatus("error",
                   "Unexpected error while waiting for ScreenCaptureKit permission: " + error.localizedDescription);
      throw PlatformErrorException(error);
    }
    const double nanoseconds = std::floor(pollInterval * 1000000000.0);
    platform::sleepFor(nanoseconds / 1000000000.0);
    // The capture flag of this very start: a stop (and any later start) ends the wait.
    if (!stillCurrent(token)) throw TextError("Capture stopped while waiting for permission.");
  }
}

std::shared_ptr<platform::Stream> ScreenCaptureKitAudioService::setupScreenCaptureStream(
    const platform::Display& display, const AudioFormat&, double sampleRate) {
  platform::StreamConfiguration configuration;
  configuration.capturesAudio = true;
  configuration.excludesCurrentProcessAudio = true;
  configuration.sampleRate = static_cast<std::int64_t>(sampleRate);
  if (platform::isOperatingSystemAtLeast(15, 0, 0)) configuration.captureMicrophone = false;
  configuration.width = 2;
  configuration.height = 2;
  configuration.minimumFrameInterval = platform::MediaTime{1, 1};
  configuration.queueDepth = 3;
  configuration.pixelFormat = platform::fourCC("BGRA");
  configuration.showsCursor = false;
  configuration.scalesToFit = false;

  const auto filter = platform::ContentFilter::initWithDisplay(display, {}, {});
  auto stream = platform::Stream::create(filter, configuration, weak_from_this());
  processingQueue.sync([&] { scStream = stream; });
  if (!stream) throw TextError("Failed to create SCStream.");

  const std::weak_ptr<ScreenCaptureKitAudioService> weak = weak_from_this();
  platform::SampleHandlerQueue queue = [weak](std::function<void()> block) {
    if (auto self = weak.lock()) self->processingQueue.async(std::move(block));
  };
  std::optional<PlatformError> error;
  if (!stream->addStreamOutput(weak_from_this(), platform::StreamOutputType::audio, std::move(queue), &error)) {
    throw PlatformErrorException(
        error.value_or(PlatformError{platform::kSCStreamErrorDomain, -3812, "The stream output could not be added."}));
  }
  reportStatus("status", "ScreenCaptureKit stream configured for audio output (macOS 13+).");
  return stream;
}

// ---------------------------------------------------------------------------------------------
// Sample path and chunk assembly (processingQueue)

void ScreenCaptureKitAudioService::streamDidOutputSampleBuffer(platform::Stream&,
                                                               const platform::SampleBufferRef& sampleBuffer,
                                                               platform::StreamOutputType type) {
  if (!isCapturing) return;
  switch (type) {
    case platform::StreamOutputType::screen:
    case platform::StreamOutputType::microphone: return;
    case platform::StreamOutputType::audio: {
      const std::weak_ptr<ScreenCaptureKitAudioService> weak = weak_from_this();
      processingQueue.async([weak, sampleBuffer] {
        if (auto self = weak.lock()) self->handleSampleBuffer(sampleBuffer);
      });
      return;
    }
  }
  LOG_WARNING("SCK: Received buffer of unexpected type: " + std::to_string(static_cast<std::int64_t>(type)));
}

void ScreenCaptureKitAudioService::handleSampleBuffer(const platform::SampleBufferRef& sampleBuffer) {
  if (!isCapturing) return;
  if (!sampleBuffer || !platform::CMSampleBufferIsValid(*sampleBuffer)) {
    reportError("SCK: Invalid audio sample buffer received.");
    return;
  }
  const auto description = platform::CMSampleBufferGetFormatDescription(*sampleBuffer);
  const auto nativeFormat =
      description ? AudioFormat::fromStreamDescription(description->streamDescription) : std::nullopt;
  if (!nativeFormat) {
    reportError("SCK: Failed to get audio format description from sample buffer.");
    return;
  }
  const std::int64_t samples = platform::CMSampleBufferGetNumSamples(*sampleBuffer);
  LOG_VERBOSE("SCK Audio Buffer Received: Samples=" + std::to_string(samples) +
              ", Format=" + nativeFormat->description());
  if (samples <= 0) {
    reportError("SCK: Received audio buffer with zero samples.");
    return;
  }

  const std::uint32_t bufferCount = nativeFormat->channelCount();
  const std::size_t listSize = platform::audioBufferListSize(bufferCount);
  // new[] of bytes is aligned for any fundamental type, as the list's pointers need.
  const std::unique_ptr<std::byte[]> listStorage(new std::byte[listSize]());
  auto* list = reinterpret_cast<platform::AudioBufferList*>(listStorage.get());
  platform::BlockBufferRef block;
  const platform::OSStatus status = platform::CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
      *sampleBuffer, nullptr, list, listSize, platform::kCMSampleBufferFlag_AudioBufferList_Assure16ByteAlignment,
      &block);
  if (status != 0) {
    reportError("SCK: Failed to get AudioBufferList from audio sample buffer, status: " + std::to_string(status));
    return;
  }
  // A view on the block buffer's memory, used only within this call. Its capacity is what the
  // bytes given hold, so a sample count larger than the data never reads past it.
  auto pcm = PcmBuffer::wrapNoCopy(*nativeFormat, list);
  if (!pcm) {
    reportError("SCK: Failed to create AVAudioPCMBuffer from audio CMSampleBuffer.");
    return;
  }
  pcm->setFrameLength(samples > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(samples));
  if (pcm->frameLength() == 0) {
    LOG_WARNING("SCK Audio: Buffer created but has zero frame length.");
    return;
  }
  if (!monoTargetFormat) return;  // no capture set up: nothing to convert to
  processSystemAudioBuffer(*pcm, *nativeFormat, *monoTargetFormat);
}

void ScreenCaptureKitAudioService::processSystemAudioBuffer(PcmBuffer& inputBuffer, const AudioFormat& nativeFormat,
                                                            const AudioFormat& processingFormat) {
  LOG_VERBOSE("System Process: PRE-CONVERSION buffer avgAbs=" + shortestFloat(MicGate::level(inputBuffer)) +
              ", format=" + inputBuffer.format().description() +
              ", inputNativeParamFormat=" + nativeFormat.description());

  if (nativeFormat == processingFormat) {
    systemAudioConverter.reset();
  } else if (!systemAudioConverter) {
    systemAudioConverter = platform::AudioConverter::create(nativeFormat, processingFormat);
    if (systemAudioConverter) {
      reportStatus("status", "SCK: System audio converter created (" + nativeFormat.description() + " -> " +
                                 processingFormat.description() + ").");
    } else {
      reportStatus("warning", "SCK: System audio conversion (" + nativeFormat.description() + " -> " +
                                  processingFormat.description() +
                                  ") required but failed to create converter. Audio might be incorrect.");
    }
  }

  std::shared_ptr<PcmBuffer> converted;
  PcmBuffer* buffer = &inputBuffer;
  if (systemAudioConverter) {
    // The truncated rate ratio plus one frame: the fraction left by truncation is taken by a
    // later call instead of piling up inside the converter.
    const double exact = static_cast<double>(inputBuffer.frameLength()) * processingFormat.sampleRate() /
                         nativeFormat.sampleRate();
    const double truncated = std::trunc(exact);
    const std::uint32_t capacity =
        truncated >= 0 && truncated < 4294967294.0 ? static_cast<std::uint32_t>(truncated) + 1 : 0;
    converted = PcmBuffer::create(processingFormat, capacity);
    if (!converted) {
      reportError("SCK: Failed to create converted buffer for system.");
      return;
    }
    converted->setFrameLength(capacity);
    bool handedOver = false;
    std::optional<platform::AudioConverterError> error;
    const auto status = systemAudioConverter->convert(
        *converted, &error,
        [&](std::uint32_t, platform::AudioConverterInputStatus* outStatus) -> const PcmBuffer* {
          // The input is handed over once; asked again, there is no more data for this call.
          if (handedOver) {
            *outStatus = platform::AudioConverterInputStatus::noDataNow;
            return nullptr;
          }
          handedOver = true;
          *outStatus = platform::AudioConverterInputStatus::haveData;
          return &inputBuffer;
        });
    if (status == platform::AudioConverterOutputStatus::error || error) {
      reportError("SCK: System buffer conversion failed: " + (error ? error->localizedDescription : "Unknown"));
      return;
    }
    LOG_VERBOSE("System Process: POST-CONVERSION buffer avgAbs=" +
                platform::shortestDecimal(avgAbsInt16FirstChannel(*converted)));
    buffer = converted.get();
  } else if (inputBuffer.format().commonFormat() != platform::AudioCommonFormat::pcmFormatInt16) {
    reportError("SCK: System input format (" + inputBuffer.format().description() +
                ") is not Int16 and no converter available.");
    return;
  }

  std::int16_t* const* data = buffer->int16ChannelData();
  if (data == nullptr) {
    reportError("SCK: Failed to get Int16 channel data (" + buffer->format().description() + ")");
    return;
  }
  if (buffer->format().channelCount() == 0) {
    reportError("SCK: System buffer 0 channels (" + buffer->format().description() + ")");
    return;
  }
  const std::uint32_t frames = buffer->frameLength();
  if (frames == 0) return;
  const std::uint32_t stride = buffer->stride();
  systemBuffer.reserve(systemBuffer.size() + frames);
  for (std::uint32_t i = 0; i < frames; ++i) systemBuffer.push_back(data[0][std::size_t{i} * stride]);
  processBuffers();
}

void ScreenCaptureKitAudioService::processBuffers() {
  if (micOnly && systemBuffer.size() < micBuffer.size()) {
    systemBuffer.resize(micBuffer.size(), std::int16_t{0});
  }
  constexpr auto chunk = static_cast<std::size_t>(bufferChunkSize);
  std::size_t taken = 0;
  while (micBuffer.size() - taken >= chunk && systemBuffer.size() - taken >= chunk) {
    const std::span<const std::int16_t> mic(micBuffer.data() + taken, chunk);
    const std::span<const std::int16_t> system(systemBuffer.data() + taken, chunk);
    ++framesSeen;
    const double sysAvg = avgAbsInt16(system);
    const double micAvg = avgAbsInt16(mic);
    if (!micOnly) {
      if (sysAvg < systemSilenceThreshold) {
        ++systemSilentChunkCount;
        if (systemSilentChunkCount == systemSilenceAlertAfter) {
          LOG_INFO("[SystemAudioHealth] System audio silent for " + std::to_string(systemSilentChunkCount) +
                   " chunks (~" +
                   oneDecimal(static_cast<double>(systemSilentChunkCount) * 1023.0 / targetSampleRate) +
                   "s). Likely no system audio playing.");
        }
      } else {
        if (systemSilentChunkCount >= systemSilenceAlertAfter) {
          reportStatus("status", "[SystemAudioHealth] System audio recovered after " +
                                     std::to_string(systemSilentChunkCount) + " silent chunks.");
        }
        systemSilentChunkCount = 0;
      }
    }
    if (framesSeen % 100 == 0) {
      LOG_DEBUG("[SCK] chunk#" + std::to_string(framesSeen) + "  sysAvg=" + noDecimals(sysAvg) +
                "  micAvg=" + noDecimals(micAvg) + "  sysSilent=" + std::to_string(systemSilentChunkCount));
    }
    AudioData bytes;
    bytes.reserve(std::size_t{outputChannels} * 2046);
    for (std::size_t i = 0; i < chunk; ++i) {
      const auto m = static_cast<std::uint16_t>(mic[i]);
      const auto s = static_cast<std::uint16_t>(system[i]);
      bytes.push_back(static_cast<std::uint8_t>(m & 0xFFU));
      bytes.push_back(static_cast<std::uint8_t>(m >> 8U));
      bytes.push_back(static_cast<std::uint8_t>(s & 0xFFU));
      bytes.push_back(static_cast<std::uint8_t>(s >> 8U));
    }
    taken += chunk;
    if (auto d = delegate_.lock()) d->internalDidOutputStereo(std::move(bytes));
  }
  if (taken > 0) {
    micBuffer.erase(micBuffer.begin(), micBuffer.begin() + static_cast<std::ptrdiff_t>(taken));
    systemBuffer.erase(systemBuffer.begin(), systemBuffer.begin() + static_cast<std::ptrdiff_t>(taken));
  }
}

void ScreenCaptureKitAudioService::streamDidStopWithError(platform::Stream& stream, const PlatformError& error) {
  const std::weak_ptr<ScreenCaptureKitAudioService> weak = weak_from_this();
  // Only the address is kept, to tell whether the error is the current stream's: a stream
  // released by a restart must not end the capture that replaced it.
  const platform::Stream* const source = &stream;
  processingQueue.async([weak, error, source] {
    auto self = weak.lock();
    if (!self || !self->isCapturing || self->scStream.get() != source) return;
    self->reportError("ScreenCaptureKit stream stopped with error: " + error.localizedDescription);
    self->stopCaptureInternal(true);
  });
}

// ---------------------------------------------------------------------------------------------
// Device-change listeners and restart

void ScreenCaptureKitAudioService::addDeviceChangeListener() {
  const std::weak_ptr<ScreenCaptureKitAudioService> weak = weak_from_this();
  std::lock_guard lock(listenerMutex_);
  if (!isDeviceListenerAdded) {
    deviceChangeListener = platform::makeListenerBlock([weak](std::uint32_t, const platform::AudioObjectPropertyAddress*) {
      auto self = weak.lock();
      if (!self) return;
      if (!self->capturingMirror_.load()) {
        LOG_DEBUG("Output listener fired but not capturing. Ignoring.");
        return;
      }
      LOG_INFO("CoreAudio default output device changed. Triggering restart.");
      spawnTask([weak] {
        if (auto s = weak.lock()) s->handleDeviceChange();
      });
    });
    const auto status =
        platform::AudioObjectAddPropertyListenerBlock(platform::kAudioObjectSystemObject, &kOutputAddress, deviceChangeListener);
    if (status == 0) {
      isDeviceListenerAdded = true;
      LOG_DEBUG("Added listener for default output device changes.");
    } else {
      reportStatus("warning", "SCK: Failed to add default output device listener (Error: " + std::to_string(status) +
                                  "). Capture may fail on device switch.");
      deviceChangeListener.reset();
    }
  }
  if (!isInputDeviceListenerAdded) {
    inputDeviceChangeListener =
        platform::makeListenerBlock([weak](std::uint32_t, const platform::AudioObjectPropertyAddress*) {
          auto self = weak.lock();
          if (!self) return;
          if (!self->capturingMirror_.load()) {
            LOG_DEBUG("Input listener fired but not capturing. Ignoring.");
            return;
          }
          if (const platform::AudioObjectID overridden = self->overriddenMirror_.load(); overridden != 0) {
            try {
              if (AudioObject::readDefaultInputDevice() == overridden) {
                LOG_DEBUG("Input listener fired for our own override (device " + std::to_string(overridden) +
                          "). Ignoring.");
                return;
              }
            } catch (const std::exception&) {
              // Unreadable: treated as any other change.
            }
          }
          LOG_INFO("CoreAudio default input device changed. Triggering restart.");
          spawnTask([weak] {
            if (auto s = weak.lock()) s->handleDeviceChange();
          });
        });
    const auto status = platform::AudioObjectAddPropertyListenerBlock(platform::kAudioObjectSystemObject, &kInputAddress,
                                                                      inputDeviceChangeListener);
    if (status == 0) {
      isInputDeviceListenerAdded = true;
      LOG_DEBUG("Added listener for default input device changes.");
    } else {
      reportStatus("warning",
                   "SCK: Failed to add default input device listener (Error: " + std::to_string(status) + ").");
      inputDeviceChangeListener.reset();
    }
  }
}

void ScreenCaptureKitAudioService::removeDeviceChangeListener() {
  std::lock_guard lock(listenerMutex_);
  removeDefaultDeviceListener(kOutputAddress, deviceChangeListener, isDeviceListenerAdded, "output");
  removeDefaultDeviceListener(kInputAddress, inputDeviceChangeListener, isInputDeviceListenerAdded, "input");
}

void ScreenCaptureKitAudioService::handleDeviceChange() {
  bool expected = false;
  if (!isHandlingDeviceChange.compare_exchange_strong(expected, true)) {
    LOG_DEBUG("Device change already in progress; ignoring duplicate trigger.");
    return;
  }
  struct Saved {
    CaptureConfig config;
    std::uint64_t hostStops = 0;
  };
  const auto saved = processingQueue.query([&]() -> std::optional<Saved> {
    if (isCapturing && currentConfig) {
      LOG_DEBUG("Device change detected while capturing. Saving config for restart.");
      return Saved{*currentConfig, hostStopCount_};
    }
    LOG_DEBUG("Device changed notification received, but SCK not capturing or no config. Ignoring.");
    return std::nullopt;
  });
  if (!saved) {
    isHandlingDeviceChange.store(false);
    return;
  }
  // A host stop since the change was seen ends the restart: the stop always wins.
  auto hostStopped = [&] { return processingQueue.query([&] { return hostStopCount_ != saved->hostStops; }); };

  reportStatus("status", "Audio device changed. Attempting to restart ScreenCaptureKit capture...");
  const auto stream = processingQueue.query([&] { return scStream; });
  if (stream) {
    auto error = awaitCompletion([&](platform::StreamCompletion done) { stream->stopCapture(std::move(done)); });
    if (error) {
      reportStatus("warning", "Failed to stop SCK stream during device change handling: " + error->localizedDescription);
    } else {
      reportStatus("debug", "SCK stream stopped for restart.");
    }
  } else {
    reportStatus("debug", "SCK stream stopped for restart.");
  }
  const bool stoppedByHost = processingQueue.query([&] {
    if (hostStopCount_ != saved->hostStops) return true;
    stopCaptureInternal(false);
    return false;
  });
  if (stoppedByHost) {
    isHandlingDeviceChange.store(false);
    return;
  }
  awaitEngineTeardown();
  LOG_INFO("Internal capture stopped.");
  LOG_INFO("Attempting restart with captured config.");

  for (int k = 1; k <= kRestartAttempts; ++k) {
    platform::sleepFor(static_cast<double>(kRestartDelaysNs[k - 1]) / 1e9);
    if (hostStopped()) break;
    try {
      startCapture(saved->config, saved->hostStops);
      reportStatus("status", "ScreenCaptureKit capture restarted successfully after device change (attempt " +
                                 std::to_string(k) + "/" + std::to_string(kRestartAttempts) + ").");
      isHandlingDeviceChange.store(false);
      return;
    } catch (const CaptureAbandoned&) {
      break;
    } catch (const std::exception& e) {
      if (hostStopped()) break;
      if (k < kRestartAttempts) {
        LOG_WARNING("SCK restart attempt " + std::to_string(k) + "/" + std::to_string(kRestartAttempts) +
                    " after device change failed: " + e.what() + ". Retrying...");
      } else {
        reportError("device_change_restart_failed: Failed to restart ScreenCaptureKit capture after device change (" +
                    std::to_string(kRestartAttempts) + " attempts): " + e.what());
        processingQueue.sync([&] {
          if (!isCapturing) stopCaptureInternal(false);
        });
      }
    }
  }
  isHandlingDeviceChange.store(false);
}

}  // namespace kestrix
