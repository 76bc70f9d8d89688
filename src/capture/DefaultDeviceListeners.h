#pragma once
// The default-device listener helpers both capture backends share. Its log lines carry the
// label of the backend that includes it, so the helper has internal linkage in each.

#include <exception>
#include <string>

#include "devices/CoreAudioUtils.h"
#include "logging/Logger.h"
#include "platform/AudioHardware.h"

namespace kestrix {

// Removes one default-device listener from the system object when it was added; `which` is
// "output" or "input", as the log lines name it. Either way the listener counts as gone.
[[maybe_unused]] static void removeDefaultDeviceListener(const platform::AudioObjectPropertyAddress& address,
                                                         platform::AudioObjectPropertyListenerBlock& block,
                                                         bool& added, const std::string& which) {
  if (!added || !block) return;
  const platform::OSStatus status =
      platform::AudioObjectRemovePropertyListenerBlock(platform::kAudioObjectSystemObject, &address, block);
  if (status == platform::noErr) {
    LOG_DEBUG("Removed listener for default " + which + " device changes.");
  } else {
    LOG_WARNING("Failed to remove default " + which + " device listener (Error: " + std::to_string(status) + ").");
  }
  added = false;
  block.reset();
}

// True when the default input is the device the tool itself selected (`overridden`, 0 when
// none): the change the listener heard is then the tool's own and starts no restart. An
// unreadable default counts as a real change.
[[maybe_unused]] static bool defaultInputIsOwnOverride(platform::AudioObjectID overridden) {
  if (overridden == 0) return false;
  try {
    if (AudioObject::readDefaultInputDevice() != overridden) return false;
  } catch (const std::exception&) {
    return false;
  }
  LOG_DEBUG("Input listener fired for our own override (device " + std::to_string(overridden) + "). Ignoring.");
  return true;
}

}  // namespace kestrix
