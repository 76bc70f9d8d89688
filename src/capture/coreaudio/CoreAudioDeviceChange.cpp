// Watches the default output and input devices on the system object, and the tap format and
// aggregate nominal rate on the current run's objects, then rebuilds capture when any of them
// changes. Each listener block holds only a weak pointer and hands the work to spawnTask, so a
// destroyed service is skipped and the CoreAudio listener thread is never blocked.
// handleDeviceChange stops capture, waits for the microphone engine to shut down and posts
// kAudioDeviceDidChangeNotification. It then retries startCapture once per entry of
// restartDelaysNanoseconds. The added-flags and the recorded listener object IDs keep every add
// paired with exactly one remove.
#define KESTRIX_LOG_UNIT "CoreAudioCaptureService"
// Default-device listeners and the restart after a device change.
#include <iterator>

#include "capture/AppConstants.h"
#include "capture/coreaudio/CoreAudioCaptureService.h"
#include "devices/CoreAudioUtils.h"
#include "capture/DefaultDeviceListeners.h"
#include "devices/AudioCaptureError.h"
#include "logging/Logger.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"

namespace kestrix {

namespace {

// Every address in this file uses global scope and the main element, so only the selector differs.
constexpr platform::AudioObjectPropertyAddress globalAddress(platform::AudioObjectPropertySelector selector) {
  return {selector, platform::kAudioObjectPropertyScopeGlobal, platform::kAudioObjectPropertyElementMain};
}

constexpr auto kDefaultOutputAddress = globalAddress(platform::kAudioHardwarePropertyDefaultOutputDevice);
constexpr auto kDefaultInputAddress = globalAddress(platform::kAudioHardwarePropertyDefaultInputDevice);
constexpr auto kTapFormatAddress = globalAddress(platform::kAudioTapPropertyFormat);
constexpr auto kNominalRateAddress = globalAddress(platform::kAudioDevicePropertyNominalSampleRate);

}  // namespace

// The listener's thread only schedules the work. If the service is gone when the task runs, lock()
// fails and nothing happens.
void CoreAudioCaptureService::triggerDeviceChange(const std::weak_ptr<CoreAudioCaptureService>& weak) {
  spawnTask([weak] {
    if (auto self = weak.lock()) self->handleDeviceChange();
  });
}

// The format listeners are tried on every call because they follow this run's tap and aggregate
// device. The default-device listeners are added once and guarded by their flags, so repeated
// calls from startSystemIO register no duplicates.
void CoreAudioCaptureService::addDeviceChangeListener() {
  addSystemFormatListeners();
  if (isDeviceListenerAdded) return;
  const std::weak_ptr<CoreAudioCaptureService> weak = weak_from_this();
  deviceChangeListener = platform::makeListenerBlock([weak](std::uint32_t, const platform::AudioObjectPropertyAddress*) {
    auto self = weak.lock();
    // A notification that arrives while no capture is running is ignored.
    if (!self || !self->isCapturing.load()) return;
    LOG_INFO("Default output device changed. Triggering rebuild.");
    triggerDeviceChange(weak);
  });
  const platform::OSStatus outputStatus = platform::AudioObjectAddPropertyListenerBlock(
      platform::kAudioObjectSystemObject, &kDefaultOutputAddress, deviceChangeListener);
  if (outputStatus == platform::noErr) {
    isDeviceListenerAdded = true;
    LOG_DEBUG("Added listener for default output device changes.");
  } else {
    report("warning", "Failed to add default output device listener (Error: " + std::to_string(outputStatus) +
                          "). Capture may fail on device switch.");
    // On failure the block is dropped and the flag stays false, so a later call tries again.
    deviceChangeListener.reset();
  }

  if (isInputDeviceListenerAdded) return;
  inputDeviceChangeListener =
      platform::makeListenerBlock([weak](std::uint32_t, const platform::AudioObjectPropertyAddress*) {
        auto self = weak.lock();
        if (!self || !self->isCapturing.load()) return;
        // A change to the device stored in overriddenInputDevice is passed to
        // defaultInputIsOwnOverride first, so the service's own override of the default input does
        // not restart capture.
        if (defaultInputIsOwnOverride(self->overriddenInputDevice.load())) return;
        LOG_INFO("Default input device changed. Triggering rebuild.");
        triggerDeviceChange(weak);
      });
  const platform::OSStatus inputStatus = platform::AudioObjectAddPropertyListenerBlock(
      platform::kAudioObjectSystemObject, &kDefaultInputAddress, inputDeviceChangeListener);
  if (inputStatus == platform::noErr) {
    isInputDeviceListenerAdded = true;
    LOG_DEBUG("Added listener for default input device changes.");
  } else {
    report("warning", "Failed to add default input device listener (Error: " + std::to_string(inputStatus) + ").");
    inputDeviceChangeListener.reset();
  }
}

void CoreAudioCaptureService::removeDeviceChangeListener() {
  removeDefaultDeviceListener(kDefaultOutputAddress, deviceChangeListener, isDeviceListenerAdded, "output");
  removeDefaultDeviceListener(kDefaultInputAddress, inputDeviceChangeListener, isInputDeviceListenerAdded, "input");
  removeSystemFormatListeners();
}

void CoreAudioCaptureService::addSystemFormatListeners() {
  // Pending means the object exists (non-zero ID) but no listener is yet recorded on it. The
  // recorded ID is what removal uses later.
  const bool tapPending = systemAudioTapID != 0 && tapFormatListenerObject == 0;
  const bool aggregatePending = systemAggregateDeviceID != 0 && aggregateRateListenerObject == 0;
  if (!tapPending && !aggregatePending) return;
  // One block serves both objects and keeps the epoch current when it was built;
  // removeSystemFormatListeners resets it, so the next run builds a fresh one.
  if (!systemFormatListener) {
    // Only the run that added the listener may restart for it: a notification that arrives
    // after that run's teardown has begun (the tap and the aggregate device fire together) is
    // already taken care of by the restart under way.
    systemFormatListener = platform::makeListenerBlock(
        [weak = weak_from_this(), epoch = captureEpoch.load()](std::uint32_t, const platform::AudioObjectPropertyAddress*) {
          auto self = weak.lock();
          if (!self || !self->runIsCurrent(epoch)) return;
          LOG_INFO("System audio format changed. Triggering rebuild.");
          spawnTask([weak, epoch] {
            auto service = weak.lock();
            if (service && service->runIsCurrent(epoch)) service->handleDeviceChange();
          });
        });
  }
  if (tapPending) {
    const platform::OSStatus status =
        platform::AudioObjectAddPropertyListenerBlock(systemAudioTapID, &kTapFormatAddress, systemFormatListener);
    if (status == platform::noErr) {
      tapFormatListenerObject = systemAudioTapID;
    } else {
      LOG_WARNING("Failed to add tap format listener (Error: " + std::to_string(status) + ").");
    }
  }
  if (aggregatePending) {
    const platform::OSStatus status = platform::AudioObjectAddPropertyListenerBlock(
        systemAggregateDeviceID, &kNominalRateAddress, systemFormatListener);
    if (status == platform::noErr) {
      aggregateRateListenerObject = systemAggregateDeviceID;
    } else {
      LOG_WARNING("Failed to add aggregate device rate listener (Error: " + std::to_string(status) + ").");
    }
  }
}

// Removal targets the objects the listener was recorded on, not the current IDs. Zero means
// nothing was registered.
void CoreAudioCaptureService::removeSystemFormatListeners() {
  if (tapFormatListenerObject != 0) {
    platform::AudioObjectRemovePropertyListenerBlock(tapFormatListenerObject, &kTapFormatAddress, systemFormatListener);
    tapFormatListenerObject = 0;
  }
  if (aggregateRateListenerObject != 0) {
    platform::AudioObjectRemovePropertyListenerBlock(aggregateRateListenerObject, &kNominalRateAddress,
                                                     systemFormatListener);
    aggregateRateListenerObject = 0;
  }
  systemFormatListener.reset();
}

// At most one handler runs at a time, and every exit path clears isHandlingDeviceChange. A trigger
// that arrives while a handler is running is dropped rather than queued.
void CoreAudioCaptureService::handleDeviceChange() {
  KESTRIX_LOG_FUNCTION("handleDeviceChange()");
  bool expected = false;
  if (!isHandlingDeviceChange.compare_exchange_strong(expected, true)) {
    LOG_DEBUG("Device change already in progress; ignoring duplicate trigger.");
    return;
  }
  std::uint64_t stops = 0;
  bool hasConfig = false;
  bool claimChanged = false;
  {
    std::unique_lock lock(stateMutex);
    // A start still setting up finishes first (its listeners may fire before it is done); a
    // stop that has begun ends capture, and then there is nothing to restart.
    phaseChanged.wait(lock, [&] { return pendingStops == 0 && (phase == Phase::idle || phase == Phase::running); });
    hasConfig = currentConfig.has_value();
    // A phase of idle while settings exist means capture was stopped on purpose, so there is
    // nothing to rebuild. Without settings the code falls through to the teardown below, even when
    // idle.
    if (phase != Phase::running && hasConfig) {
      isHandlingDeviceChange.store(false);
      return;
    }
    // From here on a host stop ends the restart: nothing is started again after it.
    stops = hostStopCount.load();
    // tellClaimChanged is called only after the lock is released.
    claimChanged = movePhaseLocked(Phase::stopping);
  }
  if (claimChanged) tellClaimChanged();
  if (!hasConfig) {
    LOG_ERROR("Device changed, but no current config found. Cannot restart.");
    stopCaptureInternal(true);
    awaitMicEngineTeardown();
    finishOwnership(Phase::idle);
    isHandlingDeviceChange.store(false);
    return;
  }
  report("status", "Audio device changed. Attempting to restart capture...");
  stopCaptureInternal(false);
  awaitMicEngineTeardown();
  finishOwnership(Phase::idle);
  // The notification is posted after teardown and before the first delay.
  platform::NotificationCenter::defaultCenter().post(kAudioDeviceDidChangeNotification, nullptr);

  // The sleep comes before every attempt, the first included. For example, an entry of 500000000
  // ns waits 0.5 s.
  const std::size_t attempts = std::size(restartDelaysNanoseconds);
  for (std::size_t k = 1; k <= attempts; ++k) {
    platform::sleepFor(static_cast<double>(restartDelaysNanoseconds[k - 1]) / 1e9);
    try {
      // Each attempt starts from the settings as they are now, so a microphone choice made
      // during the delays is kept.
      startCapture(std::nullopt, stops);
      report("status", "Capture restarted successfully after device change (attempt " + std::to_string(k) + "/" +
                           std::to_string(attempts) + ").");
      isHandlingDeviceChange.store(false);
      return;
    } catch (const CaptureStoppedError&) {
      // The host stopped capture meanwhile; its stop wins and has put the input device back.
      isHandlingDeviceChange.store(false);
      return;
    } catch (const std::exception& error) {
      // Only the last failure is reported as an error; earlier ones are only logged.
      if (k < attempts) {
        LOG_WARNING("Restart attempt " + std::to_string(k) + "/" + std::to_string(attempts) +
                    " after device change failed: " + error.what() + ". Retrying...");
      } else {
        reportError("device_change_restart_failed: Failed to restart capture after device change (" +
                    std::to_string(attempts) + " attempts): " + error.what());
        // The failed attempt left capture stopped; settings go unless a host start has
        // already taken over.
        std::lock_guard lock(stateMutex);
        if (phase == Phase::idle) currentConfig.reset();
      }
    }
  }
  // Reached only after every attempt has failed.
  isHandlingDeviceChange.store(false);
}

}  // namespace kestrix
