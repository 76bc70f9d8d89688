#pragma once
// Reads a byte stream as lines: split on "\n", one trailing "\r" stripped, empty lines kept,
// a last line without newline yielded at end of input. Lines that are not well-formed UTF-8
// are yielded with their bytes unchanged and flagged. Every other byte, NUL included, is kept
// as it came. A reader given a stop request ends as at the end of input once it is raised.
//
// A reader given a line limit never holds a line longer than the limit whole: such a line is
// yielded as its first bytes and its length, and the rest of it is read and dropped up to its
// newline, so one line can take no more memory than the limit and one read.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/StopRequest.h"
#include "runtime/Utf8.h"

namespace kestrix {

struct InputLine {
  std::string text;        // the line's bytes, without terminator (of a cut line, its first bytes)
  bool validUtf8 = true;   // false when the bytes are not well-formed UTF-8 (not checked for a cut line)
  // Set for a line longer than the reader's limit: its whole length in bytes, without
  // terminator. Only its first bytes are in `text`.
  std::optional<std::uint64_t> cutLength;
};

// The longest line a reader hands out whole, and how much of a longer one it keeps.
struct LineLimit {
  std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
  std::size_t keptBytes = 0;
};

// A failed read of the input stream; what() describes it.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LineReader {
 public:
  // Reads from `fd` (not owned, not closed). With `stop`, a wait for input also ends when
  // the request is raised, and no line is yielded after that.
  explicit LineReader(int fd, const StopRequest* stop = nullptr, LineLimit limit = {});
  // The next line, or nothing at end of input (or once stopped). Blocks until a whole line
  // (or the end) is there. Throws ReadError when reading fails; interrupted reads are
  // retried.
  std::optional<InputLine> next();

 private:
  InputLine take(size_t end, size_t resume);
  // The line being assembled has outgrown the limit: keep its first bytes, drop the rest.
  void beginCutLine();
  // The first `count` bytes of the buffer belong to the cut line: count them and drop them.
  void skipCutLineBytes(size_t count);
  InputLine finishCutLine();
  // Reads once more into the buffer; false when the stop request was raised first.
  bool readMore();

  // Waits until `fd_` can be read; false when the stop request was raised first.
  bool waitForInput();

  int fd_;
  const StopRequest* stop_;
  const LineLimit limit_;
  std::string buffer_;   // bytes read; lines before start_ have been handed out
  size_t start_ = 0;     // first byte of the line being assembled
  size_t scanned_ = 0;   // bytes from start_ up to here hold no '\n'
  bool eof_ = false;
  // The line being skipped because it is longer than the limit (buffer_ then holds only
  // bytes read after those counted here).
  std::optional<InputLine> cutLine_;
  std::uint64_t cutLineBytes_ = 0;
  bool cutLineEndsInCr_ = false;
};

}  // namespace kestrix
