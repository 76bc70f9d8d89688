#pragma once
// Capture-device authorisation for audio (the microphone), and the listen-event (input
// monitoring) access used by the keyboard monitor.

#include <functional>

namespace kestrix::platform {

// Values the platform reports; any other integer is possible and means "unrecognised".
constexpr int kAuthorizationStatusNotDetermined = 0;
constexpr int kAuthorizationStatusRestricted = 1;
constexpr int kAuthorizationStatusDenied = 2;
constexpr int kAuthorizationStatusAuthorized = 3;

// The microphone authorisation status for the audio media type.
int authorizationStatus();

// Asks the user for microphone access. `completion` is called exactly once, on another
// thread, with the answer (after the machine's answer delay).
void requestAccess(std::function<void(bool granted)> completion);

// Input monitoring: whether this process may listen to keyboard events; the request shows
// the system prompt (when not yet decided) and answers the current state at once.
bool preflightListenEventAccess();
bool requestListenEventAccess();

}  // namespace kestrix::platform
