#pragma once
// The samples of one side of a capture (16-bit mono at the target rate) waiting to be paired
// into chunks, oldest first. Appends cost O(samples appended), amortised: the storage grows
// geometrically and samples taken from the front only move a read offset, the storage being
// compacted once the taken part is at least as large as what is still held.
//
// Each append takes a limit: when the queue then holds more than the limit, the oldest samples
// are dropped down to it, so a side whose partner stops delivering holds at most that much.
// The append that starts dropping says so (true); later ones stay quiet until the queue has
// drained to half its limit, so a caller writes one warning per episode, not one per buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrix {

// How much one side may hold: this many seconds of audio at the target rate.
inline constexpr double kMaxHeldSeconds = 10.0;

// kMaxHeldSeconds of samples at `sampleRate`; no limit for a rate that is not positive.
std::size_t maxHeldSamples(double sampleRate);

// The warning lines a backend writes when one side starts dropping its oldest samples.
std::string systemDroppingWarning();
std::string micDroppingWarning();

class SampleQueue {
 public:
  std::size_t size() const { return storage_.size() - head_; }
  bool empty() const { return size() == 0; }
  // The oldest `count` samples (count <= size()); valid until the queue changes.
  std::span<const std::int16_t> front(std::size_t count) const { return {storage_.data() + head_, count}; }
  std::span<const std::int16_t> all() const { return front(size()); }

  // Append, then drop the oldest samples beyond `limit`. True when this call started dropping.
  bool append(std::span<const std::int16_t> samples, std::size_t limit);
  // Every `stride`-th sample from `first`, `count` of them.
  bool appendStrided(const std::int16_t* first, std::size_t count, std::size_t stride, std::size_t limit);
  bool appendZeros(std::size_t count, std::size_t limit);

  // Removes the oldest `count` samples (all when count >= size()).
  void dropFront(std::size_t count);
  // Removes up to `count` samples that follow the oldest `offset` (none when offset >= size()).
  void erase(std::size_t offset, std::size_t count);
  // Replaces the oldest `count` samples by `replacement` (no longer than count).
  void replaceFront(std::size_t count, std::span<const std::int16_t> replacement);
  void clear();
  // Replaces the content (for tests that set up a state).
  void assign(std::span<const std::int16_t> samples);

  // True from the append that started dropping until the queue drained to half its limit.
  bool dropping() const { return dropping_; }
  // Samples the storage has room for (what the queue costs in memory).
  std::size_t capacity() const { return storage_.capacity(); }

 private:
  std::int16_t* grow(std::size_t count);
  bool trim(std::size_t limit);
  void rearmIfDrained();

  std::vector<std::int16_t> storage_;
  std::size_t head_ = 0;  // index of the oldest sample held
  std::size_t rearmBelow_ = 0;
  bool dropping_ = false;
};

}  // namespace kestrix
