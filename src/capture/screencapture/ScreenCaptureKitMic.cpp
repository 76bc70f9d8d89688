#define KESTRIX_LOG_UNIT "ScreenCaptureKitAudioService"
// The microphone set-up: the input-device choice, the engine with its tap (gate and
// conversion on the tap thread, samples handed to processingQueue) and its configuration-change
// handler.
#include <utility>

#include "capture/screencapture/ScreenCaptureKitAudioService.h"
#include "devices/CoreAudioUtils.h"
#include "devices/MicrophoneChoice.h"
#include "logging/Logger.h"
#include "runtime/MainExecutor.h"

namespace kestrix {

using platform::AudioFormat;
using platform::PcmBuffer;

namespace {

constexpr std::uint32_t kMicTapBufferSize = 2046;  // frames per microphone tap buffer

}  // namespace

void ScreenCaptureKitAudioService::setupMicCapture(const AudioFormat& targetFormat, std::uint64_t token) {
  struct Settings {
    std::optional<std::string> preferred;
    bool deviceSaved = false;
  };
  const Settings settings = processingQueue.query([&] {
    return Settings{currentConfig ? currentConfig->preferredInputDeviceUID : std::nullopt,
                    previousDefaultInputDevice.has_value()};
  });
  // With a device saved by an earlier set-up (before a restart, or by a start that failed):
  // the default input as this set-up finds it, before its own choice.
  std::optional<platform::AudioObjectID> found;
  if (settings.deviceSaved) {
    try {
      found = AudioObject::readDefaultInputDevice();
    } catch (const std::exception&) {
      // No default input: nothing this backend selected is still in place.
    }
  }
  const InputDeviceOverrideResult choice = applyPreferredDefaultInputDevice(settings.preferred);
  processingQueue.sync([&] {
    // The saved device stays the one to put back only while the default is still the device
    // this backend selected over it. A default that the user or the host picked since then
    // stands: the saved device is forgotten and only what this choice changes is put back.
    const bool keepSaved = previousDefaultInputDevice && found && found == selectedInputDevice_;
    if (keepSaved) {
      if (choice.overriddenInputDevice) selectedInputDevice_ = choice.overriddenInputDevice;
    } else {
      previousDefaultInputDevice = choice.previousDefaultInputDevice;
      selectedInputDevice_ =
          choice.previousDefaultInputDevice ? choice.overriddenInputDevice : std::optional<platform::AudioObjectID>{};
    }
    overriddenInputDevice = choice.overriddenInputDevice;
    overriddenMirror_.store(choice.overriddenInputDevice.value_or(0));
  });
  // Reported once the switch is recorded, so that a start that gives up here still puts the
  // user's device back.
  if (choice.warningMessage) reportStartStatus(token, "warning", *choice.warningMessage);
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
  auto tap = [weak, targetFormat](const std::shared_ptr<PcmBuffer>& buffer, const platform::AudioTime& when) {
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
    // The machine time the buffer covers, by the device's own time stamp of its end. Without
    // samples (and without an error) the converter has taken the audio in and hands out nothing
    // yet: still a delivery, of no samples.
    const CaptureSpan captured = spanEndingAt(when.hostTime, buffer->frameLength(), buffer->format().sampleRate());
    std::vector<std::int16_t> converted = result.samples ? std::move(*result.samples) : std::vector<std::int16_t>{};
    self->processingQueue.async([weak, closed, captured, samples = std::move(converted)] {
      auto s = weak.lock();
      if (!s || !s->isCapturing) return;
      const std::size_t limit = maxHeldSamples(s->targetSampleRate);
      bool startedDropping = false;
      const auto append = [&](std::size_t offset, std::size_t count) {
        startedDropping |= closed ? s->micBuffer.appendZeros(count, limit)
                                  : s->micBuffer.append(std::span(samples).subspan(offset, count), limit);
      };
      if (s->micOnly) {
        append(0, samples.size());
      } else {
        // Silence for a closed gate is delivered audio as well.
        const std::vector<std::string> healed =
            s->heal.deliver(CaptureSide::mic, captured, s->targetSampleRate, samples.size(), /*converted=*/true, append);
        for (const std::string& line : healed) LOG_WARNING(line);
      }
      if (startedDropping) LOG_WARNING(micDroppingWarning());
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
    reportStartStatus(token, "status",
                      "Mic audio converter created (" + inputFormat.description() + " -> " +
                          targetFormat.description() + ").");
  } else {
    reportStartStatus(token, "warning",
                      "Mic audio conversion (" + inputFormat.description() + " -> " + targetFormat.description() +
                          ") required but failed to create converter. Audio might be incorrect.");
  }
}

}  // namespace kestrix
