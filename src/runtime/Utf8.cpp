/*
 * Checks UTF-8 one sequence at a time: utf8SequenceLength reads the lead byte, holds the second
 * byte to a narrowed range and needs continuation bytes after it, and isValidUtf8 and
 * replacingInvalidUtf8 both step through the input by the lengths it returns.
 */
#include "runtime/Utf8.h"

namespace kestrix {

namespace {

// A continuation byte has the form 10xxxxxx, that is 0x80..0xBF.
bool isContinuation(unsigned char c) { return (c & 0xC0U) == 0x80U; }

}  // namespace

std::size_t utf8SequenceLength(const unsigned char* b, std::size_t available) {
  const unsigned char lead = b[0];
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The allowed range of the second byte excludes overlong forms, surrogates and code points
  // above U+10FFFF.
  unsigned char secondMin = 0x80;
  unsigned char secondMax = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // For example, E0 9F BF would encode U+07FF, which has a two-byte form.
    if (lead == 0xE0) secondMin = 0xA0;
    if (lead == 0xED) secondMax = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondMin = 0x90;
    if (lead == 0xF4) secondMax = 0x8F;
  } else {
    return 0;  // continuation byte, overlong lead (C0, C1) or F5..FF
  }
  // This runs before b[1] is read, so nothing past `available` is touched.
  if (available < length) return 0;  // truncated
  if (b[1] < secondMin || b[1] > secondMax) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!isContinuation(b[i])) return 0;
  }
  return length;
}

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8SequenceLength(p + i, bytes.size() - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string replacingInvalidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8SequenceLength(p + i, bytes.size() - i);
    if (length == 0) {
      out.append(kReplacementCharacter);
      // Only one byte is skipped, so E2 82 41 gives two U+FFFD and then "A".
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace kestrix
