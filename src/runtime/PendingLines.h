#pragma once
// The lines a writer thread has taken from its queue and is handing to a descriptor: their
// bytes one after the other, where each ends, and how much has been written. A line is
// "begun" once part of it, but not all, has been written.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

class PendingLines {
 public:
  bool empty() const { return next_ == ends_.size(); }
  // Bytes not yet written.
  std::size_t remaining() const { return bytes_.size() - done_; }
  // True when the first unfinished line has been partly written.
  bool begun() const { return !empty() && done_ > lineStart(); }
  // Length of the first unfinished line, and what is left of it.
  std::size_t firstLength() const { return ends_[next_] - lineStart(); }
  std::size_t firstRemaining() const { return ends_[next_] - done_; }
  // Bytes from the first unwritten one on.
  const char* data() const { return bytes_.data() + done_; }
  // Bytes that make whole lines from the first unwritten one on, at most `limit` in all (0
  // when the first line alone is longer). Only meaningful when no line is begun.
  std::size_t wholeLinesWithin(std::size_t limit) const;

  void append(std::string_view line);
  // Records `n` more bytes as written.
  void advance(std::size_t n);
  // Drops the first line, which has not begun.
  void skipFirst();
  // Keeps only the begun line (if any): the lines after it will not be written.
  void keepOnlyBegun();
  // Forgets the lines already written, so that new ones can be appended; only while no line
  // is begun.
  void compact();
  void clear();

 private:
  std::size_t lineStart() const { return next_ == 0 ? 0 : ends_[next_ - 1]; }

  std::string bytes_;
  std::vector<std::size_t> ends_;  // end offset of each line in bytes_, ascending
  std::size_t done_ = 0;           // bytes written
  std::size_t next_ = 0;           // index of the first line not yet finished
};

}  // namespace kestrix
