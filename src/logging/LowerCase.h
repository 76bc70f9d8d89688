#pragma once
// Lower-casing of UTF-8 text without a locale: ASCII, Latin-1 Supplement, Latin Extended-A,
// Greek and Cyrillic capitals become their small letters (one character for one, as the
// simple case mapping gives); everything else, invalid bytes included, is kept unchanged.

#include <string>
#include <string_view>

namespace kestrix {

std::string lowerCaseUtf8(std::string_view text);

}  // namespace kestrix
