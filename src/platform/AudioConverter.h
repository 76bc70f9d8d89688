#pragma once
// The format converter: turns PCM buffers of one format into another (sample type, channel
// count, sample rate). It pulls its input through a block and keeps its resampling state
// (phase and filter history) from call to call, so a stream converted buffer by buffer is the
// same as the stream converted in one piece.
//
// Rules:
// - Float32 to Int16: multiply by 32768, round to nearest, clamp to [-32768, 32767]. Int16 to
//   Float32: divide by 32768.
// - Channels: output channel i is input channel i; a mono input feeds every output channel;
//   output channels beyond the input's are silent otherwise. So several channels to one
//   takes channel 0 (a channel map, not a mix).
// - Equal rates: samples pass through without filtering (bit-exact for equal formats).
// - Every input frame handed over is used exactly once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/AudioFormat.h"
#include "platform/PcmBuffer.h"

namespace kestrix::platform {

enum class AudioConverterInputStatus : std::int64_t { haveData = 0, noDataNow = 1, endOfStream = 2 };

enum class AudioConverterOutputStatus : std::int64_t { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

struct AudioConverterError {
  std::int64_t code = 0;
  std::string domain;
  std::string localizedDescription;
};

// Asked for input: `inNumberOfPackets` is how many input frames would fill the output. The
// block sets *outStatus and returns a buffer in the converter's input format (haveData), or
// null (noDataNow: nothing more for this call; endOfStream: the stream is over). The
// converter reads the buffer's samples before the block is called again or convert returns.
using AudioConverterInputBlock =
    std::function<const PcmBuffer*(std::uint32_t inNumberOfPackets, AudioConverterInputStatus* outStatus)>;

class AudioConverter {
 public:
  // Null when the formats cannot be converted (or creation fails by an injected fault).
  static std::shared_ptr<AudioConverter> create(const AudioFormat& from, const AudioFormat& to);

  virtual ~AudioConverter() = default;

  virtual const AudioFormat& inputFormat() const = 0;
  virtual const AudioFormat& outputFormat() const = 0;

  // Fills `output` (of the output format) from its start, up to its capacity, and sets its
  // frame length to the frames written. The block is asked for input at least once per call
  // (until it has reported endOfStream) and again while the output is not full; converted
  // frames that do not fit stay queued for the next call.
  // Status: haveData when frames were written; inputRanDry when none were written and the
  // input paused (noDataNow); endOfStream when the input has ended and nothing is left;
  // error (with *outError filled in) when the conversion failed.
  virtual AudioConverterOutputStatus convert(PcmBuffer& output, std::optional<AudioConverterError>* outError,
                                             const AudioConverterInputBlock& inputBlock) = 0;

  // Forgets all state: queued output, filter history, end of stream.
  virtual void reset() = 0;

  // Converted frames waiting for the next call (in the output rate).
  virtual std::uint64_t queuedOutputFrames() const = 0;
};

// Fault injection (tests and the simulated machine). The creation hook returns true to make a
// creation fail. The conversion hook may return a result that a convert call gives instead of
// converting (the call then takes no input).
struct AudioConverterFault {
  AudioConverterOutputStatus status = AudioConverterOutputStatus::error;
  std::optional<AudioConverterError> error;
};
using AudioConverterCreationFaultHook = std::function<bool(const AudioFormat& from, const AudioFormat& to)>;
using AudioConverterConversionFaultHook =
    std::function<std::optional<AudioConverterFault>(const AudioFormat& from, const AudioFormat& to)>;
void setAudioConverterCreationFaultHook(AudioConverterCreationFaultHook hook);
void setAudioConverterConversionFaultHook(AudioConverterConversionFaultHook hook);

}  // namespace kestrix::platform
