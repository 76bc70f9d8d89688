#pragma once
// The ScreenCaptureKit backend: system audio from an audio-only screen-capture stream on a
// display, the microphone from a MicEngine; both converted to signed 16-bit mono at the target
// rate and paired into interleaved stereo chunks (1023 frames, microphone left, system right).
//
// Threads: start() and stop() run on the caller's task; MicEngine calls hop to the main
// executor; the engine's tap thread gates and converts microphone buffers and hands the
// samples on; the stream delivers its sample buffers on processingQueue, which owns the
// capture state (flag, settings, sample buffers, converters, counters, the stream, the saved
// input devices). Threads that must not wait on that queue (tap, property listeners) read
// atomic mirrors of the flag and of the overridden input device.
//
// Source files: ScreenCaptureKitAudioService.cpp (state, start, stop), ScreenCaptureKitMic.cpp
// (microphone set-up and tap), ScreenCaptureKitStreamSetup.cpp (display lookup, permission
// wait, stream set-up), ScreenCaptureKitSamples.cpp (stream callbacks and system-audio path),
// ScreenCaptureKitChunks.cpp (chunk assembly), ScreenCaptureKitDeviceChange.cpp (listeners and
// restart).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/MicEngine.h"
#include "capture/MicTapProcessing.h"
#include "capture/PlatformAudioCaptureService.h"
#include "capture/SampleQueue.h"
#include "capture/StallHeal.h"
#include "platform/AudioConverter.h"
#include "platform/AudioFormat.h"
#include "platform/AudioHardware.h"
#include "platform/PcmBuffer.h"
#include "platform/ScreenCapture.h"
#include "platform/ShareableContent.h"
#include "protocol/Models.h"
#include "runtime/SerialQueue.h"
#include "runtime/Task.h"

namespace kestrix {

// A platform error passed on unchanged: what() is its localized description.
class PlatformErrorException : public std::runtime_error {
 public:
  explicit PlatformErrorException(platform::PlatformError error)
      : std::runtime_error(error.localizedDescription), error_(std::move(error)) {}
  const platform::PlatformError& error() const { return error_; }

 private:
  platform::PlatformError error_;
};

class ScreenCaptureKitAudioService : public PlatformAudioCaptureService,
                                     public platform::StreamOutput,
                                     public platform::StreamDelegate,
                                     public std::enable_shared_from_this<ScreenCaptureKitAudioService> {
 public:
  explicit ScreenCaptureKitAudioService(std::weak_ptr<InternalAudioCaptureDelegate> delegate);
  ~ScreenCaptureKitAudioService() override;
  ScreenCaptureKitAudioService(const ScreenCaptureKitAudioService&) = delete;
  ScreenCaptureKitAudioService& operator=(const ScreenCaptureKitAudioService&) = delete;

  void start(const CaptureConfig& config) override;
  void stop() override;
  void updatePreferredInputDeviceUID(const std::optional<std::string>& uid) override;
  bool isClaimed() const override { return capturingMirror_.load(); }

  // Stream callbacks: sample buffers on processingQueue, the error stop on any thread.
  void streamDidOutputSampleBuffer(platform::Stream& stream, const platform::SampleBufferRef& sampleBuffer,
                                   platform::StreamOutputType type) override;
  void streamDidStopWithError(platform::Stream& stream, const platform::PlatformError& error) override;

  // What the capture state looks like now (read on processingQueue); for diagnostics and tests.
  struct Snapshot {
    bool isCapturing = false;
    bool hasConfig = false;
    bool hasStream = false;
    std::size_t micBuffered = 0;
    std::size_t systemBuffered = 0;
    std::int64_t framesSeen = 0;
    std::int64_t systemSilentChunkCount = 0;
    bool hasSystemConverter = false;
    bool hasMicConverter = false;
    std::optional<platform::AudioObjectID> previousDefaultInputDevice;
    std::optional<platform::AudioObjectID> overriddenInputDevice;
    bool listenersAdded = false;
    bool restartInProgress = false;
    std::uint64_t hostStops = 0;  // stop() calls that have begun
  };
  Snapshot snapshot();

  static constexpr std::int64_t bufferChunkSize = 1023;
  static constexpr std::uint32_t outputChannels = 2;
  static constexpr double systemSilenceThreshold = 50.0;
  static constexpr std::int64_t systemSilenceAlertAfter = 100;

 private:
  struct ContentResult {
    std::optional<platform::ShareableContent> content;
    std::optional<platform::PlatformError> error;
  };

  // Starts a capture with the host's settings or, for a restart (`restartHostStops`: the count
  // of host stops when the device change was seen), with restartConfig_ as it stands when the
  // attempt claims the capture flag. False when a capture was already running, so this call
  // started nothing.
  bool startCapture(const std::optional<CaptureConfig>& hostConfig, std::optional<std::uint64_t> restartHostStops);
  void stopCaptureInternal(bool restoreInputDevice);  // on processingQueue
  // Reports as the start holding `token` (reportStartStatus).
  void setupMicCapture(const platform::AudioFormat& targetFormat, std::uint64_t token);
  // Starts the prepared engine unless the start holding `token` was overtaken by a stop; the
  // test and the start run in one block on the main executor, where the stop's engine
  // teardown also runs, so a stop can never find the engine half started.
  void startMicEngine(std::uint64_t token);
  // The stream to ask to stop: the running one, handed out once (on processingQueue), so that a
  // host stop and a restart never both stop it.
  std::shared_ptr<platform::Stream> takeStreamToStop();
  // Puts the saved previous default input back, unless a third device has been made the
  // default since, and forgets it (on processingQueue).
  void restoreSavedInputDevice();
  // Builds the audio-only stream and stores it in scStream; the caller reports it configured.
  std::shared_ptr<platform::Stream> setupScreenCaptureStream(const platform::Display& display,
                                                             const platform::AudioFormat& targetFormat,
                                                             double sampleRate);
  void waitForTCCGrant(double pollInterval, double timeout, std::uint64_t token);
  platform::Display getMainDisplayWithPermissionHandling(std::optional<platform::DisplayID> displayId,
                                                         std::uint64_t token);
  void handleSampleBuffer(const platform::SampleBufferRef& sampleBuffer);  // on processingQueue
  // On processingQueue; `captured`: the machine time the buffer's audio covers.
  void processSystemAudioBuffer(platform::PcmBuffer& inputBuffer, const platform::AudioFormat& nativeFormat,
                                const platform::AudioFormat& processingFormat, const CaptureSpan& captured);
  void processBuffers();                                                        // on processingQueue
  void addDeviceChangeListener();
  void removeDeviceChangeListener();
  void handleDeviceChange();

  // Whether the start holding `token` is still the capture that is wanted.
  bool stillCurrent(std::uint64_t token);
  void throwIfAbandoned(std::uint64_t token);
  // A status report of the start holding `token`, made only while that start is still wanted;
  // otherwise the start gives up. A stop that overtakes the start writes its first line only
  // after such a report, so no line of a start comes after "Stopping ScreenCaptureKit
  // capture...".
  void reportStartStatus(std::uint64_t token, const std::string& status, const std::string& message);
  // Sets isCapturing and its mirror, and tells the delegate when the claim changes (on
  // processingQueue).
  void setCapturing(bool capturing);
  // Tells the waits of a start whether their capture is still wanted (on processingQueue,
  // after isCapturing or captureToken_ changed).
  void publishCaptureState();
  // Sleeps `seconds` of machine time; false at once when the start holding `token` is no
  // longer wanted.
  bool sleepUnlessAbandoned(std::uint64_t token, double seconds);
  // Undoes what a start overtaken by a stop has set up.
  void abandonStart(const std::shared_ptr<platform::Stream>& stream, bool streamStarted);
  // A start that has claimed the capture flag, and a restart that stops the stream it took,
  // are under way from beginUnsettled() (on processingQueue, in the block that claims the
  // flag or takes the stream) until the Settling guard they then hold goes. A host stop
  // waits until none is left (awaitSettled), so that a stream or an engine they started or
  // are still stopping cannot outlive the stop, nor the process that ends after it.
  struct Settling {
    ScreenCaptureKitAudioService& service;
    ~Settling();
  };
  void beginUnsettled();
  void awaitSettled();
  void requestEngineTeardown();  // on processingQueue
  void awaitEngineTeardown();
  // The shareable content as the platform answers it; the start holding `token` gives up
  // (CaptureAbandoned) as soon as it is no longer wanted, and the late answer is dropped.
  ContentResult awaitShareableContent(std::uint64_t token);
  static std::optional<platform::PlatformError> awaitCompletion(
      const std::function<void(platform::StreamCompletion)>& operation);

  void reportStatus(const std::string& status, const std::string& message) const;
  void reportError(const std::string& text) const;

  const std::weak_ptr<InternalAudioCaptureDelegate> delegate_;

  // Serialises the capture state below; declared first so that it goes last.
  SerialQueue processingQueue{"com.orvane.sck.processingQueue"};

  // ---- owned by processingQueue ----
  double targetSampleRate = 16000.0;
  std::int64_t targetBitDepth = 16;
  std::optional<CaptureConfig> currentConfig;
  // The settings a running restart starts each attempt from; the microphone choice follows
  // updatePreferredInputDeviceUID while the restart runs. Absent when no restart runs.
  std::optional<CaptureConfig> restartConfig_;
  bool micOnly = false;
  std::optional<platform::AudioObjectID> previousDefaultInputDevice;
  // The device this backend made the default when it saved previousDefaultInputDevice; a
  // set-up keeps the saved device only while the default is still this one, and a stop puts
  // it back only while no third device has been made the default.
  std::optional<platform::AudioObjectID> selectedInputDevice_;
  std::optional<platform::AudioObjectID> overriddenInputDevice;
  std::optional<platform::AudioFormat> monoTargetFormat;
  std::optional<platform::AudioFormat> stereoOutputFormat;
  std::shared_ptr<platform::Stream> scStream;
  bool scStreamRunning_ = false;  // scStream started and not yet asked to stop
  bool isCapturing = false;
  std::int64_t framesSeen = 0;
  std::int64_t systemSilentChunkCount = 0;
  SampleQueue micBuffer;
  SampleQueue systemBuffer;
  StallHeal heal{micBuffer, systemBuffer};
  std::shared_ptr<platform::AudioConverter> systemAudioConverter;
  std::uint64_t captureToken_ = 0;   // changes with every claim of the flag and every internal stop
  std::uint64_t hostStopCount_ = 0;  // stops asked by the host
  int hostStopsInFlight_ = 0;        // host stops of a running capture not yet finished

  // ---- mirrors for threads that must not wait on processingQueue ----
  std::atomic<bool> capturingMirror_{false};
  std::atomic<platform::AudioObjectID> overriddenMirror_{0};

  // The capture the waits of a start belong to: captureToken_ while capturing, else 0. Set by
  // publishCaptureState, so a stop wakes a start that waits for a platform answer at once.
  std::mutex waitMutex_;
  std::condition_variable waitChanged_;
  std::uint64_t liveToken_ = 0;

  // What a host stop waits for (beginUnsettled).
  std::mutex settleMutex_;
  std::condition_variable settled_;
  int unsettled_ = 0;

  // Held by a start while it checks that it is still wanted and writes a report; a stop passes
  // through it after it has overtaken the start, before its own first report.
  std::mutex startReportMutex_;

  // A restart is running (test and set in one step).
  std::atomic<bool> isHandlingDeviceChange{false};

  // The gate is used by the tap thread while the engine runs and reset by start before it runs.
  MicGate micGate;
  // MicEngine operations run on the main executor.
  MicEngine micEngine;

  std::mutex teardownMutex_;
  TaskHandle<void> micEngineTeardown;

  std::mutex micConverterMutex_;  // the tap thread converts while set-up and stop replace it
  MicFormatConverter micConverter;

  std::mutex listenerMutex_;
  platform::AudioObjectPropertyListenerBlock deviceChangeListener;
  platform::AudioObjectPropertyListenerBlock inputDeviceChangeListener;
  bool isDeviceListenerAdded = false;
  bool isInputDeviceListenerAdded = false;
};

}  // namespace kestrix
