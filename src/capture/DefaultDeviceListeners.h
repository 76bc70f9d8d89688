#pragma once
// The default-device listener removal both capture backends share. Its log lines carry the
// label of the backend that includes it, so the helper has internal linkage in each.

#include <string>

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

}  // namespace kestrix
