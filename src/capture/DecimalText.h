#pragma once
// Fixed-decimal number texts used in the backends' status and log lines.

#include <cstdio>
#include <string>

namespace kestrix {

// One decimal, as "6.4".
inline std::string oneDecimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Rounded to a whole number, as "16000".
inline std::string noDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

}  // namespace kestrix
