#define KESTRIX_LOG_UNIT "ScreenCaptureKitAudioService"
// The stream callbacks and the system-audio sample path: sample buffer to PCM view, conversion
// to 16-bit mono at the target rate, appended to the system sample buffer (processingQueue).
#include <cmath>
#include <memory>
#include <utility>

#include "capture/screencapture/ScreenCaptureKitAudioService.h"
#include "capture/screencapture/ScreenCaptureKitInternal.h"
#include "devices/Helpers.h"
#include "logging/Logger.h"
#include "platform/SampleBuffer.h"

namespace kestrix {

using platform::AudioFormat;
using platform::PcmBuffer;
using platform::PlatformError;
using screencapture_detail::shortestFloat;

void ScreenCaptureKitAudioService::streamDidOutputSampleBuffer(platform::Stream& stream,
                                                               const platform::SampleBufferRef& sampleBuffer,
                                                               platform::StreamOutputType type) {
  // Only the current capture's own stream feeds it: a stream that a restart could not stop
  // goes on delivering until it is released, and its buffers belong to no capture.
  if (!isCapturing || scStream.get() != &stream) return;
  switch (type) {
    case platform::StreamOutputType::screen:
    case platform::StreamOutputType::microphone: return;
    case platform::StreamOutputType::audio: {
      const std::weak_ptr<ScreenCaptureKitAudioService> weak = weak_from_this();
      processingQueue.async([weak, sampleBuffer, source = scStream] {
        auto self = weak.lock();
        if (self && self->scStream == source) self->handleSampleBuffer(sampleBuffer);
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
  const CaptureSpan captured = spanStartingAt(platform::CMSampleBufferGetPresentationTimeStamp(*sampleBuffer),
                                              pcm->frameLength(), nativeFormat->sampleRate());
  processSystemAudioBuffer(*pcm, *nativeFormat, *monoTargetFormat, captured);
}

void ScreenCaptureKitAudioService::processSystemAudioBuffer(PcmBuffer& inputBuffer, const AudioFormat& nativeFormat,
                                                            const AudioFormat& processingFormat,
                                                            const CaptureSpan& captured) {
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
  const std::uint32_t stride = buffer->stride();
  const std::size_t limit = maxHeldSamples(targetSampleRate);
  bool startedDropping = false;
  // A delivery also when the converter hands out nothing yet: it has taken the audio in.
  const std::vector<std::string> healed =
      heal.deliver(CaptureSide::system, captured, targetSampleRate, frames, /*converted=*/true,
                   [&](std::size_t offset, std::size_t count) {
                     startedDropping |= systemBuffer.appendStrided(data[0] + offset * stride, count, stride, limit);
                   });
  for (const std::string& line : healed) LOG_WARNING(line);
  if (startedDropping) LOG_WARNING(systemDroppingWarning());
  if (frames == 0) return;
  processBuffers();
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

}  // namespace kestrix
