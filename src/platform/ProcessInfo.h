#pragma once
// Facts about the running system and process.

#include <cstdint>

namespace kestrix::platform {

struct OperatingSystemVersion {
  std::int64_t majorVersion = 0;
  std::int64_t minorVersion = 0;
  std::int64_t patchVersion = 0;
};

// The running system's version (on Linux: the simulated machine's).
OperatingSystemVersion operatingSystemVersion();

// True when the running version is at least major.minor.patch.
bool isOperatingSystemAtLeast(std::int64_t major, std::int64_t minor, std::int64_t patch);

// This process's id.
std::int32_t processIdentifier();

}  // namespace kestrix::platform
