#pragma once
// PCM buffers: a format, a frame capacity, a frame length (the valid frames) and the samples,
// one buffer per channel when the format is non-interleaved. Float32 buffers expose float
// channel data, Int16 buffers int16 channel data; the other kind is absent (null).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/AudioFormat.h"
#include "platform/AudioHardware.h"

namespace kestrix::platform {

class PcmBuffer {
 public:
  // A zero-filled buffer of `frameCapacity` frames (0 is allowed) with frame length 0.
  // Null when the memory cannot be had (including an injected allocation fault).
  static std::shared_ptr<PcmBuffer> create(const AudioFormat& format, std::uint32_t frameCapacity);

  // A buffer that reads and writes the memory of `list` without copying it; the memory must
  // outlive the buffer. The list must hold bufferCount() buffers with data; the capacity
  // (and frame length) is the smallest buffer's whole frames. Null when the list does not fit
  // the format.
  static std::shared_ptr<PcmBuffer> wrapNoCopy(const AudioFormat& format, const AudioBufferList* list);

  PcmBuffer(const PcmBuffer&) = delete;
  PcmBuffer& operator=(const PcmBuffer&) = delete;

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Sets the valid frames; a value above the capacity is held to the capacity. The byte
  // sizes of the buffer list follow.
  void setFrameLength(std::uint32_t frames);

  // One pointer per channel (non-interleaved), or one pointer to interleaved samples. Null
  // for a buffer of another common format.
  float* const* floatChannelData() const;
  std::int16_t* const* int16ChannelData() const;
  // Distance in samples between two frames of one channel: the channel count when
  // interleaved, else 1.
  std::uint32_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

  // The buffers as a buffer list (byte sizes = frame length × bytes per frame).
  const AudioBufferList* audioBufferList() const { return list(); }
  AudioBufferList* mutableAudioBufferList() { return list(); }

  // A deep copy with the same capacity and frame length (null when allocation fails).
  std::shared_ptr<PcmBuffer> copy() const;

 private:
  PcmBuffer(const AudioFormat& format, std::uint32_t capacity);
  AudioBufferList* list() const { return reinterpret_cast<AudioBufferList*>(listStorage_.get()); }
  void bindPointers();

  AudioFormat format_;
  std::uint32_t frameCapacity_ = 0;
  std::uint32_t frameLength_ = 0;
  std::unique_ptr<std::byte[]> samples_;        // owned samples (null when wrapping)
  std::unique_ptr<std::byte[]> listStorage_;    // the buffer list record
  std::vector<float*> floatPointers_;
  std::vector<std::int16_t*> int16Pointers_;
  std::vector<std::byte*> bytePointers_;
};

// Test and simulator hook: called before every allocation of a PCM buffer; returning true
// makes that allocation fail. An empty function removes the hook.
using PcmBufferAllocationFaultHook = std::function<bool(const AudioFormat& format, std::uint32_t frameCapacity)>;
void setPcmBufferAllocationFaultHook(PcmBufferAllocationFaultHook hook);

}  // namespace kestrix::platform
