#pragma once
// Lookup tables shared by the plain base64 encoder and the audio-line fast path. Both work on
// 12-bit halves of each 3-byte group, so one lookup yields two output characters.

#include <array>
#include <cstdint>

namespace kestrix::base64_detail {

inline constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two base64 characters for every 12-bit value.
inline constexpr auto kPairs = [] {
  std::array<std::array<char, 2>, 4096> table{};
  for (std::size_t v = 0; v < 4096; ++v) {
    table[v][0] = kAlphabet[v >> 6];
    table[v][1] = kAlphabet[v & 63];
  }
  return table;
}();

// The same two characters with "/" written as "\/" for a JSON string: up to four bytes,
// padded with zeros, and separately the number of bytes that count (two small tables stay
// in the first-level cache better than one of padded records).
struct EscapedPairs {
  std::array<std::array<char, 4>, 4096> bytes;
  std::array<std::uint8_t, 4096> length;
};

inline constexpr auto kEscapedPairs = [] {
  EscapedPairs table{};
  for (std::size_t v = 0; v < 4096; ++v) {
    std::size_t n = 0;
    for (std::size_t index : {v >> 6, v & 63}) {
      const char c = kAlphabet[index];
      if (c == '/') table.bytes[v][n++] = '\\';
      table.bytes[v][n++] = c;
    }
    table.length[v] = static_cast<std::uint8_t>(n);
  }
  return table;
}();

}  // namespace kestrix::base64_detail
