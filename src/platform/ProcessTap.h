#pragma once
// Process taps: an audio object that captures what processes play. A tap is described by a
// tap description (which processes, mono or stereo, mute behaviour, its UUID) and created on
// the system; its stream format is the tap's 'tfmt' property (an AudioStreamBasicDescription).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/AudioHardware.h"

namespace kestrix::platform {

// A fresh random UUID in its standard upper-case string form
// ("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX").
std::string makeUUIDString();

enum class TapMuteBehavior : std::int64_t { unmuted = 0, muted = 1, mutedWhenTapped = 2 };

struct CATapDescription {
  // A mono tap of every process's output except the listed process objects.
  static CATapDescription monoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes) {
    CATapDescription d;
    d.processes = std::move(processes);
    d.isExclusive = true;
    d.isMono = true;
    return d;
  }

  std::string name;
  std::string uuid = makeUUIDString();
  std::vector<AudioObjectID> processes;
  bool isExclusive = true;  // true: `processes` are excluded; false: only they are tapped
  bool isMono = true;
  bool isPrivate = false;
  TapMuteBehavior muteBehavior = TapMuteBehavior::unmuted;
};

// Creates the tap; *outTapID is the new tap object (0 on failure).
OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description, AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap);

}  // namespace kestrix::platform
