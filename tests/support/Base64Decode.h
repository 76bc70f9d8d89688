#pragma once
// Test support: decodes standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), to
// read back what the tool encoded.

#include <optional>
#include <string>
#include <string_view>

namespace kestrix::testing {

// The bytes, or nothing when the text is not well-formed base64.
inline std::optional<std::string> decodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  unsigned int buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      // Padding only at the end: one "=" as the last character, or "==" as the last two.
      if (i + 2 < text.size() || (i + 1 < text.size() && text[i + 1] != '=')) return std::nullopt;
      break;
    }
    const int v = value(text[i]);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6U) | static_cast<unsigned int>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> static_cast<unsigned int>(bits)) & 0xFFU));
    }
  }
  return out;
}

}  // namespace kestrix::testing
