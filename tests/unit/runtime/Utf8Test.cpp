#include "runtime/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrix {
namespace {

std::string hex(const std::string& bytes) {
  std::string out;
  for (char b : bytes) out += std::to_string(static_cast<unsigned char>(b)) + " ";
  return out;
}

TEST(Utf8, StrictValidation) {
  struct Case { std::string bytes; bool valid; };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {std::string("\0", 1), true},
      {"\x7F", true},
      {"\xC2\x80", true},                // U+0080, smallest two-byte
      {"\xDF\xBF", true},                // U+07FF
      {"\xE0\xA0\x80", true},            // U+0800, smallest three-byte
      {"\xED\x9F\xBF", true},            // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},            // U+E000, just above
      {"\xEF\xBF\xBF", true},            // U+FFFF
      {"\xF0\x90\x80\x80", true},        // U+10000
      {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF, the largest
      {"\xC0\x80", false},               // overlong NUL
      {"\xC1\xBF", false},               // overlong
      {"\xE0\x9F\xBF", false},           // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false},       // overlong four-byte
      {"\xED\xA0\x80", false},           // U+D800 surrogate
      {"\xED\xBF\xBF", false},           // U+DFFF surrogate
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xFE", false},
      {"\x80", false},                   // lone continuation byte
      {"a\xBF", false},
      {"\xC3", false},                   // truncated at the end
      {"\xE2\x82", false},
      {"\xF0\x9F\x8E", false},
      {"\xC3\x41", false},               // continuation missing
      {"\xE2\x41\xAC", false},
      {"\xE2\x82\x41", false},
      {"\xF0\x9F\x41\xA4", false},
      {"\xF0\x9F\x8E\x41", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << hex(c.bytes);
  }
}

TEST(Utf8, ReplacingInvalidBytesKeepsEveryWellFormedSequence) {
  struct Case { std::string bytes; std::string expected; };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xA4", "caf\xC3\xA9 \xF0\x9F\x8E\xA4"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                          // truncated at the end
      {"\xE2\x82z", r + r + "z"},          // each byte of a broken sequence on its own
      {"\xED\xA0\x80", r + r + r},        // surrogate
      {"\xC0\xAF\xC3\xA9", r + r + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const std::string out = replacingInvalidUtf8(c.bytes);
    EXPECT_EQ(out, c.expected) << hex(c.bytes);
    EXPECT_TRUE(isValidUtf8(out)) << hex(c.bytes);
  }
}

}  // namespace
}  // namespace kestrix
