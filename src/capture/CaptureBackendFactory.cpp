/*
 * Builds the real program's defaults for the capture facade's environment: two backend makers, a
 * test for which backend kind a service is, and four system calls. Each is a lambda that forwards
 * to the concrete backend constructors or to the platform helpers.
 */
#include "capture/CaptureBackendFactory.h"

#include <utility>

#include "capture/coreaudio/CoreAudioCaptureService.h"
#include "capture/screencapture/ScreenCaptureKitAudioService.h"
#include "devices/CoreAudioUtils.h"
#include "devices/Helpers.h"

namespace kestrix {

CaptureBackendFactory CaptureBackendFactory::platformDefault() {
  CaptureBackendFactory factory;
  factory.makeCoreAudioService = [](std::weak_ptr<InternalAudioCaptureDelegate> delegate) {
    // Each maker turns the concrete make_shared result into the base-class pointer that the Maker
    // type returns.
    return std::shared_ptr<PlatformAudioCaptureService>(std::make_shared<CoreAudioCaptureService>(std::move(delegate)));
  };
  factory.makeScreenCaptureKitService = [](std::weak_ptr<InternalAudioCaptureDelegate> delegate) {
    return std::shared_ptr<PlatformAudioCaptureService>(
        std::make_shared<ScreenCaptureKitAudioService>(std::move(delegate)));
  };
  factory.isCoreAudioService = [](const PlatformAudioCaptureService& service) {
    // A pointer dynamic_cast yields nullptr rather than throwing, so any other backend type, a
    // test fake included, answers false.
    return dynamic_cast<const CoreAudioCaptureService*>(&service) != nullptr;
  };
  return factory;
}

CaptureSystem CaptureSystem::platformDefault() {
  CaptureSystem system;
  system.operatingSystemVersion = [] { return platform::operatingSystemVersion(); };
  system.operatingSystemVersionText = [] { return getOperatingSystemVersion(); };
  system.findInputDeviceByUID = [](const std::string& uid) -> std::optional<std::uint32_t> {
    // The qualified name reaches the namespace-level function; unqualified lookup would first find
    // this struct's own data member of the same name.
    return ::kestrix::findInputDeviceByUID(uid);
  };
  system.setDefaultInputDevice = [](std::uint32_t device) { AudioObject::setDefaultInputDevice(device); };
  return system;
}

}  // namespace kestrix
