#pragma once
// System facts, the device list of get-info, the permission probes and the sample-level
// functions.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/PcmBuffer.h"
#include "protocol/Models.h"

namespace kestrix {

// The running system's version: major.minor.patch in decimal, e.g. "14.2.1".
std::string getOperatingSystemVersion();

// Devices with at least one input or output channel, in system order. Throws TextError when
// the device list cannot be read; a device whose channel counts cannot be read is skipped
// after one warning line on standard error.
std::vector<DeviceInfo> getAudioDevices();

// Returns when the microphone may be used (asking the user when not yet determined and
// blocking until the answer). Throws AudioCaptureError otherwise.
//
// `shouldGiveUp`, when given, lets the caller's own stop end the wait: it is asked before the
// user is asked and then on every poll of the platform clock while the answer is awaited
// (every kMicrophonePermissionPollSeconds of machine time). Once it answers true the function
// throws CaptureStoppedError with kStoppedWhileWaitingForPermission; the request itself stays
// pending with the system, and its late answer is dropped. It is called on the waiting thread
// only, never under a lock of this function.
void ensureMicrophonePermission(const std::function<bool()>& shouldGiveUp = {});
inline constexpr double kMicrophonePermissionPollSeconds = 0.1;

// "granted" when the shareable content is delivered, else "denied". Blocks until answered.
std::string getScreenCapturePermissionStatus();

// Mean magnitude of the samples (the magnitude of -32768 is 32768); 0 when empty.
double avgAbsInt16(std::span<const std::int16_t> samples);

// Removes `dropCount` samples starting at `dropStart`. When dropCount >= 2 * fadeLength and
// the segment lies inside the buffer, the segment is replaced by fadeLength samples that
// cross-fade from its head to its tail; otherwise the samples up to the end of the segment or
// of the buffer are removed. Arguments out of range (negative, dropStart past the end, or
// sums that overflow) leave the buffer unchanged.
void crossFadeAndShrink(std::vector<std::int16_t>& buffer, std::int64_t dropStart, std::int64_t dropCount,
                        std::int64_t fadeLength);

// Mean magnitude of the first channel's first frameLength samples; -1 when the buffer is not
// 16-bit integer, has no 16-bit channel data or its format has no channels; 0 for no frames.
double avgAbsInt16FirstChannel(const platform::PcmBuffer& buffer);

}  // namespace kestrix
