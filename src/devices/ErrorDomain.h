#pragma once
// The domain and code under which an error is shown when it is not one of the tool's own
// AudioCaptureError cases: errors the platform raised keep theirs, plain messages share one
// fixed pair.

#include <cstdint>
#include <exception>
#include <string>

namespace kestrix {

struct ErrorDomainAndCode {
  std::string domain;
  std::int64_t code = 0;
};

// The pair every plain-message error (TextError, and any error that carries no pair of its
// own) is shown under.
inline constexpr const char* kPlainMessageErrorDomain = "kestrix.TextError";
inline constexpr std::int64_t kPlainMessageErrorCode = 1;

// A platform error raised as an exception (the audio engine's start error) gives its own
// domain and code; any other error gives the plain-message pair.
ErrorDomainAndCode errorDomainAndCode(const std::exception& error);

}  // namespace kestrix
