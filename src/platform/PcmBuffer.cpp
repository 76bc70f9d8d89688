/*
 * Builds PCM buffers whose sample memory is either owned or borrowed. `create` allocates one
 * zero-filled block that holds every audio buffer back to back, plus a separate buffer-list record
 * pointing into it. `wrapNoCopy` builds only the list record, pointing at the caller's memory.
 * Both finish with `bindPointers`, which caches per-buffer byte and typed pointers from the list.
 * `setFrameLength` keeps each entry's byte size equal to the frame length times the bytes per
 * frame. A fault hook consulted before each allocation can make either factory, and so `copy`,
 * return null.
 */
#include "platform/PcmBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/FaultHook.h"

namespace kestrix::platform {

namespace {

// The largest block one buffer may ask for; anything above is treated as an allocation
// failure rather than an attempt that may bring the process down.
constexpr std::uint64_t kMaxBufferBytes = std::uint64_t{1} << 31;

// The slot is created with `new` and never deleted, so the hook stays reachable during static
// destruction.
FaultHookSlot<PcmBufferAllocationFaultHook>& allocationHook() {
  static auto* slot = new FaultHookSlot<PcmBufferAllocationFaultHook>();
  return *slot;
}

bool allocationFaultInjected(const AudioFormat& format, std::uint32_t capacity) {
  const auto hook = allocationHook().get();
  // With no hook set, no fault is injected.
  return hook && (*hook)(format, capacity);
}

}  // namespace

void setPcmBufferAllocationFaultHook(PcmBufferAllocationFaultHook hook) { allocationHook().set(std::move(hook)); }

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t capacity)
    : format_(format), frameCapacity_(capacity) {}

std::shared_ptr<PcmBuffer> PcmBuffer::create(const AudioFormat& format, std::uint32_t frameCapacity) {
  if (allocationFaultInjected(format, frameCapacity)) return nullptr;
  // The sizes are computed in 64 bits, so a large capacity times the frame size cannot wrap. For
  // example, 48000 frames × 8 bytes × 2 buffers is 768000 bytes, well under the 2^31 limit.
  const std::uint64_t bytesPerBuffer = std::uint64_t{frameCapacity} * format.bytesPerFrame();
  const std::uint64_t total = bytesPerBuffer * format.bufferCount();
  if (total > kMaxBufferBytes || format.bytesPerFrame() == 0) return nullptr;

  // `nothrow` makes a failed allocation yield null instead of throwing. The constructor is
  // private, so the object is built here with `new` rather than through `make_shared`.
  std::shared_ptr<PcmBuffer> buffer(new (std::nothrow) PcmBuffer(format, frameCapacity));
  if (!buffer) return nullptr;
  // At least one byte so that every channel pointer is valid, also for capacity 0.
  buffer->samples_.reset(new (std::nothrow) std::byte[total == 0 ? 1 : total]());
  buffer->listStorage_.reset(new (std::nothrow) std::byte[audioBufferListSize(format.bufferCount())]());
  if (!buffer->samples_ || !buffer->listStorage_) return nullptr;

  AudioBufferList* list = buffer->list();
  list->mNumberBuffers = format.bufferCount();
  for (std::uint32_t i = 0; i < format.bufferCount(); ++i) {
    AudioBuffer& entry = list->mBuffers[i];
    entry.mNumberChannels = format.isInterleaved() ? format.channelCount() : 1;
    // Buffer i starts i × bytesPerBuffer bytes into the block. When the total is 0, every entry
    // shares the single placeholder byte.
    entry.mData = total == 0 ? buffer->samples_.get() : buffer->samples_.get() + bytesPerBuffer * i;
    // A byte size of 0 matches the starting frame length of 0.
    entry.mDataByteSize = 0;
  }
  // This must run after the list is filled, because it reads each entry's `mData`.
  buffer->bindPointers();
  return buffer;
}

std::shared_ptr<PcmBuffer> PcmBuffer::wrapNoCopy(const AudioFormat& format, const AudioBufferList* source) {
  if (source == nullptr || source->mNumberBuffers != format.bufferCount()) return nullptr;
  // The hook sees capacity 0 here, because the real capacity is not known until the list has been
  // scanned.
  if (allocationFaultInjected(format, 0)) return nullptr;
  const std::uint32_t frameBytes = format.bytesPerFrame();
  std::uint32_t capacity = UINT32_MAX;
  for (std::uint32_t i = 0; i < source->mNumberBuffers; ++i) {
    const AudioBuffer& entry = source->mBuffers[i];
    if (entry.mData == nullptr) return nullptr;
    // The capacity counts whole frames only. Buffers of 1000 and 1002 bytes with 4-byte frames
    // both give 250 frames.
    capacity = std::min(capacity, entry.mDataByteSize / frameBytes);
  }
  std::shared_ptr<PcmBuffer> buffer(new (std::nothrow) PcmBuffer(format, capacity));
  if (!buffer) return nullptr;
  buffer->listStorage_.reset(new (std::nothrow) std::byte[audioBufferListSize(format.bufferCount())]());
  if (!buffer->listStorage_) return nullptr;
  AudioBufferList* list = buffer->list();
  list->mNumberBuffers = source->mNumberBuffers;
  for (std::uint32_t i = 0; i < source->mNumberBuffers; ++i) {
    list->mBuffers[i].mNumberChannels = source->mBuffers[i].mNumberChannels;
    list->mBuffers[i].mData = source->mBuffers[i].mData;
  }
  buffer->bindPointers();
  // The wrapped memory counts as fully valid. This call also rewrites the list's byte sizes to
  // whole frames.
  buffer->setFrameLength(capacity);
  return buffer;
}

void PcmBuffer::bindPointers() {
  const AudioBufferList* buffers = list();
  bytePointers_.assign(buffers->mNumberBuffers, nullptr);
  for (std::uint32_t i = 0; i < buffers->mNumberBuffers; ++i) {
    bytePointers_[i] = static_cast<std::byte*>(buffers->mBuffers[i].mData);
  }
  // Only Float32 and Int16 formats fill typed pointers; with any other format both vectors stay
  // empty, so both accessors return null.
  if (format_.commonFormat() == AudioCommonFormat::pcmFormatFloat32) {
    for (std::uint32_t i = 0; i < buffers->mNumberBuffers; ++i) {
      floatPointers_.push_back(static_cast<float*>(buffers->mBuffers[i].mData));
    }
  } else if (format_.commonFormat() == AudioCommonFormat::pcmFormatInt16) {
    for (std::uint32_t i = 0; i < buffers->mNumberBuffers; ++i) {
      int16Pointers_.push_back(static_cast<std::int16_t*>(buffers->mBuffers[i].mData));
    }
  }
}

void PcmBuffer::setFrameLength(std::uint32_t frames) {
  // Example: setFrameLength(500) on a buffer with capacity 480 stores 480, and each entry's byte
  // size becomes 480 × bytesPerFrame.
  frameLength_ = std::min(frames, frameCapacity_);
  AudioBufferList* buffers = list();
  for (std::uint32_t i = 0; i < buffers->mNumberBuffers; ++i) {
    buffers->mBuffers[i].mDataByteSize = frameLength_ * format_.bytesPerFrame();
  }
}

float* const* PcmBuffer::floatChannelData() const {
  return floatPointers_.empty() ? nullptr : floatPointers_.data();
}

std::int16_t* const* PcmBuffer::int16ChannelData() const {
  return int16Pointers_.empty() ? nullptr : int16Pointers_.data();
}

std::shared_ptr<PcmBuffer> PcmBuffer::copy() const {
  auto clone = create(format_, frameCapacity_);
  if (!clone) return nullptr;
  // The whole capacity is copied, not just the valid frames, so the clone's contents beyond the
  // frame length match too.
  const std::size_t bytes = std::size_t{frameCapacity_} * format_.bytesPerFrame();
  for (std::uint32_t i = 0; i < format_.bufferCount(); ++i) {
    if (bytes > 0) std::memcpy(clone->bytePointers_[i], bytePointers_[i], bytes);
  }
  clone->setFrameLength(frameLength_);
  return clone;
}

}  // namespace kestrix::platform
