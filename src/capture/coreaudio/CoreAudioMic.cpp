#define KESTRIX_LOG_UNIT "CoreAudioCaptureService"
// The microphone path: the engine's tap handler takes the gate decision and hands the buffer
// to the processing queue, which converts it (or substitutes silence for a closed gate) and
// appends it to the microphone buffer.
#include <algorithm>

#include "capture/coreaudio/CoreAudioCaptureService.h"
#include "devices/CoreAudioUtils.h"
#include "devices/MicrophoneChoice.h"
#include "logging/Logger.h"
#include "runtime/MainExecutor.h"

namespace kestrix {

void CoreAudioCaptureService::setupMicCapture(const platform::AudioFormat&) {
  // Microphone choices the host queued before this set-up are in the settings first.
  processingQueue.sync([] {});
  std::optional<std::string> preferred;
  {
    std::lock_guard lock(stateMutex);
    if (currentConfig) preferred = currentConfig->preferredInputDeviceUID;
  }
  // A default input saved by an earlier set-up of this capture (a restart's) is kept only
  // while the default is still the device this tool selected; when the user or the host has
  // picked another one since, that choice stands and nothing is put back over it at stop.
  if (previousDefaultInputDevice) {
    std::optional<platform::AudioObjectID> current;
    try {
      current = AudioObject::readDefaultInputDevice();
    } catch (const std::exception&) {
      current.reset();  // unknown: it cannot be shown to be this tool's choice
    }
    if (!current || current != selectedInputDevice) {
      previousDefaultInputDevice.reset();
      selectedInputDevice.reset();
    }
  }
  const InputDeviceOverrideResult result = applyPreferredDefaultInputDevice(preferred);
  if (result.warningMessage) report("warning", *result.warningMessage);
  // A saved previous default survives this set-up, also one that selects a new choice over the
  // device this tool had selected: the user's own default is put back at stop.
  if (!previousDefaultInputDevice) previousDefaultInputDevice = result.previousDefaultInputDevice;
  if (result.overriddenInputDevice) selectedInputDevice = result.overriddenInputDevice;
  overriddenInputDevice.store(result.overriddenInputDevice.value_or(0));

  // The converter belongs to the processing queue; it is discarded there, ahead of this run's
  // first buffer and behind any conversion still queued.
  processingQueue.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->micConverter.converter.reset();
  });

  const std::weak_ptr<CoreAudioCaptureService> weak = weak_from_this();
  const std::uint64_t epoch = captureEpoch.load();
  auto onConfigurationChange = [weak] {
    auto self = weak.lock();
    if (!self || !self->isCapturing.load()) return;
    LOG_INFO("AVAudioEngine configuration changed (hardware add/remove). Rebuilding capture.");
    triggerDeviceChange(weak);
  };
  auto tap = [weak, epoch](const std::shared_ptr<platform::PcmBuffer>& buffer, const platform::AudioTime& when) {
    auto self = weak.lock();
    if (!self) return;
    const bool closed = self->micGate.isGateClosed(*buffer);
    const std::uint32_t frames = buffer->frameLength();
    // When the buffer was complete, by the device's own time stamp: a stall is measured on it.
    const double capturedAt = when.hostTime;
    self->processingQueue.async([weak, epoch, closed, frames, buffer, capturedAt] {
      auto service = weak.lock();
      if (!service || !service->runIsCurrent(epoch)) return;
      service->processMicBuffer(closed, frames, buffer, capturedAt);
    });
  };
  runOnMain([engine = micEngine, &onConfigurationChange, &tap] {
    engine->prepare(2046, onConfigurationChange, tap);
    if (engine->engine) {
      if (platform::AudioUnit unit = engine->engine->inputNode().audioUnit()) {
        if (const auto device = getAudioDeviceID(unit)) {
          LOG_INFO("[InputSelect] Mic engine input node is using device " + std::to_string(*device) + ".");
        }
      }
    }
  });
}

void CoreAudioCaptureService::processMicBuffer(bool closed, std::uint32_t frames,
                                               const std::shared_ptr<platform::PcmBuffer>& buffer, double capturedAt) {
  QueueState& q = queueState;
  if (!q.monoTargetFormat) return;
  const std::size_t limit = maxHeldSamples(q.targetSampleRate);
  bool startedDropping = false;
  const auto warn = [](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) LOG_WARNING(line);
  };
  if (closed && q.micOnly) {
    const double zeros = static_cast<double>(frames) * q.targetSampleRate / buffer->format().sampleRate();
    const auto count = zeros > 0 ? static_cast<std::size_t>(zeros) : 0U;
    if (q.micBuffer.appendZeros(count, limit)) LOG_WARNING(micDroppingWarning());
    processBuffers();
    return;
  }
  // Every buffer the microphone delivers, silence for a closed gate included, is audio of its
  // time for the stall heal.
  const CaptureSpan span = spanEndingAt(capturedAt, frames, buffer->format().sampleRate());
  if (closed) {
    warn(q.heal.arrive(CaptureSide::mic, span, q.targetSampleRate));
    const auto d = static_cast<std::int64_t>(q.micBuffer.size()) - static_cast<std::int64_t>(q.systemBuffer.size());
    const std::int64_t p = d < 0 ? std::min<std::int64_t>(-d, frames) : 0;
    warn(q.heal.place(CaptureSide::mic, static_cast<std::size_t>(p), /*converted=*/false,
                      [&](std::size_t, std::size_t count) { startedDropping |= q.micBuffer.appendZeros(count, limit); }));
    if (startedDropping) LOG_WARNING(micDroppingWarning());
    if (d < 0) {
      LOG_DEBUG("[MicGate] PADDED " + std::to_string(p) + " silent samples (mic behind by " + std::to_string(-d) + ")");
    } else {
      LOG_DEBUG("[MicGate] DROPPED " + std::to_string(frames) + " samples (mic ahead by " + std::to_string(d) + ")");
    }
    processBuffers();
    return;
  }
  MicConversionResult r = micConverter.int16MonoSamples(*buffer, *q.monoTargetFormat);
  if (r.didReconfigureConverter) shouldCheckHFP.store(true);
  for (const std::string& message : r.debugMessages) report("debug", message);
  if (r.error) {
    reportError(*r.error);
    return;
  }
  // No samples without an error: the converter has taken the audio in and hands out nothing yet.
  const std::span<const std::int16_t> samples =
      r.samples ? std::span<const std::int16_t>(*r.samples) : std::span<const std::int16_t>{};
  const auto append = [&](std::size_t offset, std::size_t count) {
    startedDropping |= q.micBuffer.append(samples.subspan(offset, count), limit);
  };
  if (q.micOnly) {
    append(0, samples.size());
  } else {
    warn(q.heal.deliver(CaptureSide::mic, span, q.targetSampleRate, samples.size(), /*converted=*/true, append));
  }
  if (startedDropping) LOG_WARNING(micDroppingWarning());
  if (r.samples) {
    LOG_VERBOSE("[Mic] added " + std::to_string(r.samples->size()) + " samples \u2192 micBuffer.count = " +
                std::to_string(q.micBuffer.size()));
    processBuffers();
  }
}

}  // namespace kestrix
