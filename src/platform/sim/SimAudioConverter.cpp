// The simulated machine's format converter: libsoxr for rate changes (streaming, its state
// kept across calls), plain sample mapping otherwise.

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "platform/AudioConverter.h"
#include "platform/FaultHook.h"

namespace kestrix::platform {

namespace {

FaultHookSlot<AudioConverterCreationFaultHook>& creationHook() {
  static auto* slot = new FaultHookSlot<AudioConverterCreationFaultHook>();
  return *slot;
}
FaultHookSlot<AudioConverterConversionFaultHook>& conversionHook() {
  static auto* slot = new FaultHookSlot<AudioConverterConversionFaultHook>();
  return *slot;
}

constexpr const char* kErrorDomain = "kestrix.sim.AudioConverter";

// Scales by 32768 and clamps: 1.0 gives 32768, clamped to 32767; -1.0 gives -32768; NaN gives 0.
// Values in range are rounded by lrint.
inline std::int16_t floatToInt16(float x) {
  const float scaled = x * 32768.0F;
  if (std::isnan(scaled)) return 0;
  if (scaled >= 32767.0F) return 32767;
  if (scaled <= -32768.0F) return -32768;
  return static_cast<std::int16_t>(std::lrint(scaled));
}

struct SoxrDeleter {
  void operator()(soxr_t s) const { soxr_delete(s); }
};
using SoxrHandle = std::unique_ptr<struct soxr, SoxrDeleter>;

// Converted frames queue in `pending_` as interleaved float in the output's channel order, with
// `pendingRead_` marking how many samples were already delivered; convert drains that queue into
// the caller's buffer and pulls more input only while room is left.
class SimAudioConverter final : public AudioConverter {
 public:
  SimAudioConverter(const AudioFormat& from, const AudioFormat& to, SoxrHandle soxr)
      : from_(from), to_(to), channels_(to.channelCount()), soxr_(std::move(soxr)) {}

  const AudioFormat& inputFormat() const override { return from_; }
  const AudioFormat& outputFormat() const override { return to_; }

  // Unread samples divided by channels. Example: 1000 samples, 200 read, 2 channels gives 400
  // frames.
  std::uint64_t queuedOutputFrames() const override { return (pending_.size() - pendingRead_) / channels_; }

  // Clears the resampler's history, the queue and the end flag, so the converter can take a new
  // stream.
  void reset() override {
    if (soxr_) soxr_clear(soxr_.get());
    pending_.clear();
    pendingRead_ = 0;
    ended_ = false;
  }

  AudioConverterOutputStatus convert(PcmBuffer& output, std::optional<AudioConverterError>* outError,
                                     const AudioConverterInputBlock& inputBlock) override {
    if (outError) outError->reset();
    output.setFrameLength(0);
    if (auto hook = conversionHook().get()) {
      if (auto fault = (*hook)(from_, to_)) {
        if (outError) *outError = fault->error;
        return fault->status;
      }
    }
    if (!(output.format() == to_)) {
      return fail(outError, "The output buffer's format (" + output.format().description() +
                                ") does not match the converter's output format (" + to_.description() + ").");
    }

    const std::uint32_t capacity = output.frameCapacity();
    std::uint32_t written = 0;
    bool asked = false;
    // The loop drains the queue, then asks the input block for more; the block is asked at least
    // once per call, even when the queue alone filled the output.
    while (true) {
      written += drainInto(output, written);
      if (ended_) break;
      if (asked && written >= capacity) break;
      // Input frames that would fill the remaining room at the rate ratio. Example: 1024 frames
      // free, 44100 to 48000 Hz gives ceil(940.8) = 941.
      const double wanted = std::ceil(static_cast<double>(capacity - written) * from_.sampleRate() / to_.sampleRate());
      auto status = AudioConverterInputStatus::noDataNow;
      const PcmBuffer* input =
          inputBlock ? inputBlock(static_cast<std::uint32_t>(std::min(wanted, 4294967295.0)), &status) : nullptr;
      asked = true;
      // Any other status, such as noDataNow, ends this call with what was written so far.
      if (status != AudioConverterInputStatus::haveData && status != AudioConverterInputStatus::endOfStream) break;
      if (input != nullptr && input->frameLength() > 0) {
        if (!(input->format() == from_)) {
          output.setFrameLength(written);
          return fail(outError, "The input buffer's format (" + input->format().description() +
                                    ") does not match the converter's input format (" + from_.description() + ").");
        }
        if (auto problem = takeIn(*input)) {
          output.setFrameLength(written);
          return fail(outError, *problem);
        }
      } else if (status == AudioConverterInputStatus::haveData) {
        break;  // "data" without frames: nothing more can come in this call
      }
      // End of stream drains the resampler's tail into the queue; the next pass delivers it and
      // stops on `ended_`.
      if (status == AudioConverterInputStatus::endOfStream) {
        if (auto problem = flush()) {
          output.setFrameLength(written);
          return fail(outError, *problem);
        }
        ended_ = true;
      }
    }
    output.setFrameLength(written);
    // Any written frame reports data; end of stream is reported only once the queue is also empty.
    if (written > 0) return AudioConverterOutputStatus::haveData;
    if (ended_ && queuedOutputFrames() == 0) return AudioConverterOutputStatus::endOfStream;
    return AudioConverterOutputStatus::inputRanDry;
  }

 private:
  static AudioConverterOutputStatus fail(std::optional<AudioConverterError>* outError, std::string text) {
    // All converter failures carry code -50 in this domain with a text describing the cause.
    if (outError) *outError = AudioConverterError{-50, kErrorDomain, std::move(text)};
    return AudioConverterOutputStatus::error;
  }

  // Input frames as float, interleaved in the output's channel order.
  const float* gather(const PcmBuffer& input) {
    const std::uint32_t frames = input.frameLength();
    const std::uint32_t inChannels = from_.channelCount();
    const std::uint32_t stride = input.stride();
    const bool interleaved = from_.isInterleaved();
    if (channels_ == 1 && !interleaved && input.floatChannelData() != nullptr) {
      return input.floatChannelData()[0];
    }
    scratch_.assign(std::size_t{frames} * channels_, 0.0F);
    for (std::uint32_t c = 0; c < channels_; ++c) {
      if (c >= inChannels && inChannels != 1) continue;  // silent channel
      const std::uint32_t source = c < inChannels ? c : 0;
      if (auto* floats = input.floatChannelData()) {
        const float* p = interleaved ? floats[0] + source : floats[source];
        for (std::uint32_t f = 0; f < frames; ++f) scratch_[std::size_t{f} * channels_ + c] = p[std::size_t{f} * stride];
      } else if (auto* ints = input.int16ChannelData()) {
        const std::int16_t* p = interleaved ? ints[0] + source : ints[source];
        for (std::uint32_t f = 0; f < frames; ++f) {
          // Int16 samples are divided by 32768, so -32768 maps to -1.0.
          scratch_[std::size_t{f} * channels_ + c] = static_cast<float>(p[std::size_t{f} * stride]) / 32768.0F;
        }
      }
    }
    return scratch_.data();
  }

  // Maps the input to output channels, then queues it directly or feeds it through the resampler.
  // Each pass reserves the expected output plus 256 frames; the loop ends once all input is
  // consumed and the resampler made less than the room given, meaning nothing more was waiting.
  std::optional<std::string> takeIn(const PcmBuffer& input) {
    compact();
    const std::size_t frames = input.frameLength();
    const float* samples = gather(input);
    if (!soxr_) {
      pending_.insert(pending_.end(), samples, samples + frames * channels_);
      return std::nullopt;
    }
    const double ratio = to_.sampleRate() / from_.sampleRate();
    std::size_t offset = 0;
    while (true) {
      const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(frames - offset) * ratio)) + 256;
      const std::size_t before = pending_.size();
      pending_.resize(before + room * channels_);
      std::size_t used = 0;
      std::size_t made = 0;
      soxr_error_t error = soxr_process(soxr_.get(), samples + offset * channels_, frames - offset, &used,
                                        pending_.data() + before, room, &made);
      pending_.resize(before + made * channels_);
      if (error) return std::string("Resampling failed: ") + error;
      offset += used;
      if (offset >= frames && made < room) break;
    }
    return std::nullopt;
  }

  // A null input tells libsoxr the input has ended; its remaining output is taken in 4096-frame
  // blocks until a pass makes none.
  std::optional<std::string> flush() {
    if (!soxr_) return std::nullopt;
    while (true) {
      constexpr std::size_t room = 4096;
      const std::size_t before = pending_.size();
      pending_.resize(before + room * channels_);
      std::size_t made = 0;
      soxr_error_t error = soxr_process(soxr_.get(), nullptr, 0, nullptr, pending_.data() + before, room, &made);
      pending_.resize(before + made * channels_);
      if (error) return std::string("Resampling failed: ") + error;
      if (made == 0) break;
    }
    return std::nullopt;
  }

  // A fully read queue is cleared; otherwise the read prefix is erased only once it exceeds 65536
  // samples and more than half the vector. Example: size 100000 with 70000 read is compacted.
  void compact() {
    if (pendingRead_ == 0) return;
    if (pendingRead_ == pending_.size()) {
      pending_.clear();
      pendingRead_ = 0;
    } else if (pendingRead_ > 65536 && pendingRead_ * 2 > pending_.size()) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingRead_));
      pendingRead_ = 0;
    }
  }

  // Moves queued frames into `output` starting at frame `at`; returns the frames moved.
  std::uint32_t drainInto(PcmBuffer& output, std::uint32_t at) {
    const std::uint64_t available = queuedOutputFrames();
    const std::uint32_t frames =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(available, output.frameCapacity() - at));
    if (frames == 0) return 0;
    const float* source = pending_.data() + pendingRead_;
    const std::uint32_t stride = output.stride();
    const bool interleaved = to_.isInterleaved();
    for (std::uint32_t c = 0; c < channels_; ++c) {
      if (auto* floats = output.floatChannelData()) {
        float* p = (interleaved ? floats[0] + c : floats[c]) + std::size_t{at} * stride;
        for (std::uint32_t f = 0; f < frames; ++f) p[std::size_t{f} * stride] = source[std::size_t{f} * channels_ + c];
      } else if (auto* ints = output.int16ChannelData()) {
        std::int16_t* p = (interleaved ? ints[0] + c : ints[c]) + std::size_t{at} * stride;
        for (std::uint32_t f = 0; f < frames; ++f) {
          p[std::size_t{f} * stride] = floatToInt16(source[std::size_t{f} * channels_ + c]);
        }
      }
    }
    pendingRead_ += std::size_t{frames} * channels_;
    return frames;
  }

  AudioFormat from_;
  AudioFormat to_;
  std::uint32_t channels_;
  SoxrHandle soxr_;
  std::vector<float> scratch_;
  std::vector<float> pending_;  // converted frames (interleaved float) not yet delivered
  std::size_t pendingRead_ = 0;
  bool ended_ = false;
};

// Sample types the converter maps, at rates a format can be made with: a rate no machine has
// (say 1e15 Hz, which a stream description may still carry) would make the resampler's set-up
// and buffers unbounded.
bool supported(const AudioFormat& format) {
  const bool sampleType = format.commonFormat() == AudioCommonFormat::pcmFormatFloat32 ||
                          format.commonFormat() == AudioCommonFormat::pcmFormatInt16;
  return sampleType && format.sampleRate() >= kMinimumSampleRate && format.sampleRate() <= kMaximumSampleRate;
}

}  // namespace

std::shared_ptr<AudioConverter> AudioConverter::create(const AudioFormat& from, const AudioFormat& to) {
  // A creation hook returning true makes creation fail with null.
  if (auto hook = creationHook().get(); hook && (*hook)(from, to)) return nullptr;
  if (!supported(from) || !supported(to)) return nullptr;
  SoxrHandle soxr;
  // A resampler is made only when rates differ; equal rates use plain channel and sample mapping.
  // It works on interleaved float32 at the output's channel count, because gather maps channels
  // before resampling.
  if (from.sampleRate() != to.sampleRate()) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr.reset(soxr_create(from.sampleRate(), to.sampleRate(), to.channelCount(), &error, &io, &quality, nullptr));
    if (error || !soxr) return nullptr;
  }
  return std::make_shared<SimAudioConverter>(from, to, std::move(soxr));
}

void setAudioConverterCreationFaultHook(AudioConverterCreationFaultHook hook) { creationHook().set(std::move(hook)); }

void setAudioConverterConversionFaultHook(AudioConverterConversionFaultHook hook) {
  conversionHook().set(std::move(hook));
}

}  // namespace kestrix::platform
