#include "capture/screencapture/ScreenCaptureKitAudioService.h"

#include <utility>

#include "devices/AudioCaptureError.h"

namespace kestrix {

ScreenCaptureKitAudioService::ScreenCaptureKitAudioService(std::weak_ptr<InternalAudioCaptureDelegate> delegate)
    : delegate_(std::move(delegate)) {}

void ScreenCaptureKitAudioService::start(const CaptureConfig&) {
  throw TextError("ScreenCaptureKit capture is not available in this build yet.");
}

void ScreenCaptureKitAudioService::stop() {}

void ScreenCaptureKitAudioService::updatePreferredInputDeviceUID(const std::optional<std::string>&) {}

}  // namespace kestrix
