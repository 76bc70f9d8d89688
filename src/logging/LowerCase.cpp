#include "logging/LowerCase.h"

#include <cstddef>

namespace kestrix {

namespace {

// The small letter of `c` in the scripts this file covers, or `c` itself.
char32_t lowerCodePoint(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 0x20;
  if (c < 0xC0) return c;
  // Latin-1 Supplement: À..Þ except ×.
  if (c <= 0xDE) return c == 0xD7 ? c : c + 0x20;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A: capitals and small letters alternate, the capital first, except in
    // the two runs where the small letter comes first, and a few letters without a pair.
    if (c == 0x130) return U'i';  // capital I with dot above
    if (c == 0x178) return 0xFF;  // capital Y with diaeresis
    if (c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x370 && c <= 0x3FF) {
    // Greek: the capitals with tonos, then the basic capitals (U+03A2 is unassigned).
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 0x3F;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
    return c;
  }
  if (c >= 0x400 && c <= 0x52F) {
    // Cyrillic and its supplement.
    if (c <= 0x40F) return c + 0x50;
    if (c <= 0x42F) return c + 0x20;
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 1) ? c + 1 : c;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || c >= 0x4D0) return (c % 2 == 0) ? c + 1 : c;
    return c;
  }
  return c;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string lowerCaseUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lowerCodePoint(lead));
      ++i;
      continue;
    }
    // Every letter this file changes has a two-byte form (U+0080..U+07FF); other sequences,
    // valid or not, are copied as they are.
    if (lead >= 0xC2 && lead <= 0xDF && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if ((next & 0xC0) == 0x80) {
        const char32_t c = (static_cast<char32_t>(lead & 0x1F) << 6) | (next & 0x3F);
        appendUtf8(out, lowerCodePoint(c));
        i += 2;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

}  // namespace kestrix
