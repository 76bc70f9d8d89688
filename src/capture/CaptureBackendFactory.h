#pragma once
// What the capture facade needs from outside itself: the backends it may create and the few
// system facts and calls it uses. The platform default serves the real program; tests
// substitute fakes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/PlatformAudioCaptureService.h"
#include "platform/ProcessInfo.h"

namespace kestrix {

struct CaptureBackendFactory {
  using Maker =
      std::function<std::shared_ptr<PlatformAudioCaptureService>(std::weak_ptr<InternalAudioCaptureDelegate>)>;

  Maker makeCoreAudioService;           // CoreAudioCaptureService(delegate)
  Maker makeScreenCaptureKitService;    // ScreenCaptureKitAudioService(delegate)
  // Whether a backend is the CoreAudio one (the only backend whose buffer failure falls back).
  std::function<bool(const PlatformAudioCaptureService&)> isCoreAudioService;

  static CaptureBackendFactory platformDefault();
};

struct CaptureSystem {
  std::function<platform::OperatingSystemVersion()> operatingSystemVersion;
  std::function<std::string()> operatingSystemVersionText;  // as get-info shows it
  std::function<std::optional<std::uint32_t>(const std::string&)> findInputDeviceByUID;
  // Makes the device the system default input; throws on failure (what() is the description).
  std::function<void(std::uint32_t)> setDefaultInputDevice;

  static CaptureSystem platformDefault();
};

struct CaptureEnvironment {
  CaptureBackendFactory backends;
  CaptureSystem system;

  static CaptureEnvironment platformDefault() {
    return {CaptureBackendFactory::platformDefault(), CaptureSystem::platformDefault()};
  }
};

// True when `version` is at least major.minor.patch, compared in that order.
inline bool isVersionAtLeast(const platform::OperatingSystemVersion& version, std::int64_t major,
                             std::int64_t minor, std::int64_t patch) {
  if (version.majorVersion != major) return version.majorVersion > major;
  if (version.minorVersion != minor) return version.minorVersion > minor;
  return version.patchVersion >= patch;
}

}  // namespace kestrix
