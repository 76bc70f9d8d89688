#pragma once
// Reads a byte stream as lines: split on "\n", one trailing "\r" stripped, empty lines kept,
// a last line without newline yielded at end of input. Lines that are not well-formed UTF-8
// are yielded with their bytes unchanged and flagged. Every other byte, NUL included, is kept
// as it came. A reader given a stop request ends as at the end of input once it is raised.

#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/StopRequest.h"
#include "runtime/Utf8.h"

namespace kestrix {

struct InputLine {
  std::string text;        // the line's bytes, without terminator
  bool validUtf8 = true;   // false when the bytes are not well-formed UTF-8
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
  explicit LineReader(int fd, const StopRequest* stop = nullptr);
  // The next line, or nothing at end of input (or once stopped). Blocks until a whole line
  // (or the end) is there. Throws ReadError when reading fails; interrupted reads are
  // retried.
  std::optional<InputLine> next();

 private:
  InputLine take(size_t end, size_t resume);

  // Waits until `fd_` can be read; false when the stop request was raised first.
  bool waitForInput();

  int fd_;
  const StopRequest* stop_;
  std::string buffer_;   // bytes read; lines before start_ have been handed out
  size_t start_ = 0;     // first byte of the line being assembled
  size_t scanned_ = 0;   // bytes from start_ up to here hold no '\n'
  bool eof_ = false;
};

}  // namespace kestrix
