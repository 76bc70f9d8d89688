/*
 * Appends write at the vector's end, and taking from the front only advances head_. Every append
 * ends in trim, which cuts the queue back to its limit and raises dropping_ once per episode. Any
 * removal that brings the size down to half that limit lowers dropping_ again through
 * rearmIfDrained.
 */
#include "capture/SampleQueue.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "capture/DecimalText.h"

namespace kestrix {

std::size_t maxHeldSamples(double sampleRate) {
  const double samples = std::round(kMaxHeldSeconds * sampleRate);
  // A non-positive or NaN product fails samples > 0. A product at or above half the size_t range
  // is also treated as no limit, so the cast below stays within range.
  if (!(samples > 0) || samples >= static_cast<double>(std::numeric_limits<std::size_t>::max() / 2)) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(samples);
}

std::string systemDroppingWarning() {
  return "[SystemAudioHealth] No microphone audio to pair with for " + oneDecimal(kMaxHeldSeconds) +
         "s. Dropping the oldest system audio samples.";
}

std::string micDroppingWarning() {
  return "[Mic] No system audio to pair with for " + oneDecimal(kMaxHeldSeconds) +
         "s. Dropping the oldest microphone samples.";
}

std::int16_t* SampleQueue::grow(std::size_t count) {
  const std::size_t old = storage_.size();
  // resize grows the capacity geometrically, so appends stay amortised O(count).
  storage_.resize(old + count);
  return storage_.data() + old;
}

bool SampleQueue::trim(std::size_t limit) {
  if (size() <= limit) return false;
  dropFront(size() - limit);
  // Already in a dropping episode, so this call reports nothing new.
  if (dropping_) return false;
  dropping_ = true;
  // For example, a limit of 160000 rearms the warning once the queue has drained to 80000 samples.
  rearmBelow_ = limit / 2;
  return true;
}

bool SampleQueue::append(std::span<const std::int16_t> samples, std::size_t limit) {
  if (!samples.empty()) std::copy(samples.begin(), samples.end(), grow(samples.size()));
  return trim(limit);
}

bool SampleQueue::appendStrided(const std::int16_t* first, std::size_t count, std::size_t stride,
                                std::size_t limit) {
  std::int16_t* out = grow(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = first[i * stride];
  return trim(limit);
}

bool SampleQueue::appendZeros(std::size_t count, std::size_t limit) {
  std::fill_n(grow(count), count, std::int16_t{0});
  return trim(limit);
}

void SampleQueue::dropFront(std::size_t count) {
  head_ += std::min(count, size());
  // When everything has been taken, the vector is emptied outright instead of erased.
  if (head_ == storage_.size()) {
    storage_.clear();
    head_ = 0;
  } else if (head_ >= storage_.size() - head_) {
    // What moves is no more than what was taken since the last compaction.
    storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  rearmIfDrained();
}

void SampleQueue::erase(std::size_t offset, std::size_t count) {
  if (offset >= size()) return;
  count = std::min(count, size() - offset);
  // Erasing in the middle shifts the later samples down and leaves head_ where it was.
  const auto first = storage_.begin() + static_cast<std::ptrdiff_t>(head_ + offset);
  storage_.erase(first, first + static_cast<std::ptrdiff_t>(count));
  rearmIfDrained();
}

void SampleQueue::rearmIfDrained() {
  if (dropping_ && size() <= rearmBelow_) dropping_ = false;
}

void SampleQueue::replaceFront(std::size_t count, std::span<const std::int16_t> replacement) {
  count = std::min(count, size());
  if (replacement.size() > count) return;
  // For example, count 10 and a replacement of 4 overwrite positions 6 to 9 past head_, then the
  // first 6 are dropped, so the replacement becomes the front.
  const std::size_t start = head_ + count - replacement.size();
  std::copy(replacement.begin(), replacement.end(), storage_.begin() + static_cast<std::ptrdiff_t>(start));
  dropFront(count - replacement.size());
}

void SampleQueue::clear() {
  storage_.clear();
  head_ = 0;
  // rearmBelow_ is left as it is, because trim sets it again before dropping_ can be true.
  dropping_ = false;
}

void SampleQueue::assign(std::span<const std::int16_t> samples) {
  clear();
  storage_.assign(samples.begin(), samples.end());
}

}  // namespace kestrix
