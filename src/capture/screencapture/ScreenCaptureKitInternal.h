#pragma once
// Helpers shared by the ScreenCaptureKit backend's source files.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devices/AudioCaptureError.h"

namespace kestrix::screencapture_detail {

// A start that a stop overtook: it gives up quietly.
class CaptureAbandoned : public CaptureStoppedError {
 public:
  CaptureAbandoned() : CaptureStoppedError(kStoppedWhileStarting) {}
};

// Inside a catch block of a start that the host stopped meanwhile: passes on an error that
// already says so, and turns any other into CaptureAbandoned, since a start nobody wants any
// more has no failure to report.
[[noreturn]] inline void rethrowAsAbandoned() {
  try {
    throw;
  } catch (const CaptureStoppedError&) {
    throw;
  } catch (...) {
    throw CaptureAbandoned();
  }
}

// The shortest decimal that reads back as the same 32-bit float, with ".0" for whole values.
inline std::string shortestFloat(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[64];
  for (int precision = 1; precision <= 9; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) break;
  }
  std::string out(text);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

}  // namespace kestrix::screencapture_detail
