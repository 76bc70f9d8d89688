#pragma once
// The ScreenCaptureKit backend. Placeholder: it can be created and stopped, but its start
// fails until the capture-stream path lands in this build.

#include <memory>
#include <optional>
#include <string>

#include "capture/PlatformAudioCaptureService.h"

namespace kestrix {

class ScreenCaptureKitAudioService : public PlatformAudioCaptureService {
 public:
  explicit ScreenCaptureKitAudioService(std::weak_ptr<InternalAudioCaptureDelegate> delegate);

  void start(const CaptureConfig& config) override;
  void stop() override;
  void updatePreferredInputDeviceUID(const std::optional<std::string>& uid) override;

 private:
  std::weak_ptr<InternalAudioCaptureDelegate> delegate_;
};

}  // namespace kestrix
