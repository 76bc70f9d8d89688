#pragma once
// Media sample buffers as the screen-capture stream delivers them: a format description
// carrying the stream description, a sample (frame) count and the audio data in a block
// buffer that can be read as an audio buffer list.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/AudioHardware.h"

namespace kestrix::platform {

// The description of the samples in a buffer.
struct AudioFormatDescription {
  AudioStreamBasicDescription streamDescription;
};
using FormatDescriptionRef = std::shared_ptr<const AudioFormatDescription>;

// The memory that holds a sample buffer's audio. Whoever holds a reference keeps the bytes
// alive.
struct BlockBuffer {
  std::vector<std::vector<std::byte>> buffers;  // one per audio buffer (channel when non-interleaved)
};
using BlockBufferRef = std::shared_ptr<const BlockBuffer>;

class SampleBuffer {
 public:
  // An audio sample buffer: `numSamples` frames described by `description` (null: a buffer
  // without format description), the bytes of each audio buffer in `block`, its first frame
  // captured at machine time `presentationTime`.
  static std::shared_ptr<SampleBuffer> makeAudio(FormatDescriptionRef description, std::int64_t numSamples,
                                                 BlockBufferRef block, bool valid = true,
                                                 double presentationTime = 0) {
    auto buffer = std::shared_ptr<SampleBuffer>(new SampleBuffer());
    buffer->description_ = std::move(description);
    buffer->numSamples_ = numSamples;
    buffer->block_ = std::move(block);
    buffer->valid_ = valid;
    buffer->presentationTime_ = presentationTime;
    return buffer;
  }

  bool isValid() const { return valid_; }
  double presentationTime() const { return presentationTime_; }
  const FormatDescriptionRef& formatDescription() const { return description_; }
  std::int64_t numSamples() const { return numSamples_; }
  const BlockBufferRef& blockBuffer() const { return block_; }

 private:
  SampleBuffer() = default;
  FormatDescriptionRef description_;
  std::int64_t numSamples_ = 0;
  BlockBufferRef block_;
  bool valid_ = true;
  double presentationTime_ = 0;
};
using SampleBufferRef = std::shared_ptr<const SampleBuffer>;

constexpr std::uint32_t kCMSampleBufferFlag_AudioBufferList_Assure16ByteAlignment = 1;
constexpr OSStatus kCMSampleBufferError_ArrayTooSmall = -12737;
constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;
constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;

inline bool CMSampleBufferIsValid(const SampleBuffer& buffer) { return buffer.isValid(); }
inline FormatDescriptionRef CMSampleBufferGetFormatDescription(const SampleBuffer& buffer) {
  return buffer.formatDescription();
}
inline std::int64_t CMSampleBufferGetNumSamples(const SampleBuffer& buffer) { return buffer.numSamples(); }
// When the buffer's first frame was captured: machine time (platform clock), in seconds.
inline double CMSampleBufferGetPresentationTimeStamp(const SampleBuffer& buffer) {
  return buffer.presentationTime();
}

// Fills `listOut` (of `listSize` bytes) with one entry per audio buffer pointing into the
// block buffer, which `blockOut` then holds. `sizeNeededOut` (may be null) receives the list
// size the buffer needs. Fails with kCMSampleBufferError_ArrayTooSmall when `listSize` is too
// small (nothing is written to the list then).
OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(const SampleBuffer& buffer,
                                                                 std::size_t* sizeNeededOut,
                                                                 AudioBufferList* listOut, std::size_t listSize,
                                                                 std::uint32_t flags, BlockBufferRef* blockOut);

// Test and simulator hook: answers a status other than 0 to make a buffer-list request fail.
using SampleBufferListFaultHook = std::function<OSStatus()>;
void setSampleBufferListFaultHook(SampleBufferListFaultHook hook);

}  // namespace kestrix::platform
