#pragma once
// The CoreAudio process-tap backend. Placeholder: it can be created and stopped, but its
// start fails until the process-tap capture lands in this build.

#include <memory>
#include <optional>
#include <string>

#include "capture/PlatformAudioCaptureService.h"

namespace kestrix {

class CoreAudioCaptureService : public PlatformAudioCaptureService {
 public:
  explicit CoreAudioCaptureService(std::weak_ptr<InternalAudioCaptureDelegate> delegate);

  void start(const CaptureConfig& config) override;
  void stop() override;
  void updatePreferredInputDeviceUID(const std::optional<std::string>& uid) override;

 private:
  std::weak_ptr<InternalAudioCaptureDelegate> delegate_;
};

}  // namespace kestrix
