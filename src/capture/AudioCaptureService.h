#pragma once
// The capture facade: the one object the capture command talks to. It picks the backend from
// the OS version and the --force-sck flag, passes start, stop and microphone choice on to it,
// forwards the backend's chunks and reports up to its delegate, and replaces a CoreAudio
// backend that cannot build its I/O buffers by a ScreenCaptureKit backend while capture goes
// on (the fallback).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/CaptureBackendFactory.h"
#include "capture/PlatformAudioCaptureService.h"
#include "protocol/Models.h"
#include "runtime/SerialQueue.h"
#include "runtime/Task.h"

namespace kestrix {

class AudioCaptureService : public InternalAudioCaptureDelegate,
                            public std::enable_shared_from_this<AudioCaptureService> {
 public:
  enum class Backend { coreAudio, screenCaptureKit };

  // The facade's `init(delegate:forceSck:)`: chooses and creates the backend and reports
  // "Using <method> backend." to the delegate. Throws AudioCaptureError::setupFailed when no
  // backend fits the running OS.
  static std::shared_ptr<AudioCaptureService> create(std::weak_ptr<AudioCaptureServiceDelegate> delegate,
                                                     bool forceSck,
                                                     CaptureEnvironment environment = CaptureEnvironment::platformDefault());

  // Public for std::make_shared only; use create().
  struct PrivateTag {};
  AudioCaptureService(PrivateTag, std::weak_ptr<AudioCaptureServiceDelegate> delegate, CaptureEnvironment environment);
  ~AudioCaptureService() override;
  AudioCaptureService(const AudioCaptureService&) = delete;
  AudioCaptureService& operator=(const AudioCaptureService&) = delete;

  // Starts capture on the backend; blocks until the backend's start returns. Never throws:
  // failures become error reports.
  void start(const CaptureConfig& config);
  // Waits for a start in flight and for every recovery task, then stops the backend.
  void stop();
  // Records the microphone choice and makes the device the system default input.
  void setInputDevice(const std::optional<std::string>& uid);

  // InternalAudioCaptureDelegate
  void internalDidOutputStereo(AudioData audioData) override;
  void internalDidUpdate(const std::string& status, const std::optional<std::string>& message) override;
  void internalDidEncounterError(const std::string& error) override;

  // The backend chosen when the facade was created.
  Backend chosenBackend() const { return chosenBackend_; }

  static constexpr const char* coreAudioBufferError = "COREAUDIO_BUFFER_INIT_FAILURE";

 private:
  using ServicePtr = std::shared_ptr<PlatformAudioCaptureService>;

  void chooseBackend(bool forceSck);
  void runFallback(const CaptureConfig& config);

  void reportStatus(const std::string& status, const std::optional<std::string>& message) const;
  void reportError(const std::string& text) const;

  const std::weak_ptr<AudioCaptureServiceDelegate> delegate_;
  const CaptureEnvironment environment_;
  Backend chosenBackend_ = Backend::coreAudio;

  // Guarded by stateAccessQueue.
  ServicePtr platformService;
  std::optional<CaptureConfig> currentConfig;
  bool isAttemptingFallback = false;
  TaskHandle<void> errorRecoveryTask;
  bool captureRequested = false;  // between a host start and the host's stop
  // Finishes when the latest start() has returned; a fallback stops the old backend only
  // after the start that may still be setting it up.
  TaskHandle<void> startInFlight;

  SerialQueue stateAccessQueue{"com.orvane.audiocaptureservice.stateAccessQueue"};

  // Serialises start() and stop(): a stop waits for a start in flight and starts never overlap.
  std::mutex operationMutex_;
};

}  // namespace kestrix
