#pragma once
// The CoreAudio process-tap backend: the system audio comes from a process tap wrapped in a
// private aggregate device, the microphone from the audio engine; both are converted to signed
// 16-bit mono at the target rate and paired into stereo chunks (microphone left, system right)
// on the serial processing queue.
//
// Threads: start, stop and the restart run on task threads. One of them at a time owns the
// system objects (tap, aggregate device, I/O block, engine, listeners, saved input devices):
// it claims them by moving `phase` under `stateMutex`, which is held only for such short
// steps and never while anything is awaited (the user's permission answer, the main executor,
// a teardown). A host stop counts itself first, so a start still running gives up at its next
// check; the stop then waits for that start to settle. The I/O block runs on the aggregate
// device's I/O thread, the microphone tap handler on the engine's tap thread, the listener
// blocks on the notifier thread; those only read atomics and hand work to the processing
// queue, which alone owns the sample buffers, the converters' state and the chunk assembly.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/MicEngine.h"
#include "capture/MicTapProcessing.h"
#include "capture/PlatformAudioCaptureService.h"
#include "capture/SampleQueue.h"
#include "capture/StallHeal.h"
#include "platform/AggregateDevice.h"
#include "platform/AudioConverter.h"
#include "platform/AudioFormat.h"
#include "platform/AudioHardware.h"
#include "platform/PcmBuffer.h"
#include "protocol/Models.h"
#include "runtime/SerialQueue.h"
#include "runtime/Task.h"

namespace kestrix {

class CoreAudioCaptureServiceTestAccess;

class CoreAudioCaptureService : public PlatformAudioCaptureService,
                                public std::enable_shared_from_this<CoreAudioCaptureService> {
 public:
  explicit CoreAudioCaptureService(std::weak_ptr<InternalAudioCaptureDelegate> delegate);
  // A service dropped while capturing releases its listeners, I/O block, aggregate device and
  // tap silently (no reports), so nothing keeps running that nothing owns. The engine stops
  // with its own wrapper.
  ~CoreAudioCaptureService() override;
  CoreAudioCaptureService(const CoreAudioCaptureService&) = delete;
  CoreAudioCaptureService& operator=(const CoreAudioCaptureService&) = delete;

  void start(const CaptureConfig& config) override;
  void stop() override;
  void updatePreferredInputDeviceUID(const std::optional<std::string>& uid) override;
  bool isClaimed() const override {
    std::lock_guard lock(stateMutex);
    return claimedLocked();
  }

  std::weak_ptr<InternalAudioCaptureDelegate> delegate;

  static constexpr std::int64_t bufferChunkSize = 1023;
  static constexpr double systemSilenceThreshold = 50.0;
  static constexpr std::int64_t systemSilenceAlertAfter = 100;
  // Delays before the restart attempts after a device change, in nanoseconds.
  static constexpr std::int64_t restartDelaysNanoseconds[3] = {300'000'000, 700'000'000, 1'200'000'000};

 private:
  friend class CoreAudioCaptureServiceTestAccess;

  // What the processing queue alone reads and writes.
  struct QueueState {
    SampleQueue micBuffer;
    SampleQueue systemBuffer;
    StallHeal heal{micBuffer, systemBuffer};
    std::int64_t framesSeen = 0;
    std::int64_t systemSilentChunkCount = 0;
    std::shared_ptr<platform::AudioConverter> systemAudioConverter;
    std::optional<platform::AudioFormat> monoTargetFormat;  // the queue's copy for this run
    double targetSampleRate = 16000.0;
    bool micOnly = false;
  };

  // Who owns the system objects: nobody (idle), a start, a running capture, or a stop or a
  // restart's teardown.
  enum class Phase { idle, starting, running, stopping };

  // ---- start and stop (CoreAudioCaptureService.cpp) ----
  // A host start passes its settings; a restart's attempt passes none (it starts from the
  // settings current now) and the count of host stops when the device change was taken up.
  void startCapture(const std::optional<CaptureConfig>& config, std::optional<std::uint64_t> stopsAtTrigger);
  void runStartSequence(const CaptureConfig& config, std::uint64_t stops);
  void buildCapture(std::uint64_t stops);
  void abandonStart();
  void finishOwnership(Phase next);
  bool claimedLocked() const { return phase == Phase::starting || phase == Phase::running; }
  // Moves `phase` (stateMutex held); true when that changes what isClaimed() answers, which
  // the caller then tells the delegate once the lock is released (tellClaimChanged).
  bool movePhaseLocked(Phase next);
  void tellClaimChanged() const;
  bool stoppedSince(std::uint64_t stops) const { return hostStopCount.load() != stops; }
  void giveUpIfStopped(std::uint64_t stops) const;
  void awaitMicEngineTeardown() const;
  void stopCaptureInternal(bool restoreInputDevice);
  void restoreSavedInputDevice();
  void report(const std::string& status, const std::string& message) const;
  void reportError(const std::string& error) const;

  // ---- device-change listeners and restart (CoreAudioDeviceChange.cpp) ----
  void addDeviceChangeListener();
  void removeDeviceChangeListener();
  void handleDeviceChange();
  static void triggerDeviceChange(const std::weak_ptr<CoreAudioCaptureService>& weak);
  // A new rate of the output device changes the tap's format and the aggregate device's rate
  // without any default device changing; these listeners restart capture for it, as a device
  // change does, so the tap, the aggregate device and the converter are built for the new rate.
  void addSystemFormatListeners();
  void removeSystemFormatListeners();

  // ---- process tap and aggregate device (CoreAudioTap.cpp) ----
  void setupSystemAudioTapAndReadFormat();
  void destroySystemAudioTap();
  void dumpProcessDiagnostics();

  // ---- microphone path (CoreAudioMic.cpp) ----
  void setupMicCapture(const platform::AudioFormat& targetFormat);
  // `capturedAt`: machine time at which the tap's buffer was complete.
  void processMicBuffer(bool closed, std::uint32_t frames, const std::shared_ptr<platform::PcmBuffer>& buffer,
                        double capturedAt);

  // ---- system-audio I/O path (CoreAudioIO.cpp) ----
  void setupSystemCaptureIO(const platform::AudioFormat& nativeTapFormat, const platform::AudioFormat& targetFormat);
  // `captured`: the machine time the I/O cycle's audio covers.
  void processSystemAudioBuffer(const std::shared_ptr<platform::PcmBuffer>& inputBuffer,
                                const platform::AudioFormat& nativeFormat,
                                const platform::AudioFormat& processingFormat, const CaptureSpan& captured);
  void startSystemIO();
  void stopSystemIO();
  // `cycleTime`: machine time at which the cycle's input was complete.
  void handleIOCycle(const platform::AudioBufferList* inputData, const platform::AudioFormat& nativeTapFormat,
                     const platform::AudioFormat& targetFormat, std::uint64_t epoch, double cycleTime);

  // ---- chunk assembly (CoreAudioChunks.cpp) ----
  void processBuffers();

  // Whether queued work of run `epoch` may still be used.
  bool runIsCurrent(std::uint64_t epoch) const {
    return isCapturing.load() && captureEpoch.load() == epoch;
  }

  const std::string coreAudioBufferError = "COREAUDIO_BUFFER_INIT_FAILURE";
  const std::uint32_t outputChannels = 2;
  std::int64_t targetBitDepth = 16;

  // Guards `phase`, `pendingStops` and `currentConfig`; never held across a wait.
  mutable std::mutex stateMutex;
  std::condition_variable phaseChanged;
  Phase phase = Phase::idle;
  std::uint32_t pendingStops = 0;  // host stops that have not finished yet
  // Counts the host's stops (changed before a stop waits for anything): a start or a restart
  // that sees it change gives up.
  std::atomic<std::uint64_t> hostStopCount{0};

  // Fields without a note of their own belong to the owner of the system objects.
  MicGate micGate;  // tap thread, or the start sequence while no engine runs
  std::optional<platform::AudioFormat> monoTargetFormat;
  std::optional<platform::AudioFormat> stereoOutputFormat;
  std::optional<platform::AudioFormat> systemTapFormat;
  // Used on the main thread only; shared with the teardown task, which may outlive the service.
  const std::shared_ptr<MicEngine> micEngine = std::make_shared<MicEngine>();
  std::optional<TaskHandle<void>> micEngineTeardown;
  platform::AudioObjectID systemAudioTapID = 0;
  platform::AudioObjectID systemAggregateDeviceID = 0;
  std::optional<platform::AudioDeviceIOProcID> systemDeviceIOProcID;
  std::atomic<bool> isCapturing{false};
  std::atomic<std::uint64_t> captureEpoch{0};  // bumped when a run begins and ends
  SerialQueue processingQueue{"com.orvane.coreaudio.processingQueue"};
  QueueState queueState;  // processing queue only
  MicFormatConverter micConverter;  // processing queue only
  std::atomic<double> targetSampleRate{16000.0};
  std::atomic<bool> shouldCheckHFP{true};
  platform::AudioObjectPropertyListenerBlock deviceChangeListener;
  platform::AudioObjectPropertyListenerBlock inputDeviceChangeListener;
  bool isDeviceListenerAdded = false;
  bool isInputDeviceListenerAdded = false;
  // The tap-format and aggregate-rate listeners, on the objects they were added to (0: none).
  platform::AudioObjectPropertyListenerBlock systemFormatListener;
  platform::AudioObjectID tapFormatListenerObject = 0;
  platform::AudioObjectID aggregateRateListenerObject = 0;
  std::optional<CaptureConfig> currentConfig;  // stateMutex
  std::atomic<bool> micOnly{false};
  std::optional<platform::AudioObjectID> previousDefaultInputDevice;  // owner
  // The device this tool made (or found already) the default input while a previous default
  // is saved; a set-up that finds another default keeps no saved device, and a stop puts the
  // saved one back only while no third device has been made the default (owner).
  std::optional<platform::AudioObjectID> selectedInputDevice;
  std::atomic<platform::AudioObjectID> overriddenInputDevice{0};  // 0: none
  std::atomic<bool> isHandlingDeviceChange{false};
};

}  // namespace kestrix
