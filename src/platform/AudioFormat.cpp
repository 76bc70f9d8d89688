/*
 * Builds and describes PCM formats. make accepts only Float32 or Int16 at a supported rate,
 * reported keeps whatever values it is given, and fromStreamDescription accepts little-endian
 * linear PCM whose frame and packet sizes match its sample size. Each of the three folds a
 * one-channel format to non-interleaved, so two mono formats that differ only in that flag compare
 * equal. streamDescription rebuilds a description from the stored fields.
 */
#include "platform/AudioFormat.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace kestrix::platform {

namespace {

// Used only for stream descriptions; make uses the narrower supportedRate, whose comparisons a NaN
// also fails.
bool validRate(double rate) { return std::isfinite(rate) && rate > 0; }

bool supportedRate(double rate) { return rate >= kMinimumSampleRate && rate <= kMaximumSampleRate; }

// Shortest round-trip text of a double, without any added ".0".
std::string plainShortest(double value) {
  char buffer[64];
  // Without a format argument, to_chars writes the shortest text that reads back as the same
  // double, choosing fixed or exponent form by length.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (result.ec != std::errc()) return "nan";
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string shortestDecimal(double value) {
  std::string text = plainShortest(value);
  // Infinities and NaN are returned as to_chars writes them, with no suffix.
  if (!std::isfinite(value)) return text;
  // 48000 becomes "48000.0", while 1e20 prints as "1e+20" and stays as it is.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::optional<AudioFormat> AudioFormat::make(AudioCommonFormat commonFormat, double sampleRate,
                                             std::uint32_t channels, bool interleaved) {
  // Zero channels or a rate outside the supported range gives nothing.
  if (!supportedRate(sampleRate) || channels == 0) return std::nullopt;
  AudioFormat format;
  switch (commonFormat) {
    case AudioCommonFormat::pcmFormatFloat32:
      format.isFloat_ = true;
      format.bitsPerChannel_ = 32;
      break;
    case AudioCommonFormat::pcmFormatInt16:
      format.isFloat_ = false;
      format.bitsPerChannel_ = 16;
      break;
    case AudioCommonFormat::otherFormat:
      return std::nullopt;
  }
  format.commonFormat_ = commonFormat;
  format.sampleRate_ = sampleRate;
  format.channels_ = channels;
  // A mono format is never interleaved, whatever was asked.
  format.interleaved_ = interleaved && channels > 1;
  return format;
}

// No range check, so a device's odd rate or zero channels can still be represented; any type but
// Int16 is marked float with 32 bits.
AudioFormat AudioFormat::reported(AudioCommonFormat commonFormat, double sampleRate, std::uint32_t channels,
                                  bool interleaved) {
  AudioFormat format;
  format.commonFormat_ = commonFormat;
  format.sampleRate_ = sampleRate;
  format.channels_ = channels;
  format.interleaved_ = interleaved && channels > 1;
  format.isFloat_ = commonFormat != AudioCommonFormat::pcmFormatInt16;
  format.bitsPerChannel_ = commonFormat == AudioCommonFormat::pcmFormatInt16 ? 16 : 32;
  return format;
}

std::optional<AudioFormat> AudioFormat::fromStreamDescription(const AudioStreamBasicDescription& asbd) {
  if (asbd.mFormatID != kAudioFormatLinearPCM) return std::nullopt;
  if (!validRate(asbd.mSampleRate) || asbd.mChannelsPerFrame == 0) return std::nullopt;
  if ((asbd.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0) return std::nullopt;
  const bool isFloat = (asbd.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  const bool isSigned = (asbd.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0;
  const std::uint32_t bits = asbd.mBitsPerChannel;
  // Exactly one of float and signed integer must be set, so unsigned integers are refused.
  if (isFloat == isSigned) return std::nullopt;
  // Integers in whole bytes up to 64 bits; floats of 32 or 64 bits only.
  if (bits == 0 || bits % 8 != 0 || bits > 64 || (isFloat && bits != 32 && bits != 64)) return std::nullopt;
  const bool interleaved = (asbd.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
  if (asbd.mFramesPerPacket != 1) return std::nullopt;
  // A non-interleaved frame holds one channel's sample: 16-bit stereo is 4 bytes interleaved and 2
  // non-interleaved.
  const std::uint32_t expectedFrameBytes = (bits / 8) * (interleaved ? asbd.mChannelsPerFrame : 1);
  if (asbd.mBytesPerFrame != expectedFrameBytes || asbd.mBytesPerPacket != expectedFrameBytes) return std::nullopt;

  AudioFormat format;
  format.sampleRate_ = asbd.mSampleRate;
  format.channels_ = asbd.mChannelsPerFrame;
  format.interleaved_ = interleaved && asbd.mChannelsPerFrame > 1;
  format.isFloat_ = isFloat;
  format.bitsPerChannel_ = bits;
  // Other depths, such as 24-bit integers or 64-bit floats, stay otherFormat with their flags and
  // bits.
  if (isFloat && bits == 32) {
    format.commonFormat_ = AudioCommonFormat::pcmFormatFloat32;
  } else if (!isFloat && bits == 16) {
    format.commonFormat_ = AudioCommonFormat::pcmFormatInt16;
  } else {
    format.commonFormat_ = AudioCommonFormat::otherFormat;
  }
  return format;
}

std::uint32_t AudioFormat::bytesPerFrame() const {
  return bytesPerSample() * (interleaved_ ? channels_ : 1);
}

AudioStreamBasicDescription AudioFormat::streamDescription() const {
  AudioStreamBasicDescription asbd;
  asbd.mSampleRate = sampleRate_;
  asbd.mFormatID = kAudioFormatLinearPCM;
  // For a format from make, this description passes fromStreamDescription's checks.
  asbd.mFormatFlags = (isFloat_ ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                      kAudioFormatFlagIsPacked | (interleaved_ ? 0U : kAudioFormatFlagIsNonInterleaved);
  asbd.mBytesPerPacket = bytesPerFrame();
  asbd.mFramesPerPacket = 1;
  asbd.mBytesPerFrame = bytesPerFrame();
  asbd.mChannelsPerFrame = channels_;
  asbd.mBitsPerChannel = bitsPerChannel_;
  asbd.mReserved = 0;
  return asbd;
}

std::string AudioFormat::description() const {
  std::string type;
  switch (commonFormat_) {
    case AudioCommonFormat::pcmFormatFloat32: type = "Float32"; break;
    case AudioCommonFormat::pcmFormatInt16: type = "Int16"; break;
    case AudioCommonFormat::otherFormat:
      type = std::string(isFloat_ ? "Float" : "Int") + std::to_string(bitsPerChannel_);
      break;
  }
  // For example "2 ch, 48000 Hz, Float32, interleaved"; the rate gets no ".0".
  std::string text = std::to_string(channels_) + " ch, " + plainShortest(sampleRate_) + " Hz, " + type;
  if (interleaved_) text += ", interleaved";
  return text;
}

bool AudioFormat::operator==(const AudioFormat& other) const {
  return commonFormat_ == other.commonFormat_ && sampleRate_ == other.sampleRate_ &&
         channels_ == other.channels_ && interleaved_ == other.interleaved_ && isFloat_ == other.isFloat_ &&
         bitsPerChannel_ == other.bitsPerChannel_;
}

}  // namespace kestrix::platform
