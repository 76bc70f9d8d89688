#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrix {

std::string base64Encode(const unsigned char* data, std::size_t size);
inline std::string base64Encode(std::string_view bytes) {
  return base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
constexpr std::size_t base64EncodedSize(std::size_t size) { return (size + 2) / 3 * 4; }

}  // namespace kestrix
