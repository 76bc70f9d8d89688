#pragma once
// Reads a byte stream as lines: split on "\n", one trailing "\r" stripped, empty lines kept,
// a last line without newline yielded at end of input.

#include <optional>
#include <stdexcept>
#include <string>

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
  explicit LineReader(int fd);
  // The next line, or nothing at end of input. Throws ReadError when reading fails.
  std::optional<InputLine> next();

 private:
  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

// Whether `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

}  // namespace kestrix
