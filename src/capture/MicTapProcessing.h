#pragma once
// What both capture backends do with every microphone buffer: the adaptive noise gate
// (MicGate) and the conversion to mono signed 16-bit samples at the target format
// (MicFormatConverter).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioConverter.h"
#include "platform/AudioFormat.h"
#include "platform/PcmBuffer.h"

namespace kestrix {

// The outcome of converting one microphone buffer.
struct MicConversionResult {
  std::optional<std::vector<std::int16_t>> samples;  // absent when there are none
  bool didReconfigureConverter = false;               // this call built (or tried to build) a converter
  std::vector<std::string> debugMessages;             // notes, in the order they arose
  std::optional<std::string> error;                   // the failure, if any
};

// Adaptive noise gate. Counts are in buffers (one per isGateClosed call). Not locked: one
// thread at a time calls isGateClosed; the backends reset and override fields before the
// engine runs.
class MicGate {
 public:
  float thresholdLinear = 0.01F;
  std::int64_t hangoverFrames = 10;
  std::int64_t belowCount = 0;
  float noiseFloorEMA = 0.0F;
  static constexpr float noiseFloorAlpha = 0.02F;
  static constexpr float noiseFloorMargin = 3.0F;
  static constexpr float thresholdMin = 0.001F;
  static constexpr float thresholdMax = 0.05F;
  std::int64_t frameCount = 0;
  static constexpr std::int64_t warmupFrames = 50;

  // Measures the buffer's level, follows the noise floor, adapts the threshold after the
  // warm-up, and answers whether the gate is closed (the microphone has been quiet for
  // hangoverFrames buffers in a row).
  bool isGateClosed(const platform::PcmBuffer& buffer);

  // Mean absolute value of channel 0 in 32-bit float; -1 for a buffer that is not Float32,
  // has no float data or no channels; 0 for 0 frames.
  static float level(const platform::PcmBuffer& buffer);
};

// Converts microphone buffers to mono signed 16-bit in the target format, keeping one
// converter between calls. Not locked: one context at a time uses an instance.
class MicFormatConverter {
 public:
  // The converter of the last call that needed one; its input format decides whether the
  // next call reuses it. The backends clear it when they set up or stop capture.
  std::shared_ptr<platform::AudioConverter> converter;

  // Never throws; failures are in the result.
  MicConversionResult int16MonoSamples(const platform::PcmBuffer& buffer, const platform::AudioFormat& target);

  // Output frames asked of the converter for `frames` input frames: the rate ratio truncated,
  // plus one, so that the fraction left over by truncation is picked up by a later call
  // instead of piling up inside the converter. Nullopt when the truncated count is 0 or not a
  // finite count in the 32-bit range.
  static std::optional<std::uint32_t> outputCapacity(std::uint32_t frames, double inputRate, double targetRate);
};

}  // namespace kestrix
