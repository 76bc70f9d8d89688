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

using screencapture_detail::CaptureAbandoned;

namespace {

constexpr std::int64_t kRestartDelaysNs[] = {300000000, 700000000, 1200000000};
constexpr int kRestartAttempts = static_cast<int>(std::size(kRestartDelaysNs));

const platform::AudioObjectPropertyAddress kOutputAddress{platform::kAudioHardwarePropertyDefaultOutputDevice,
                                                          platform::kAudioObjectPropertyScopeGlobal,
                                                          platform::kAudioObjectPropertyElementMain};
const platform::AudioObjectPropertyAddress kInputAddress{platform::kAudioHardwarePropertyDefaultInputDevice,
                                                         platform::kAudioObjectPropertyScopeGlobal,
                                                         platform::kAudioObjectPropertyElementMain};

}  // namespace

void ScreenCaptureKitAudioService::addDeviceChangeListener() {
  const std::weak_ptr<ScreenCaptureKitAudioService> weak = weak_from_this();
  std::lock_guard lock(listenerMutex_);
  if (!isDeviceListenerAdded) {
    deviceChangeListener = platform::makeListenerBlock([weak](std::uint32_t, const platform::AudioObjectPropertyAddress*) {
      auto self = weak.lock();
      if (!self) return;
      if (!self->capturingMirror_.load()) {
        LOG_DEBUG("Output listener fired but not capturing. Ignoring.");
        return;
      }
      LOG_INFO("CoreAudio default output device changed. Triggering restart.");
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
          if (const platform::AudioObjectID overridden = self->overriddenMirror_.load(); overridden != 0) {
            try {
              if (AudioObject::readDefaultInputDevice() == overridden) {
                LOG_DEBUG("Input listener fired for our own override (device " + std::to_string(overridden) +
                          "). Ignoring.");
                return;
              }
            } catch (const std::exception&) {
              // Unreadable: treated as any other change.
            }
          }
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

void ScreenCaptureKitAudioService::removeDeviceChangeListener() {
  std::lock_guard lock(listenerMutex_);
  removeDefaultDeviceListener(kOutputAddress, deviceChangeListener, isDeviceListenerAdded, "output");
  removeDefaultDeviceListener(kInputAddress, inputDeviceChangeListener, isInputDeviceListenerAdded, "input");
}

void ScreenCaptureKitAudioService::handleDeviceChange() {
  bool expected = false;
  if (!isHandlingDeviceChange.compare_exchange_strong(expected, true)) {
    LOG_DEBUG("Device change already in progress; ignoring duplicate trigger.");
    return;
  }
  struct Saved {
    CaptureConfig config;
    std::uint64_t hostStops = 0;
  };
  const auto saved = processingQueue.query([&]() -> std::optional<Saved> {
    if (isCapturing && currentConfig) {
      LOG_DEBUG("Device change detected while capturing. Saving config for restart.");
      return Saved{*currentConfig, hostStopCount_};
    }
    LOG_DEBUG("Device changed notification received, but SCK not capturing or no config. Ignoring.");
    return std::nullopt;
  });
  if (!saved) {
    isHandlingDeviceChange.store(false);
    return;
  }
  // A host stop since the change was seen ends the restart: the stop always wins.
  auto hostStopped = [&] { return processingQueue.query([&] { return hostStopCount_ != saved->hostStops; }); };

  reportStatus("status", "Audio device changed. Attempting to restart ScreenCaptureKit capture...");
  const auto stream = processingQueue.query([&] { return scStream; });
  if (stream) {
    auto error = awaitCompletion([&](platform::StreamCompletion done) { stream->stopCapture(std::move(done)); });
    if (error) {
      reportStatus("warning", "Failed to stop SCK stream during device change handling: " + error->localizedDescription);
    } else {
      reportStatus("debug", "SCK stream stopped for restart.");
    }
  } else {
    reportStatus("debug", "SCK stream stopped for restart.");
  }
  const bool stoppedByHost = processingQueue.query([&] {
    if (hostStopCount_ != saved->hostStops) return true;
    stopCaptureInternal(false);
    return false;
  });
  if (stoppedByHost) {
    isHandlingDeviceChange.store(false);
    return;
  }
  awaitEngineTeardown();
  LOG_INFO("Internal capture stopped.");
  LOG_INFO("Attempting restart with captured config.");

  for (int k = 1; k <= kRestartAttempts; ++k) {
    platform::sleepFor(static_cast<double>(kRestartDelaysNs[k - 1]) / 1e9);
    if (hostStopped()) break;
    try {
      startCapture(saved->config, saved->hostStops);
      reportStatus("status", "ScreenCaptureKit capture restarted successfully after device change (attempt " +
                                 std::to_string(k) + "/" + std::to_string(kRestartAttempts) + ").");
      isHandlingDeviceChange.store(false);
      return;
    } catch (const CaptureAbandoned&) {
      break;
    } catch (const std::exception& e) {
      if (hostStopped()) break;
      if (k < kRestartAttempts) {
        LOG_WARNING("SCK restart attempt " + std::to_string(k) + "/" + std::to_string(kRestartAttempts) +
                    " after device change failed: " + e.what() + ". Retrying...");
      } else {
        reportError("device_change_restart_failed: Failed to restart ScreenCaptureKit capture after device change (" +
                    std::to_string(kRestartAttempts) + " attempts): " + e.what());
        processingQueue.sync([&] {
          if (!isCapturing) stopCaptureInternal(false);
        });
      }
    }
  }
  isHandlingDeviceChange.store(false);
}

}  // namespace kestrix
