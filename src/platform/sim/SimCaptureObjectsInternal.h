#pragma once
// Shared by the simulator's process-tap and aggregate-device files.

#include <functional>
#include <optional>
#include <string>

#include "platform/AggregateDevice.h"
#include "platform/ProcessTap.h"
#include "platform/sim/Internal.h"

#include <nlohmann/json_fwd.hpp>

namespace kestrix::sim::detail {

// A process tap. Its format follows the output device that was the default when it was made:
// a change of that device's rate changes the tap's format.
class TapObject : public Object {
 public:
  TapObject(AudioObjectID id, platform::CATapDescription tapDescription, AudioObjectID clockDevice, double tapRate);
  OSStatus read(const State& state, const platform::AudioObjectPropertyAddress& address,
                PropertyValue& out) const override;
  platform::AudioStreamBasicDescription format(const State& state) const;

  platform::CATapDescription description;
  AudioObjectID clockDevice;  // the output device it follows (0: none)
  double rate;                // the rate when that device is gone
};

// A device's nominal rate changed (machine lock not held): taps and aggregate devices it
// clocks follow it, their listeners hear it, and their running I/O goes on at the new rate.
void followDeviceRate(AudioObjectID device);

// The status with which the fault hook fails this call, if any.
std::optional<OSStatus> captureObjectFault(platform::CaptureObjectCall call);
void recordCaptureEvent(const std::string& word);

}  // namespace kestrix::sim::detail
