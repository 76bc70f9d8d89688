#pragma once
// Names this program defines for the rest of the system.

namespace kestrix {

// Posted to the default notification centre when capture is rebuilt after an audio device
// change.
inline constexpr const char* kAudioDeviceDidChangeNotification = "com.orvane.audioDeviceDidChangeNotification";

}  // namespace kestrix
