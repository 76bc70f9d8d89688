/*
 * Turns microphone tap buffers into samples. MicGate measures each buffer's mean absolute level on
 * its first channel and decides whether to drop the buffer, adapting its threshold to a tracked
 * noise floor. MicFormatConverter converts a buffer to the target format with a cached converter
 * and copies the result out as mono Int16 samples. It reports each outcome through a
 * MicConversionResult carrying samples, an error text, debug lines and a reconfiguration flag,
 * rather than by throwing.
 */
#include "capture/MicTapProcessing.h"

#include <cmath>
#include <cstdio>

#include "logging/Logger.h"

namespace kestrix {

namespace {

using platform::AudioCommonFormat;
using platform::AudioConverterInputStatus;
using platform::AudioConverterOutputStatus;

// A 32-bit float as printf's "%.<decimals>f" writes it.
std::string fixed(float value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(value));
  return text;
}

}  // namespace

float MicGate::level(const platform::PcmBuffer& buffer) {
  const auto& format = buffer.format();
  float* const* channels = buffer.floatChannelData();
  if (format.commonFormat() != AudioCommonFormat::pcmFormatFloat32 || channels == nullptr ||
      format.channelCount() < 1) {
    // -1 marks a buffer whose level cannot be read: one that is not Float32 or has no channel
    // data.
    return -1.0F;
  }
  const std::uint32_t frames = buffer.frameLength();
  // An empty buffer reads as level 0, which also avoids the division by zero below.
  if (frames == 0) return 0.0F;
  const float* samples = channels[0];
  // Only channel 0 is read. The stride steps over interleaved samples; with a stride of 2, indexes
  // 0, 2, 4 are read.
  const std::size_t stride = buffer.stride();
  float sum = 0.0F;
  for (std::uint32_t i = 0; i < frames; ++i) sum += std::fabs(samples[i * stride]);
  // This is the mean absolute value; samples 0.2 and -0.4 give 0.3.
  return sum / static_cast<float>(frames);
}

bool MicGate::isGateClosed(const platform::PcmBuffer& buffer) {
  const float levelNow = level(buffer);
  // frameCount goes up once per call, that is per buffer, and is what the warm-up check below
  // compares.
  frameCount += 1;

  // Only buffers below the threshold feed the noise floor, so loud buffers never raise it.
  if (levelNow < thresholdLinear) {
    belowCount += 1;
    // A zero average is seeded from the current quiet level instead of easing up from zero.
    if (noiseFloorEMA == 0.0F) {
      noiseFloorEMA = levelNow;
    } else {
      // With alpha 0.1, an average of 0.02 and a level of 0.01, the new average is 0.9·0.02 +
      // 0.1·0.01 = 0.019.
      noiseFloorEMA = (1.0F - noiseFloorAlpha) * noiseFloorEMA + noiseFloorAlpha * levelNow;
    }
    if (frameCount > warmupFrames) {
      // The candidate is the noise floor times the margin, clamped to the min and max; a floor of
      // 0.01, a margin of 3 and bounds of 0.005 to 0.05 give 0.03.
      const float candidate = std::min(thresholdMax, std::max(thresholdMin, noiseFloorEMA * noiseFloorMargin));
      // Changes of 0.001 or less are ignored, so tiny drifts neither move the threshold nor log.
      if (std::fabs(candidate - thresholdLinear) > 0.001F) {
        const float old = thresholdLinear;
        const float ema = noiseFloorEMA;
        LOG_DEBUG("[MicGate] Adaptive threshold: " + fixed(old, 4) + " \u2192 " +
                  fixed(candidate, 4) + "  (noiseFloor=" + fixed(ema, 5) + ")");
        thresholdLinear = candidate;
      }
    }
  } else {
    // Any buffer at or above the threshold resets the quiet run, so the gate opens at once.
    belowCount = 0;
  }

  // The gate closes only after hangoverFrames quiet buffers in a row. With 3, the first two quiet
  // buffers after speech still pass.
  const bool closed = belowCount >= hangoverFrames;
  LOG_DEBUG("[MicGate] level=" + fixed(levelNow, 4) + "  threshold=" + fixed(thresholdLinear, 4) +
            "  \u2192  " + (closed ? "\u274C DROP" : "\u2705 PASS"));
  return closed;
}

std::optional<std::uint32_t> MicFormatConverter::outputCapacity(std::uint32_t frames, double inputRate,
                                                                double targetRate) {
  // With 480 frames going from 48000 to 16000, the result is exactly 160, returned as 161; the
  // extra frame covers a truncated fraction.
  const double exact = static_cast<double>(frames) * targetRate / inputRate;
  // A NaN or infinite result (such as an input rate of 0), less than one frame, or too many frames
  // for uint32 after adding one gives nullopt; the caller then reports a buffer-creation failure.
  if (!std::isfinite(exact) || exact < 1.0 || exact >= 4294967295.0) return std::nullopt;
  return static_cast<std::uint32_t>(exact) + 1;
}

MicConversionResult MicFormatConverter::int16MonoSamples(const platform::PcmBuffer& buffer,
                                                         const platform::AudioFormat& target) {
  MicConversionResult result;
  const platform::AudioFormat& inputFormat = buffer.format();
  const platform::PcmBuffer* ready = &buffer;
  std::shared_ptr<platform::PcmBuffer> converted;

  // Matching formats skip conversion and drop the cached converter, so the next mismatched buffer
  // builds a fresh one.
  if (inputFormat == target) {
    converter.reset();
  } else {
    // Only the input format is compared against the cached converter's input.
    if (!converter || !(converter->inputFormat() == inputFormat)) {
      converter = platform::AudioConverter::create(inputFormat, target);
      // The flag is set even when creation fails; a null converter stays cached and creation is
      // retried on the next call.
      result.didReconfigureConverter = true;
      if (converter) {
        result.debugMessages.push_back("Mic: Configured audio converter: " + inputFormat.description() + " -> " +
                                       target.description());
      }
    }
    if (!converter) {
      result.error = "Mic: Failed to create or reconfigure converter for " + inputFormat.description() + " -> " +
                     target.description() + ".";
      return result;
    }

    const auto capacity = outputCapacity(buffer.frameLength(), inputFormat.sampleRate(), target.sampleRate());
    if (capacity) converted = platform::PcmBuffer::create(target, *capacity);
    if (!converted) {
      result.error = "Failed to create converted buffer for mic.";
      return result;
    }

    // The buffer is handed over once; asked again within this conversion, the block answers
    // "no data now". Handing the same buffer over again would put its audio in twice.
    bool handedOver = false;
    auto input = [&](std::uint32_t, AudioConverterInputStatus* status) -> const platform::PcmBuffer* {
      if (handedOver) {
        *status = AudioConverterInputStatus::noDataNow;
        return nullptr;
      }
      handedOver = true;
      *status = AudioConverterInputStatus::haveData;
      return &buffer;
    };
    std::optional<platform::AudioConverterError> conversionError;
    const AudioConverterOutputStatus status = converter->convert(*converted, &conversionError, input);

    // Either an error status or a reported error counts as failure; the status is printed as its
    // integer value.
    if (status == AudioConverterOutputStatus::error || conversionError) {
      result.error = "Mic buffer conversion failed: Status=" + std::to_string(static_cast<std::int64_t>(status)) +
                     ", Error=" + (conversionError ? conversionError->localizedDescription : "Unknown error");
      return result;
    }
    // End of stream returns neither samples nor an error.
    if (status == AudioConverterOutputStatus::endOfStream) {
      result.debugMessages.emplace_back("Mic buffer conversion: End of stream.");
      return result;
    }
    // The converted frames are still used when the input ran dry.
    if (status == AudioConverterOutputStatus::inputRanDry) {
      result.debugMessages.emplace_back("Mic buffer conversion: Input ran dry.");
    }
    ready = converted.get();
  }

  const platform::AudioFormat& readyFormat = ready->format();
  LOG_VERBOSE("Mic Tap: Processing buffer, format=" + readyFormat.description() +
              ", frameLength=" + std::to_string(ready->frameLength()));

  // When no conversion ran, this checks the input itself, so a target that is not Int16 always
  // fails here.
  if (readyFormat.commonFormat() != AudioCommonFormat::pcmFormatInt16) {
    result.error = "Mic buffer format after processing is not Int16 (" + readyFormat.description() + "). Expected " +
                   target.description() + ".";
    return result;
  }
  std::int16_t* const* channels = ready->int16ChannelData();
  if (channels == nullptr) {
    result.error = "Failed to get Int16 channel data from mic buffer (Format: " + readyFormat.description() + ").";
    return result;
  }
  if (readyFormat.channelCount() != 1) {
    result.error = "Mic buffer has " + std::to_string(readyFormat.channelCount()) + " channels, expected 1 (Format: " +
                   readyFormat.description() + ", Target: " + target.description() + ").";
    return result;
  }
  const std::uint32_t frames = ready->frameLength();
  // Zero frames leave the samples unset with no error.
  if (frames == 0) return result;
  // Copies the frames out, so the result outlives the local converted buffer.
  result.samples.emplace(channels[0], channels[0] + frames);
  return result;
}

}  // namespace kestrix
