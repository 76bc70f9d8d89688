#include "runtime/PendingLines.h"

namespace kestrix {

// Ends 3, 8, 20 with nothing written and limit 10 give 8; limit 2 gives 0.
std::size_t PendingLines::wholeLinesWithin(std::size_t limit) const {
  std::size_t end = done_;
  for (std::size_t i = next_; i < ends_.size() && ends_[i] - done_ <= limit; ++i) end = ends_[i];
  return end - done_;
}

void PendingLines::append(std::string_view line) {
  bytes_.append(line);
  ends_.push_back(bytes_.size());
}

void PendingLines::advance(std::size_t n) {
  // A write may finish several lines at once; next_ moves past each.
  done_ += n;
  while (next_ < ends_.size() && ends_[next_] <= done_) ++next_;
}

// Needs a first line that is neither begun nor absent.
void PendingLines::skipFirst() {
  done_ = ends_[next_];
  ++next_;
}

void PendingLines::keepOnlyBegun() {
  if (!begun()) {
    clear();
    return;
  }
  // done_ and next_ stay valid, since they lie within the kept line.
  bytes_.resize(ends_[next_]);
  ends_.resize(next_ + 1);
}

void PendingLines::compact() {
  if (empty()) {
    clear();
    return;
  }
  // No line is begun: what was written is exactly the lines before the first unfinished one.
  if (done_ == 0) return;
  // Ends 3, 8 with done 3 become a single end at 5, with done and next at 0.
  bytes_.erase(0, done_);
  ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(next_));
  for (std::size_t& end : ends_) end -= done_;
  done_ = 0;
  next_ = 0;
}

void PendingLines::clear() {
  bytes_.clear();
  ends_.clear();
  done_ = 0;
  next_ = 0;
}

}  // namespace kestrix
