// Properties of the system object, devices and process objects.
#include <algorithm>

#include "platform/Clock.h"

#include "platform/sim/Internal.h"

namespace kestrix::sim::detail {

using namespace kestrix::platform;

// Makes a value whose bytes are the StringRef itself (sizeof(StringRef) bytes), not the
// characters; the reference is kept in ownedString alongside those bytes, so a reader receives the
// reference rather than the text.
PropertyValue PropertyValue::string(const std::string& text) {
  PropertyValue v;
  v.ownedString = stringCreate(text);
  v.bytes.resize(sizeof(StringRef));
  std::memcpy(v.bytes.data(), &v.ownedString, sizeof(StringRef));
  return v;
}

// The base behaviour: every property of an object is read-only unless its subclass overrides
// write, and any write gets the unknown-property status.
OSStatus Object::write(State&, const AudioObjectPropertyAddress&, const std::byte*, std::uint32_t) {
  return kAudioHardwareUnknownPropertyError;
}

// Returns nullptr both for an unknown id and for an id that belongs to another kind of object,
// such as a process, because of the dynamic_cast.
DeviceObject* State::device(AudioObjectID id) const {
  auto it = objects.find(id);
  return it == objects.end() ? nullptr : dynamic_cast<DeviceObject*>(it->second.get());
}

ProcessObject* State::process(AudioObjectID id) const {
  auto it = objects.find(id);
  return it == objects.end() ? nullptr : dynamic_cast<ProcessObject*>(it->second.get());
}

namespace {

// Lays the ids out back to back; an empty list yields zero bytes, and memcpy is skipped then
// because data() of an empty vector may be null.
PropertyValue idList(const std::vector<AudioObjectID>& ids) {
  PropertyValue v;
  v.bytes.resize(ids.size() * sizeof(AudioObjectID));
  if (!ids.empty()) std::memcpy(v.bytes.data(), ids.data(), v.bytes.size());
  return v;
}

// Builds the AudioBufferList layout: the buffer count first, then one AudioBuffer per stream
// carrying only its channel count. For example, streams {2} give count 1 and one buffer with
// mNumberChannels 2; no streams give a list holding just a zero count.
PropertyValue bufferList(const std::vector<std::uint32_t>& streams) {
  const auto count = static_cast<std::uint32_t>(streams.size());
  PropertyValue v;
  v.bytes.assign(audioBufferListSize(count), std::byte{0});
  std::memcpy(v.bytes.data(), &count, sizeof count);
  for (std::uint32_t i = 0; i < count; ++i) {
    AudioBuffer buffer;
    buffer.mNumberChannels = streams[i];
    std::memcpy(v.bytes.data() + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer), &buffer,
                sizeof buffer);
  }
  return v;
}

// Packed 32-bit float without the non-interleaved flag, so one frame holds every channel: 2
// channels at 48000 Hz give 8 bytes per frame and per packet.
AudioStreamBasicDescription derivedFormat(double rate, std::uint32_t channels) {
  AudioStreamBasicDescription f;
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = 4 * channels;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 4 * channels;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 32;
  return f;
}

}  // namespace

// Device and process lists follow their insertion order; each default is a plain AudioObjectID,
// where 0 means none is set.
OSStatus SystemObject::read(const State& s, const AudioObjectPropertyAddress& a, PropertyValue& out) const {
  switch (a.mSelector) {
    case kAudioHardwarePropertyDevices: out = idList(s.deviceOrder); return noErr;
    case kAudioHardwarePropertyProcessObjectList: out = idList(s.processOrder); return noErr;
    case kAudioHardwarePropertyDefaultInputDevice: out = PropertyValue::of(s.defaultInput); return noErr;
    case kAudioHardwarePropertyDefaultOutputDevice: out = PropertyValue::of(s.defaultOutput); return noErr;
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
      out = PropertyValue::of(s.defaultSystemOutput);
      return noErr;
    default: return kAudioHardwareUnknownPropertyError;
  }
}

// Checks run in order: selector, payload size, whether the device exists, then whether it has
// streams in the needed direction. For example, making a speakers-only device the default input
// fails with the illegal-operation status. A delayed default input still returns noErr at once,
// before the change is visible.
OSStatus SystemObject::write(State& s, const AudioObjectPropertyAddress& a, const std::byte* data,
                             std::uint32_t size) {
  const auto sel = a.mSelector;
  if (sel != kAudioHardwarePropertyDefaultInputDevice && sel != kAudioHardwarePropertyDefaultOutputDevice &&
      sel != kAudioHardwarePropertyDefaultSystemOutputDevice) {
    return kAudioHardwareUnknownPropertyError;
  }
  if (size != sizeof(AudioObjectID) || data == nullptr) return kAudioHardwareBadPropertySizeError;
  AudioObjectID target = 0;
  std::memcpy(&target, data, sizeof target);
  const DeviceObject* dev = s.device(target);
  if (dev == nullptr) return kAudioHardwareBadDeviceError;
  if (sel == kAudioHardwarePropertyDefaultInputDevice) {
    if (dev->config.inputStreams.empty()) return kAudioHardwareIllegalOperationError;
    // The request is traced even when the device is set never to take effect, so traces show what
    // was asked for, not only what happened.
    trace("defaultInputSetRequested", "\"device\":" + std::to_string(target));
    if (dev->config.defaultInputNeverTakesEffect) return noErr;
    if (dev->config.defaultInputDelay > 0) {
      // The captured generation lets a reset that happens before the delay runs out cancel the
      // change; a device removed in the meantime cancels it too.
      const auto generation = s.generation;
      scheduleLocked(s, platform::monotonicNow() + dev->config.defaultInputDelay, [generation, target] {
        State& st = state();
        // The scheduled callback runs outside this call, so it must take the state mutex itself
        // before touching state.
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.generation != generation || st.device(target) == nullptr) return;
        setDefaultLocked(st, kAudioHardwarePropertyDefaultInputDevice, target);
      });
      return noErr;
    }
  } else if (dev->config.outputStreams.empty()) {
    return kAudioHardwareIllegalOperationError;
  }
  setDefaultLocked(s, sel, target);
  return noErr;
}

OSStatus DeviceObject::read(const State& s, const AudioObjectPropertyAddress& a, PropertyValue& out) const {
  switch (a.mSelector) {
    case kAudioDevicePropertyDeviceUID: out = PropertyValue::string(config.uid); return noErr;
    case kAudioObjectPropertyName: out = PropertyValue::string(config.name); return noErr;
    case kAudioDevicePropertyNominalSampleRate: out = PropertyValue::of(config.nominalRate); return noErr;
    case kAudioDevicePropertyTransportType: out = PropertyValue::of(config.transport); return noErr;
    case kAudioDevicePropertyBufferFrameSize: out = PropertyValue::of(config.bufferFrames); return noErr;
    // Only the input and output scopes have a stream configuration; the global scope reports
    // unknown property.
    case kAudioDevicePropertyStreamConfiguration:
      if (a.mScope == kAudioObjectPropertyScopeInput) {
        out = bufferList(config.inputStreams);
        return noErr;
      }
      if (a.mScope == kAudioObjectPropertyScopeOutput) {
        out = bufferList(config.outputStreams);
        return noErr;
      }
      return kAudioHardwareUnknownPropertyError;
    case kAudioDevicePropertyStreamFormat: {
      const bool input = a.mScope == kAudioObjectPropertyScopeInput;
      if (!input && a.mScope != kAudioObjectPropertyScopeOutput) return kAudioHardwareUnknownPropertyError;
      const auto& streams = input ? config.inputStreams : config.outputStreams;
      const auto& given = input ? config.inputFormat : config.outputFormat;
      // An explicit format wins even for a direction with no streams; otherwise the format is
      // derived from the first stream alone, so streams {2, 4} report 2 channels.
      if (given) {
        out = PropertyValue::of(*given);
        return noErr;
      }
      if (streams.empty()) return kAudioHardwareUnknownPropertyError;
      out = PropertyValue::of(derivedFormat(config.nominalRate, streams.front()));
      return noErr;
    }
    // Reflects only this device's own I/O (runningIOCount), whereas the running-somewhere flag
    // below also counts processes.
    case kAudioDevicePropertyDeviceIsRunning: {
      const std::uint32_t running = runningIOCount > 0 ? 1 : 0;
      out = PropertyValue::of(running);
      return noErr;
    }
    case kAudioDevicePropertyDeviceIsRunningSomewhere: {
      const std::uint32_t flag = runningSomewhereLocked(s, *this) ? 1 : 0;
      out = PropertyValue::of(flag);
      return noErr;
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
}

// A process taking input counts toward the device named by its UID, or toward the current default
// input when it names none. A process playing sound counts only toward the current default output.
bool runningSomewhereLocked(const State& s, const DeviceObject& device) {
  if (device.runningIOCount > 0) return true;
  for (AudioObjectID pid : s.processOrder) {
    const ProcessObject* p = s.process(pid);
    if (p == nullptr) continue;
    if (p->config.runningInput) {
      const bool fromHere = p->config.inputDevice ? *p->config.inputDevice == device.config.uid
                                                  : s.defaultInput == device.id();
      if (fromHere) return true;
    }
    if (p->config.runningOutput && s.defaultOutput == device.id()) return true;
  }
  return false;
}

namespace {

// Each device with whether it runs somewhere now.
std::vector<std::pair<AudioObjectID, bool>> runningDevicesLocked(const State& s) {
  std::vector<std::pair<AudioObjectID, bool>> running;
  for (AudioObjectID id : s.deviceOrder) {
    if (const DeviceObject* d = s.device(id)) running.emplace_back(id, runningSomewhereLocked(s, *d));
  }
  return running;
}

// Notifies the listeners of every device whose running-somewhere flag differs from `before`.
void notifyRunningChangesLocked(State& s, const std::vector<std::pair<AudioObjectID, bool>>& before) {
  // Devices added after the snapshot are not in `before` and are skipped, as are devices removed
  // since it was taken.
  for (const auto& [id, wasRunning] : before) {
    const DeviceObject* d = s.device(id);
    if (d == nullptr || runningSomewhereLocked(s, *d) == wasRunning) continue;
    notifyLocked(s, id, kAudioDevicePropertyDeviceIsRunningSomewhere);
  }
}

}  // namespace

// The snapshot is taken before the change so that running-somewhere can be compared afterwards. A
// given device replaces the stored one, while an absent one keeps the previous choice. Switching
// devices without starting or stopping changes no IsRunningInput flag, yet it can still move
// running-somewhere between two devices.
void setProcessInputLocked(State& s, ProcessObject& process, bool running, const std::optional<std::string>& device) {
  const auto before = runningDevicesLocked(s);
  const bool changed = process.config.runningInput != running;
  process.config.runningInput = running;
  if (device) process.config.inputDevice = device;
  trace(running ? "processInputStarted" : "processInputStopped",
        "\"pid\":" + std::to_string(process.config.pid) +
            (process.config.inputDevice ? ",\"device\":" + jsonString(*process.config.inputDevice) : std::string()));
  if (changed) notifyLocked(s, process.id(), kAudioProcessPropertyIsRunningInput);
  notifyRunningChangesLocked(s, before);
}

// Acts on the first process in list order that has this pid; when none matches, nothing happens.
void setProcessInputLocked(State& s, std::int32_t pid, bool running, const std::optional<std::string>& device) {
  for (AudioObjectID id : s.processOrder) {
    if (ProcessObject* p = s.process(id); p != nullptr && p->config.pid == pid) {
      setProcessInputLocked(s, *p, running, device);
      return;
    }
  }
}

// Starts nest: IsRunning is announced only on the 0-to-1 step. The returned generation must be
// passed to deviceIOStopped; it is returned even for an unknown device.
std::uint64_t deviceIOStarted(AudioObjectID device) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (DeviceObject* d = s.device(device)) {
    const auto before = runningDevicesLocked(s);
    if (++d->runningIOCount == 1) {
      trace("deviceRunning", "\"device\":" + std::to_string(device) + ",\"running\":true");
      notifyLocked(s, device, kAudioDevicePropertyDeviceIsRunning);
    }
    notifyRunningChangesLocked(s, before);
  }
  return s.generation;
}

void deviceIOStopped(AudioObjectID device, std::uint64_t generation) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  DeviceObject* d = s.device(device);
  // A stop is ignored when it belongs to an earlier generation (a reset happened since the start),
  // when the device is gone, or when the count is already zero, so the count never wraps.
  if (s.generation != generation || d == nullptr || d->runningIOCount == 0) return;
  const auto before = runningDevicesLocked(s);
  if (--d->runningIOCount == 0) {
    trace("deviceRunning", "\"device\":" + std::to_string(device) + ",\"running\":false");
    notifyLocked(s, device, kAudioDevicePropertyDeviceIsRunning);
  }
  notifyRunningChangesLocked(s, before);
}

// The running flags read as 32-bit 0 or 1, and a process without a bundle id reads as an empty
// string rather than failing.
OSStatus ProcessObject::read(const State&, const AudioObjectPropertyAddress& a, PropertyValue& out) const {
  switch (a.mSelector) {
    case kAudioProcessPropertyIsRunningInput: {
      const std::uint32_t flag = config.runningInput ? 1 : 0;
      out = PropertyValue::of(flag);
      return noErr;
    }
    case kAudioProcessPropertyIsRunningOutput: {
      const std::uint32_t flag = config.runningOutput ? 1 : 0;
      out = PropertyValue::of(flag);
      return noErr;
    }
    case kAudioProcessPropertyPID: out = PropertyValue::of(config.pid); return noErr;
    case kAudioProcessPropertyBundleID: out = PropertyValue::string(config.bundleId.value_or("")); return noErr;
    default: return kAudioHardwareUnknownPropertyError;
  }
}

}  // namespace kestrix::sim::detail
