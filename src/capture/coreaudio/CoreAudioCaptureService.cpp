#include "capture/coreaudio/CoreAudioCaptureService.h"

#include <utility>

#include "devices/AudioCaptureError.h"

namespace kestrix {

CoreAudioCaptureService::CoreAudioCaptureService(std::weak_ptr<InternalAudioCaptureDelegate> delegate)
    : delegate_(std::move(delegate)) {}

void CoreAudioCaptureService::start(const CaptureConfig&) {
  throw TextError("CoreAudio capture is not available in this build yet.");
}

void CoreAudioCaptureService::stop() {}

void CoreAudioCaptureService::updatePreferredInputDeviceUID(const std::optional<std::string>&) {}

}  // namespace kestrix
