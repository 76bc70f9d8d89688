// Watches the system default output and input devices through CoreAudio property listeners and,
// while capturing, rebuilds the capture when either changes. The listeners hold only weak
// references and pass the work to spawnTask. handleDeviceChange saves currentConfig, stops the
// running stream, stops internal capture, waits for engine teardown, then retries startCapture
// after growing delays. It takes a snapshot of hostStopCount_ at the start and compares it again
// at each stage, so a host stop issued during the restart ends it. Capture state and config are
// read and changed inside processingQueue calls.
#define KESTRIX_LOG_UNIT "ScreenCaptureKitAudioService"
// Default-device listeners and the restart after a device change.
#include <iterator>

#include "capture/DefaultDeviceListeners.h"
#include "capture/screencapture/ScreenCaptureKitAudioService.h"
#include "capture/screencapture/ScreenCaptureKitInternal.h"
#include "devices/CoreAudioUtils.h"
#include "logging/Logger.h"
#include "platform/Clock.h"

namespace kestrix {

namespace {

// The wait before each restart attempt, in nanoseconds: 0.3 s, 0.7 s and 1.2 s.
constexpr std::int64_t kRestartDelaysNs[] = {300000000, 700000000, 1200000000};
// The attempt count follows the delay table, which gives three attempts.
constexpr int kRestartAttempts = static_cast<int>(std::size(kRestartDelaysNs));

// The same address objects are passed to both add and remove, so each removal matches its
// registration.
const platform::AudioObjectPropertyAddress kOutputAddress{platform::kAudioHardwarePropertyDefaultOutputDevice,
                                                          platform::kAudioObjectPropertyScopeGlobal,
                                                          platform::kAudioObjectPropertyElementMain};
const platform::AudioObjectPropertyAddress kInputAddress{platform::kAudioHardwarePropertyDefaultInputDevice,
                                                         platform::kAudioObjectPropertyScopeGlobal,
                                                         platform::kAudioObjectPropertyElementMain};

}  // namespace

// Installs each listener at most once, guarded by its flag under listenerMutex_. A failed add
// reports a warning, drops the block and leaves the flag false, so a later call tries again.
void ScreenCaptureKitAudioService::addDeviceChangeListener() {
  // The blocks capture only this weak pointer, so a listener that fires after the service is gone
  // does nothing.
  const std::weak_ptr<ScreenCaptureKitAudioService> weak = weak_from_this();
  std::lock_guard lock(listenerMutex_);
  if (!isDeviceListenerAdded) {
    deviceChangeListener = platform::makeListenerBlock([weak](std::uint32_t, const platform::AudioObjectPropertyAddress*) {
      auto self = weak.lock();
      if (!self) return;
      // A device change while not capturing is ignored.
      if (!self->capturingMirror_.load()) {
        LOG_DEBUG("Output listener fired but not capturing. Ignoring.");
        return;
      }
      LOG_INFO("CoreAudio default output device changed. Triggering restart.");
      // The restart is handed to spawnTask instead of running inside the CoreAudio callback.
      spawnTask([weak] {
        if (auto s = weak.lock()) s->handleDeviceChange();
      });
    });
    const auto status =
        platform::AudioObjectAddPropertyListenerBlock(platform::kAudioObjectSystemObject, &kOutputAddress, deviceChangeListener);
    if (status == 0) {
      isDeviceListenerAdded = true;
      LOG_DEBUG("Added listener for default output device changes.");
    } else {
      reportStatus("warning", "SCK: Failed to add default output device listener (Error: " + std::to_string(status) +
                                  "). Capture may fail on device switch.");
      deviceChangeListener.reset();
    }
  }
  if (!isInputDeviceListenerAdded) {
    inputDeviceChangeListener =
        platform::makeListenerBlock([weak](std::uint32_t, const platform::AudioObjectPropertyAddress*) {
          auto self = weak.lock();
          if (!self) return;
          if (!self->capturingMirror_.load()) {
            LOG_DEBUG("Input listener fired but not capturing. Ignoring.");
            return;
          }
          // The change is skipped when defaultInputIsOwnOverride matches it against
          // overriddenMirror_, which holds the device that the mic set-up itself selected.
          if (defaultInputIsOwnOverride(self->overriddenMirror_.load())) return;
          LOG_INFO("CoreAudio default input device changed. Triggering restart.");
          spawnTask([weak] {
            if (auto s = weak.lock()) s->handleDeviceChange();
          });
        });
    const auto status = platform::AudioObjectAddPropertyListenerBlock(platform::kAudioObjectSystemObject, &kInputAddress,
                                                                      inputDeviceChangeListener);
    if (status == 0) {
      isInputDeviceListenerAdded = true;
      LOG_DEBUG("Added listener for default input device changes.");
    } else {
      reportStatus("warning",
                   "SCK: Failed to add default input device listener (Error: " + std::to_string(status) + ").");
      inputDeviceChangeListener.reset();
    }
  }
}

// Runs under the same mutex as the adds, so adding and removing never interleave.
void ScreenCaptureKitAudioService::removeDeviceChangeListener() {
  std::lock_guard lock(listenerMutex_);
  removeDefaultDeviceListener(kOutputAddress, deviceChangeListener, isDeviceListenerAdded, "output");
  removeDefaultDeviceListener(kInputAddress, inputDeviceChangeListener, isInputDeviceListenerAdded, "input");
}

// Only one restart runs at a time. The compare-exchange lets the first trigger in and turns later
// ones away until EndOfRestart clears the flag.
void ScreenCaptureKitAudioService::handleDeviceChange() {
  bool expected = false;
  if (!isHandlingDeviceChange.compare_exchange_strong(expected, true)) {
    LOG_DEBUG("Device change already in progress; ignoring duplicate trigger.");
    return;
  }
  // Whatever way the restart ends, it forgets its settings and lets the next trigger in.
  struct EndOfRestart {
    ScreenCaptureKitAudioService& self;
    ~EndOfRestart() {
      // The saved config is cleared before the flag drops, so the next trigger starts without a
      // leftover config.
      self.processingQueue.sync([this] { self.restartConfig_.reset(); });
      self.isHandlingDeviceChange.store(false);
    }
  } endOfRestart{*this};

  // A capture that a host stop is already ending is not restarted.
  const auto hostStops = processingQueue.query([&]() -> std::optional<std::uint64_t> {
    // The config and the hostStopCount_ snapshot are taken in one queue step, so they belong
    // together.
    if (isCapturing && currentConfig && hostStopsInFlight_ == 0) {
      LOG_DEBUG("Device change detected while capturing. Saving config for restart.");
      restartConfig_ = currentConfig;
      return hostStopCount_;
    }
    LOG_DEBUG("Device changed notification received, but SCK not capturing or no config. Ignoring.");
    return std::nullopt;
  });
  if (!hostStops) return;
  // A host stop since the change was seen ends the restart: the stop always wins.
  auto hostStopped = [&] { return processingQueue.query([&] { return hostStopCount_ != *hostStops; }); };

  reportStatus("status", "Audio device changed. Attempting to restart ScreenCaptureKit capture...");
  struct StreamToStop {
    bool stoppedByHost = false;
    std::shared_ptr<platform::Stream> stream;
  };
  // The host-stop check and takeStreamToStop share one queue step, so no host stop can slip
  // between them.
  const StreamToStop toStop = processingQueue.query([&] {
    if (hostStopCount_ != *hostStops) return StreamToStop{true, nullptr};
    StreamToStop taken{false, takeStreamToStop()};
    // A host stop that comes now finds no stream to stop: it waits until this one has.
    if (taken.stream) beginUnsettled();
    return taken;
  });
  if (toStop.stoppedByHost) return;
  if (toStop.stream) {
    std::optional<platform::PlatformError> error;
    {
      const Settling settling{*this};
      error = awaitCompletion([&](platform::StreamCompletion done) { toStop.stream->stopCapture(std::move(done)); });
    }
    // A failed stop is only a warning; the restart still stops internal capture and tries again.
    if (error) {
      reportStatus("warning", "Failed to stop SCK stream during device change handling: " + error->localizedDescription);
    } else {
      reportStatus("debug", "SCK stream stopped for restart.");
    }
  } else {
    reportStatus("debug", "SCK stream stopped for restart.");
  }
  // The check is repeated after the stop wait, and stopCaptureInternal(false) runs in the same
  // queue step.
  const bool stoppedByHost = processingQueue.query([&] {
    if (hostStopCount_ != *hostStops) return true;
    stopCaptureInternal(false);
    return false;
  });
  if (stoppedByHost) return;
  // Engine teardown is waited for before any restart attempt.
  awaitEngineTeardown();
  LOG_INFO("Internal capture stopped.");
  LOG_INFO("Attempting restart with captured config.");

  // Attempt k first sleeps delay k-1: for example, attempt 1 waits 0.3 s and attempt 3 waits 1.2
  // s.
  for (int k = 1; k <= kRestartAttempts; ++k) {
    platform::sleepFor(static_cast<double>(kRestartDelaysNs[k - 1]) / 1e9);
    if (hostStopped()) return;
    try {
      // An attempt that finds a capture running (the host started one during the delays)
      // restarted nothing: the restart ends without claiming success.
      if (!startCapture(std::nullopt, *hostStops)) return;
      reportStatus("status", "ScreenCaptureKit capture restarted successfully after device change (attempt " +
                                 std::to_string(k) + "/" + std::to_string(kRestartAttempts) + ").");
      return;
    } catch (const CaptureStoppedError&) {
      return;
    } catch (const std::exception& e) {
      // A failure that a host stop caused is neither retried nor reported.
      if (hostStopped()) return;
      if (k < kRestartAttempts) {
        LOG_WARNING("SCK restart attempt " + std::to_string(k) + "/" + std::to_string(kRestartAttempts) +
                    " after device change failed: " + e.what() + ". Retrying...");
      } else {
        reportError("device_change_restart_failed: Failed to restart ScreenCaptureKit capture after device change (" +
                    std::to_string(kRestartAttempts) + " attempts): " + e.what());
        // After the last failed attempt, internal capture is stopped unless a capture is running
        // by then.
        processingQueue.sync([&] {
          if (!isCapturing) stopCaptureInternal(false);
        });
      }
    }
  }
}

}  // namespace kestrix
