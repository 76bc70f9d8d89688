#pragma once
// The three interfaces of the capture chain:
//   backend (PlatformAudioCaptureService) --reports--> facade (InternalAudioCaptureDelegate)
//   facade (AudioCaptureService)          --reports--> command (AudioCaptureServiceDelegate)
// Upward references are weak (std::weak_ptr); every object in the chain is made with
// std::make_shared.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/Models.h"

namespace kestrix {

// One audio chunk: 1023 frames of two signed 16-bit little-endian samples, microphone then
// system audio (4092 bytes). Moved, never copied, on its way up to the chunk queue.
using AudioData = std::vector<std::uint8_t>;

// What a backend reports to; implemented by the facade. Callbacks come from any thread.
class InternalAudioCaptureDelegate {
 public:
  virtual ~InternalAudioCaptureDelegate() = default;

  virtual void internalDidOutputStereo(AudioData audioData) = 0;
  virtual void internalDidUpdate(const std::string& status, const std::optional<std::string>& message) = 0;
  virtual void internalDidEncounterError(const std::string& error) = 0;
  // The backend's isClaimed() may have changed: a start claimed it, or a capture or a start
  // let it go. Called after the change, from any thread (the backend's queue included), so it
  // must return at once and never call into the backend; only a delegate that waits for a
  // claim needs it.
  virtual void internalDidChangeClaim() {}
};

// What a capture backend offers. A backend is constructed idle with a weak
// InternalAudioCaptureDelegate (its `init(delegate:)`) and starts nothing until start().
class PlatformAudioCaptureService {
 public:
  virtual ~PlatformAudioCaptureService() = default;

  // Starts capture with these settings; blocks until it runs. Throws on failure; the error's
  // what() is what the facade reports.
  virtual void start(const CaptureConfig& config) = 0;
  // Ends capture; blocks until it has ended. Never throws; harmless on an idle backend.
  virtual void stop() = 0;
  // Records the microphone choice for the next microphone set-up. Returns at once and never
  // calls back into the delegate.
  virtual void updatePreferredInputDeviceUID(const std::optional<std::string>& uid) = 0;
  // True while a start or a running capture holds the backend, so that a start coming now is
  // answered at once that capture is already in progress. Returns at once, from any thread,
  // and never calls back into the delegate. Each change is told to the delegate
  // (internalDidChangeClaim), so nobody needs to ask again until then.
  virtual bool isClaimed() const = 0;
};

// What the facade reports to; implemented by the capture command.
class AudioCaptureServiceDelegate {
 public:
  virtual ~AudioCaptureServiceDelegate() = default;

  virtual void didOutputStereo(AudioData audioData) = 0;
  virtual void didUpdate(const std::string& status, const std::optional<std::string>& message) = 0;
  virtual void didEncounterError(const std::string& error) = 0;
};

}  // namespace kestrix
