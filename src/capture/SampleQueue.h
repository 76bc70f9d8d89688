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
//
// The queue also keeps where its side's audio stands in machine time, for healing a stall
// (StallHeal.h); clear() forgets it with the samples.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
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

// The machine time (platform clock, seconds) that a delivered buffer's audio covers.
struct CaptureSpan {
  double start = 0;
  double end = 0;
};

// A stall healed: how long the side that delivered again had delivered nothing, whether that
// was its first buffer (its partner began earlier), and how many partner samples were dropped
// or are due to go as they arrive.
struct HealedStall {
  double stalledSeconds = 0;
  bool began = false;
  std::size_t dropped = 0;
};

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
  // Removes up to `count` samples that follow the oldest `keep` (none when keep >= size()).
  void dropAfter(std::size_t keep, std::size_t count);
  // `count` more samples appended are dropped as they arrive. With none due yet, the next
  // `after` samples appended are kept first.
  void dropUpcoming(std::size_t count, std::size_t after = 0) {
    if (dropNext_ == 0) keepNext_ = after;
    dropNext_ += count;
  }
  // Nothing appended from now on is dropped as it arrives.
  void cancelUpcomingDrop() { keepNext_ = dropNext_ = 0; }
  // Replaces the oldest `count` samples by `replacement` (no longer than count).
  void replaceFront(std::size_t count, std::span<const std::int16_t> replacement);
  void clear();
  // Replaces the content (for tests that set up a state).
  void assign(std::span<const std::int16_t> samples);

  // True from the append that started dropping until the queue drained to half its limit.
  bool dropping() const { return dropping_; }
  // Samples the storage has room for (what the queue costs in memory).
  std::size_t capacity() const { return storage_.capacity(); }
  // Samples offered to the queue since it was cleared, and how many of them were appended (the
  // others were dropped as they arrived).
  std::uint64_t offered() const { return offered_; }
  std::uint64_t appended() const { return appended_; }

  // A stretch of this side's audio held in the queue: when it was captured, and how many of the
  // queue's samples hold it.
  struct Segment {
    double start = 0;
    double end = 0;
    std::size_t samples = 0;
  };
  // Where this side's audio stands in machine time (kept by StallHeal.cpp).
  struct Timeline {
    // The end of the audio last delivered or, before the first delivery, the moment the
    // partner side began to deliver (`delivered` false). Absent before either.
    std::optional<double> until;
    bool delivered = false;
    // Samples' worth of delivered audio that this side's converter holds back still: they come
    // out ahead of the audio of its next buffer.
    double held = 0;
    // The audio held in the queue that was captured after the end of the partner's, oldest
    // first: the queue's newest samples, as many as the segments hold.
    std::deque<Segment> ahead;
    // The last delivery until its samples are counted: what it covers, whether they came out of
    // the converter, and offered() and appended() before it.
    std::optional<CaptureSpan> pending;
    bool pendingConverted = true;
    std::uint64_t offeredBefore = 0;
    std::uint64_t appendedBefore = 0;
    // The partner's heal that set this side's audio of its gap to go as it comes, while this
    // side was further behind than a stall: told once this side's next buffer shows that the
    // audio is coming (none when this side turns out to have stalled too).
    std::optional<HealedStall> healAwaitingUs;
  };
  Timeline& timeline() { return timeline_; }
  const Timeline& timeline() const { return timeline_; }

 private:
  std::int16_t* grow(std::size_t count);
  bool trim(std::size_t limit);
  // Of the `count` samples just appended at the end, removes those due to be dropped, and
  // counts what was offered and what was kept.
  void dropDue(std::size_t count);

  std::vector<std::int16_t> storage_;
  std::size_t head_ = 0;  // index of the oldest sample held
  std::size_t rearmBelow_ = 0;
  bool dropping_ = false;
  std::size_t keepNext_ = 0;  // arriving samples kept before those due are dropped
  std::size_t dropNext_ = 0;
  std::uint64_t offered_ = 0;
  std::uint64_t appended_ = 0;
  Timeline timeline_;
};

}  // namespace kestrix
