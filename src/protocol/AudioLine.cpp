// The audio line of the flusher thread, rendered in one pass: base64 of the chunk with "/"
// already escaped, written straight into the caller's reused string.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "protocol/Base64.h"
#include "protocol/Base64Tables.h"
#include "protocol/Json.h"

namespace kestrix {

namespace {

// Keys in ascending order: "channels", "data", "type".
constexpr std::string_view kPrefix = R"({"channels":"stereo","data":")";
constexpr std::string_view kSuffix = R"(","type":"audio"})";

// Appends one base64 character, escaping "/".
char* putEscaped(char* o, char c) {
  if (c == '/') *o++ = '\\';
  *o++ = c;
  return o;
}

}  // namespace

void renderAudioLine(const unsigned char* chunk, std::size_t size, std::string& out) {
  using base64_detail::kAlphabet;
  using base64_detail::kEscapedPairs;

  // Worst case every base64 character is "/" and doubles; the group loop stores four bytes
  // per lookup even when only two count, which the suffix written afterwards covers.
  const std::size_t worst = kPrefix.size() + 2 * base64EncodedSize(size) + kSuffix.size();
  out.resize(worst);
  char* o = out.data();
  std::memcpy(o, kPrefix.data(), kPrefix.size());
  o += kPrefix.size();

  const unsigned char* d = chunk;
  for (std::size_t groups = size / 3; groups > 0; --groups, d += 3) {
    const std::uint32_t v = (std::uint32_t{d[0]} << 16) | (std::uint32_t{d[1]} << 8) | d[2];
    const std::uint32_t high = v >> 12;
    const std::uint32_t low = v & 0xFFF;
    std::memcpy(o, kEscapedPairs.bytes[high].data(), 4);
    o += kEscapedPairs.length[high];
    std::memcpy(o, kEscapedPairs.bytes[low].data(), 4);
    o += kEscapedPairs.length[low];
  }
  switch (size % 3) {
    case 1: {
      const std::uint32_t v = std::uint32_t{d[0]} << 16;
      o = putEscaped(o, kAlphabet[v >> 18]);
      o = putEscaped(o, kAlphabet[(v >> 12) & 63]);
      *o++ = '=';
      *o++ = '=';
      break;
    }
    case 2: {
      const std::uint32_t v = (std::uint32_t{d[0]} << 16) | (std::uint32_t{d[1]} << 8);
      o = putEscaped(o, kAlphabet[v >> 18]);
      o = putEscaped(o, kAlphabet[(v >> 12) & 63]);
      o = putEscaped(o, kAlphabet[(v >> 6) & 63]);
      *o++ = '=';
      break;
    }
    default:
      break;
  }
  std::memcpy(o, kSuffix.data(), kSuffix.size());
  o += kSuffix.size();
  out.resize(static_cast<std::size_t>(o - out.data()));
}

}  // namespace kestrix
