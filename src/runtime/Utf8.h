#pragma once
// Well-formed UTF-8: no overlong forms, no UTF-16 surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF. Shared by the line reader, the JSON writer and reader, and anything that must
// put text it did not make into a JSON line.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrix {

// Length (2 to 4) of the well-formed sequence at the start of `bytes`, which holds
// `available` bytes and starts with a byte >= 0x80; 0 when it is not one. An ASCII byte gives 1.
std::size_t utf8SequenceLength(const unsigned char* bytes, std::size_t available);

// Whether all of `bytes` is well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// `bytes` with every byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string replacingInvalidUtf8(std::string_view bytes);

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace kestrix
