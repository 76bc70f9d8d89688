#pragma once
// Audio formats: linear PCM described by a common sample type, a sample rate, a channel count
// and the interleaving. A format is a small value; making one checks its parameters.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/AudioHardware.h"

namespace kestrix::platform {

enum class AudioCommonFormat : std::uint8_t {
  otherFormat = 0,  // a PCM layout without a common sample type (for example 24-bit)
  pcmFormatFloat32 = 1,
  pcmFormatInt16 = 3,
};

// The sample rates a format can be made with, in Hz. Below, a buffer holds almost no audio;
// above, sizes derived from the rate (buffers, conversions) stop being sensible.
inline constexpr double kMinimumSampleRate = 1000.0;
inline constexpr double kMaximumSampleRate = 384000.0;

class AudioFormat {
 public:
  // A format with a common sample type. Fails (nullopt) for a rate that is not a finite
  // number from kMinimumSampleRate to kMaximumSampleRate, for 0 channels and for otherFormat.
  static std::optional<AudioFormat> make(AudioCommonFormat commonFormat, double sampleRate,
                                         std::uint32_t channels, bool interleaved);
  // From a stream description: linear PCM only, native endian, 32-bit float or signed
  // integer samples; 32-bit float and 16-bit integer become their common formats, any other
  // width becomes otherFormat. Fails for anything else or for an invalid rate/channel count.
  static std::optional<AudioFormat> fromStreamDescription(const AudioStreamBasicDescription& asbd);
  // A format as a node reports it, without any check: a node without a device reports a
  // rate of 0 and 0 channels. Its users must check it before they build buffers with it.
  static AudioFormat reported(AudioCommonFormat commonFormat, double sampleRate, std::uint32_t channels,
                              bool interleaved);

  AudioCommonFormat commonFormat() const { return commonFormat_; }
  double sampleRate() const { return sampleRate_; }
  std::uint32_t channelCount() const { return channels_; }
  // A mono format counts as non-interleaved: both layouts are the same.
  bool isInterleaved() const { return interleaved_; }

  // Bytes of one sample of one channel.
  std::uint32_t bytesPerSample() const { return bitsPerChannel_ / 8; }
  // Bytes of one frame in one buffer: all channels when interleaved, else one sample.
  std::uint32_t bytesPerFrame() const;
  // Buffers a PCM buffer of this format holds: 1 when interleaved, else one per channel.
  std::uint32_t bufferCount() const { return interleaved_ ? 1 : channels_; }

  // The 40-byte stream description of this format.
  AudioStreamBasicDescription streamDescription() const;

  // Stable text, for example "1 ch, 48000 Hz, Float32" or "2 ch, 16000 Hz, Int16, interleaved".
  std::string description() const;

  bool operator==(const AudioFormat& other) const;

 private:
  AudioFormat() = default;

  AudioCommonFormat commonFormat_ = AudioCommonFormat::otherFormat;
  double sampleRate_ = 0;
  std::uint32_t channels_ = 0;
  bool interleaved_ = false;
  bool isFloat_ = false;
  std::uint32_t bitsPerChannel_ = 0;
};

// The shortest decimal text that reads back as `value`, with ".0" added to whole numbers
// ("0.0", "44100.0", "22050.5").
std::string shortestDecimal(double value);

}  // namespace kestrix::platform
