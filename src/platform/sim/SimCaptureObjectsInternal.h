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

class TapObject : public Object {
 public:
  TapObject(AudioObjectID id, platform::CATapDescription tapDescription, double tapRate);
  OSStatus read(const State& state, const platform::AudioObjectPropertyAddress& address,
                PropertyValue& out) const override;
  platform::AudioStreamBasicDescription format() const;

  platform::CATapDescription description;
  double rate;  // the output device's rate when the tap was created
};

// The status with which the fault hook fails this call, if any.
std::optional<OSStatus> captureObjectFault(platform::CaptureObjectCall call);
void recordCaptureEvent(const std::string& word);

}  // namespace kestrix::sim::detail
