#pragma once
// The capture facade: the one object the capture command talks to. It picks the backend from
// the OS version and the --force-sck flag, passes start, stop and microphone choice on to it,
// forwards the backend's chunks and reports up to its delegate, and replaces a CoreAudio
// backend that cannot build its I/O buffers by a ScreenCaptureKit backend while capture goes
// on (the fallback).

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

  // A start announced on one thread and run on another. It counts as in flight from the
  // moment it is announced, so a stop() issued after the announcement waits for it; when such
  // a stop comes before the start has begun, the start does nothing. Starts reach the backend
  // in the order they were announced: each one goes on once every earlier one has returned or
  // has claimed the backend, so the first claims it and a later one gets the backend's
  // "already in progress" answer, never the other way round. None waits behind a long start
  // (a permission wait, say): that start holds its claim, and the later one is answered at
  // once.
  class StartTicket {
   public:
    StartTicket(StartTicket&& other) noexcept;
    StartTicket& operator=(StartTicket&&) = delete;
    StartTicket(const StartTicket&) = delete;
    StartTicket& operator=(const StartTicket&) = delete;
    // A ticket that was never used no longer counts as in flight.
    ~StartTicket();

   private:
    friend class AudioCaptureService;
    StartTicket(std::weak_ptr<AudioCaptureService> owner, std::uint64_t sequence, std::uint64_t stopsSeen)
        : owner_(std::move(owner)), sequence_(sequence), stopsSeen_(stopsSeen) {}
    std::weak_ptr<AudioCaptureService> owner_;
    std::uint64_t sequence_;  // 1 for the first start announced, then counting up
    std::uint64_t stopsSeen_;
  };

  StartTicket announceStart();
  // Starts capture on the backend; blocks until the backend's start returns. Holds no lock
  // meanwhile, so a stop() reaches the backend while it is still starting. Never throws:
  // failures become error reports.
  void start(const CaptureConfig& config);
  void start(const CaptureConfig& config, StartTicket ticket);
  // Stops the backend at once (a backend that is still starting gives up at its next check),
  // then waits for every start in flight and every recovery task, and stops again whatever a
  // start or a fallback left running.
  void stop();
  // Records the microphone choice and makes the device the system default input.
  void setInputDevice(const std::optional<std::string>& uid);

  // InternalAudioCaptureDelegate
  void internalDidOutputStereo(AudioData audioData) override;
  void internalDidUpdate(const std::string& status, const std::optional<std::string>& message) override;
  void internalDidEncounterError(const std::string& error) override;
  void internalDidChangeClaim() override;

  // The backend chosen when the facade was created.
  Backend chosenBackend() const { return chosenBackend_; }

  static constexpr const char* coreAudioBufferError = "COREAUDIO_BUFFER_INIT_FAILURE";

 private:
  using ServicePtr = std::shared_ptr<PlatformAudioCaptureService>;

  void chooseBackend(bool forceSck);
  void finishStart(std::uint64_t sequence);
  // Waits until every start announced before `sequence` has returned or claimed the backend.
  void awaitTurn(std::uint64_t sequence);
  // Start `sequence` has returned or claimed the backend (startsMutex_ held). Returns the
  // backend reference to drop once the lock is released.
  std::shared_ptr<PlatformAudioCaptureService> markSettled(std::uint64_t sequence);
  // Stops the backend stored now; one that is neither starting nor capturing takes this as
  // nothing.
  void stopCurrentBackend();
  // `hostStops` is the host's stop count when the fallback began.
  void runFallback(const CaptureConfig& config, std::uint64_t hostStops);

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
  std::uint64_t hostStopCount = 0;
  // Finishes when the latest start() has returned; a fallback stops the old backend only
  // after the start that may still be setting it up.
  TaskHandle<void> startInFlight;

  SerialQueue stateAccessQueue{"com.orvane.audiocaptureservice.stateAccessQueue"};

  // Starts announced and not yet returned; stop() waits for them to reach zero.
  std::mutex startsMutex_;
  std::condition_variable startsFinished_;
  int startsInFlight_ = 0;
  // The order of starts (startsMutex_): every start up to `startsSettled_` has returned or
  // claimed the backend; later ones that returned early are in `settledOutOfTurn_`. The one
  // start inside the backend's start() and not yet settled is `startInBackend_` (0: none),
  // on `backendBeingStarted_`.
  std::uint64_t startsAnnounced_ = 0;
  std::uint64_t startsSettled_ = 0;
  std::set<std::uint64_t> settledOutOfTurn_;
  std::uint64_t startInBackend_ = 0;
  ServicePtr backendBeingStarted_;
  // Counts the backends' claim changes (startsMutex_), so a start waiting for the claim of the
  // one ahead asks the backend again only after a change.
  std::uint64_t claimChanges_ = 0;
};

}  // namespace kestrix
