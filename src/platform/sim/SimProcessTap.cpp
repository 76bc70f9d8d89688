// Simulated process taps: an audio object whose 'tfmt' is mono (or stereo) 32-bit float at the
// rate of the output device that was the default when it was made (following that device's
// rate changes). What it carries is rendered by the aggregate device that wraps it.
#include <random>

#include "platform/AggregateDevice.h"
#include "platform/ProcessTap.h"
#include "platform/sim/Internal.h"
#include "platform/sim/SimCaptureObjectsInternal.h"

namespace kestrix::platform {

// Builds a random version-4 UUID string from two 64-bit draws taken together under a mutex, so
// concurrent callers never interleave draws. The version nibble lands at the top of the third
// group and the variant bits at the top of the fourth. The text is 36 uppercase hex digits and
// dashes plus the terminating null, hence 37 bytes.
std::string makeUUIDString() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  {
    std::lock_guard lock(mutex);
    hi = generator();
    lo = generator();
  }
  hi = (hi & ~0xF000ULL) | 0x4000ULL;                   // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return text;
}

OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description, AudioObjectID* outTapID) {
  // The output id is zeroed before any failure can return, so the caller sees 0 whenever the
  // status is not noErr.
  if (outTapID == nullptr) return kAudioHardwareIllegalOperationError;
  *outTapID = 0;
  // An injected fault fails the call before the state is touched, so no id is used up.
  if (auto status = sim::detail::captureObjectFault(CaptureObjectCall::createProcessTap)) {
    sim::detail::trace("tapCreateFailed", "\"status\":" + std::to_string(*status));
    return *status;
  }
  auto& s = sim::detail::state();
  AudioObjectID id = 0;
  {
    std::lock_guard lock(s.mutex);
    double rate = 48000.0;
    // The tap's clock is the default output device, or the default system output when none is set.
    // If neither names a known device, the rate falls back to 48000 Hz.
    AudioObjectID out = s.defaultOutput != 0 ? s.defaultOutput : s.defaultSystemOutput;
    if (const auto* d = s.device(out)) rate = d->config.nominalRate;
    // Ids come from the state's shared object counter and are taken under the state lock.
    id = s.nextId++;
    s.objects[id] = std::make_unique<sim::detail::TapObject>(id, description, out, rate);
  }
  *outTapID = id;
  sim::detail::recordCaptureEvent("tapCreated");
  sim::detail::trace("tapCreated", "\"tap\":" + std::to_string(id) + ",\"uuid\":" +
                                       sim::detail::jsonString(description.uuid) + ",\"name\":" +
                                       sim::detail::jsonString(description.name));
  return noErr;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) {
  // The fault is checked before the tap is looked up, so a fault status is returned even for an
  // unknown id.
  if (auto status = sim::detail::captureObjectFault(CaptureObjectCall::destroyProcessTap)) {
    sim::detail::trace("tapDestroyFailed", "\"tap\":" + std::to_string(tap) + ",\"status\":" + std::to_string(*status));
    return *status;
  }
  auto& s = sim::detail::state();
  {
    std::lock_guard lock(s.mutex);
    auto it = s.objects.find(tap);
    // Only a process tap can be destroyed here. The id of any other kind of object gives
    // kAudioHardwareBadObjectError, and that object is left in place.
    if (it == s.objects.end() || dynamic_cast<sim::detail::TapObject*>(it->second.get()) == nullptr) {
      return kAudioHardwareBadObjectError;
    }
    s.objects.erase(it);
  }
  sim::detail::recordCaptureEvent("tapDestroyed");
  sim::detail::trace("tapDestroyed", "\"tap\":" + std::to_string(tap));
  return noErr;
}

}  // namespace kestrix::platform

namespace kestrix::sim::detail {

using namespace kestrix::platform;

TapObject::TapObject(AudioObjectID id, CATapDescription tapDescription, AudioObjectID clock, double tapRate)
    : Object(id), description(std::move(tapDescription)), clockDevice(clock), rate(tapRate) {}

AudioStreamBasicDescription TapObject::format(const State& s) const {
  const std::uint32_t channels = description.isMono ? 1 : 2;
  AudioStreamBasicDescription f;
  const DeviceObject* clock = s.device(clockDevice);
  // The rate is read from the clock device on each call, so it follows that device's rate changes.
  // Once the device is gone, the rate captured at creation is used.
  f.mSampleRate = clock != nullptr ? clock->config.nominalRate : rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
  f.mBytesPerPacket = 4;
  f.mFramesPerPacket = 1;
  // Non-interleaved: each buffer holds one channel, so a frame and a packet are one 4-byte float
  // whatever the channel count.
  f.mBytesPerFrame = 4;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 32;
  return f;
}

OSStatus TapObject::read(const State& s, const AudioObjectPropertyAddress& a, PropertyValue& out) const {
  // Only the format and the name are answered; any other selector gives
  // kAudioHardwareUnknownPropertyError.
  switch (a.mSelector) {
    case kAudioTapPropertyFormat: out = PropertyValue::of(format(s)); return noErr;
    case kAudioObjectPropertyName: out = PropertyValue::string(description.name); return noErr;
    default: return kAudioHardwareUnknownPropertyError;
  }
}

}  // namespace kestrix::sim::detail
