// Properties of the system object, devices and process objects.
#include <algorithm>

#include "platform/Clock.h"

#include "platform/sim/Internal.h"

namespace kestrix::sim::detail {

using namespace kestrix::platform;

PropertyValue PropertyValue::string(const std::string& text) {
  PropertyValue v;
  v.ownedString = stringCreate(text);
  v.bytes.resize(sizeof(StringRef));
  std::memcpy(v.bytes.data(), &v.ownedString, sizeof(StringRef));
  return v;
}

OSStatus Object::write(State&, const AudioObjectPropertyAddress&, const std::byte*, std::uint32_t) {
  return kAudioHardwareUnknownPropertyError;
}

DeviceObject* State::device(AudioObjectID id) const {
  auto it = objects.find(id);
  return it == objects.end() ? nullptr : dynamic_cast<DeviceObject*>(it->second.get());
}

ProcessObject* State::process(AudioObjectID id) const {
  auto it = objects.find(id);
  return it == objects.end() ? nullptr : dynamic_cast<ProcessObject*>(it->second.get());
}

namespace {

PropertyValue idList(const std::vector<AudioObjectID>& ids) {
  PropertyValue v;
  v.bytes.resize(ids.size() * sizeof(AudioObjectID));
  if (!ids.empty()) std::memcpy(v.bytes.data(), ids.data(), v.bytes.size());
  return v;
}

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
    trace("defaultInputSetRequested", "\"device\":" + std::to_string(target));
    if (dev->config.defaultInputNeverTakesEffect) return noErr;
    if (dev->config.defaultInputDelay > 0) {
      const auto generation = s.generation;
      scheduleLocked(s, platform::monotonicNow() + dev->config.defaultInputDelay, [generation, target] {
        State& st = state();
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
      if (given) {
        out = PropertyValue::of(*given);
        return noErr;
      }
      if (streams.empty()) return kAudioHardwareUnknownPropertyError;
      out = PropertyValue::of(derivedFormat(config.nominalRate, streams.front()));
      return noErr;
    }
    case kAudioDevicePropertyDeviceIsRunning: {
      const std::uint32_t running = runningIOCount > 0 ? 1 : 0;
      out = PropertyValue::of(running);
      return noErr;
    }
    case kAudioDevicePropertyDeviceIsRunningSomewhere: {
      bool running = runningIOCount > 0;
      for (AudioObjectID pid : s.processOrder) {
        const ProcessObject* p = s.process(pid);
        if (p == nullptr) continue;
        if (p->config.runningInput && s.defaultInput == id()) running = true;
        if (p->config.runningOutput && s.defaultOutput == id()) running = true;
      }
      const std::uint32_t flag = running ? 1 : 0;
      out = PropertyValue::of(flag);
      return noErr;
    }
    default: return kAudioHardwareUnknownPropertyError;
  }
}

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
