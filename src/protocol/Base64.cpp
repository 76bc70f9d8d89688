/*
 * Encodes bytes as standard padded base64. Each 3-byte group is split into two 12-bit halves, and
 * each half is looked up in the shared pair table, so one copy writes two output characters. One
 * or two trailing bytes are encoded character by character and padded with "=".
 */
#include "protocol/Base64.h"

#include <cstdint>
#include <cstring>

#include "protocol/Base64Tables.h"

namespace kestrix {

std::string base64Encode(const unsigned char* data, std::size_t size) {
  using base64_detail::kAlphabet;
  using base64_detail::kPairs;

  std::string out(base64EncodedSize(size), '\0');
  char* o = out.data();
  const unsigned char* d = data;
  for (std::size_t groups = size / 3; groups > 0; --groups, d += 3, o += 4) {
    // For example, "Man" gives v = 0x4D616E; v >> 12 = 0x4D6 maps to "TW" and v & 0xFFF = 0x16E
    // maps to "Fu", so the output is "TWFu".
    const std::uint32_t v = (std::uint32_t{d[0]} << 16) | (std::uint32_t{d[1]} << 8) | d[2];
    std::memcpy(o, kPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs[v & 0xFFF].data(), 2);
  }
  // One leftover byte yields two characters plus "==", and two leftover bytes yield three plus
  // "=". Either way the output fills exactly the size base64EncodedSize reserved.
  switch (size % 3) {
    case 1: {
      const std::uint32_t v = std::uint32_t{d[0]} << 16;
      o[0] = kAlphabet[v >> 18];
      o[1] = kAlphabet[(v >> 12) & 63];
      o[2] = '=';
      o[3] = '=';
      break;
    }
    case 2: {
      const std::uint32_t v = (std::uint32_t{d[0]} << 16) | (std::uint32_t{d[1]} << 8);
      o[0] = kAlphabet[v >> 18];
      o[1] = kAlphabet[(v >> 12) & 63];
      o[2] = kAlphabet[(v >> 6) & 63];
      o[3] = '=';
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace kestrix
