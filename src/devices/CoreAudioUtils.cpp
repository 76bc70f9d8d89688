/*
 * Reads and writes audio-object properties through the platform's property calls, and turns each
 * failure into a TextError whose text carries the status. File-local helpers build global-scope,
 * main-element addresses and read strings, single ids and system devices. The typed read, the
 * id-list reader and the channel counter each size their storage from a data-size query made
 * before the data read, and never offer the platform more bytes than that storage holds. The
 * default-input functions read, set and poll the system object. findInputDeviceByUID combines the
 * device list, the input channel count and the UID read, and treats any failure on one device as a
 * non-match.
 */
#include "devices/CoreAudioUtils.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>

#include "devices/AudioCaptureError.h"
#include "platform/Clock.h"
#include "runtime/LineWriter.h"
#include "runtime/Utf8.h"

namespace kestrix {

using namespace kestrix::platform;

namespace {

// The largest answers a size query may give before it is taken as failed: no machine has
// anywhere near 65,536 audio objects or a stream configuration of 64 KiB, and storage is
// sized from these answers.
constexpr std::uint32_t kMaxIDListBytes = 65536 * sizeof(AudioObjectID);
constexpr std::uint32_t kMaxStreamConfigurationBytes = 64 * 1024;

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  // Every address built here uses global scope and the main element; countChannels builds its own
  // address because its scope is chosen by the caller.
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// A string property read with a fixed 8-byte count. Returns the text, or throws `text` with
// the status (0 when the call succeeded but delivered no string).
std::string readStringProperty(AudioObjectID object, AudioObjectPropertySelector selector, const std::string& text) {
  const auto address = globalAddress(selector);
  StringRef value = nullptr;
  std::uint32_t size = sizeof(StringRef);
  // The call rewrites `size` with the bytes it actually delivered, which is what the check below
  // compares against the reference size.
  const OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
  // A reference counts as delivered only when the call succeeded with all of its bytes; a
  // failed or short delivery is never released (it may not be a reference at all).
  if (status != noErr || size != sizeof(StringRef) || value == nullptr) {
    throw TextError(text + " (Error: " + std::to_string(status) + ")");
  }
  // The text is taken into a std::string before the reference is released, so the result does not
  // depend on the released reference.
  std::string result = stringToStd(value);
  stringRelease(value);
  return result;
}

// A device id read with a fixed 4-byte count; 0 when nothing (or not all of it) came back.
OSStatus readIDProperty(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectID& out) {
  const auto address = globalAddress(selector);
  AudioObjectID value = 0;
  std::uint32_t size = sizeof value;
  const OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
  // A short delivery yields 0, which readSystemDevice and waitForDefaultInputDevice both treat as
  // no device. The status is still passed back unchanged, so a caller can tell a failed call from
  // a zero id.
  out = (status == noErr && size == sizeof value) ? value : 0;
  return status;
}

AudioObjectID readSystemDevice(AudioObjectPropertySelector selector, const std::string& text) {
  AudioObjectID device = 0;
  const OSStatus status = readIDProperty(kAudioObjectSystemObject, selector, device);
  // A successful call that gave id 0 also throws; its text then ends in "(Error: 0)".
  if (status != noErr || device == 0) throw TextError(text + " (Error: " + std::to_string(status) + ")");
  return device;
}

}  // namespace

std::string fourCharText(std::uint32_t code) {
  // Each shift followed by narrowing to char keeps the low byte of that shift, so the most
  // significant byte comes first. For example, 0x696E7074 gives 'i', 'n', 'p', 't'.
  const char bytes[4] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
                         static_cast<char>(code)};
  return replacingInvalidUtf8(std::string_view(bytes, sizeof bytes));
}

std::string describe(const AudioObjectPropertyAddress& address) {
  // The main element shows as "main" instead of being rendered as four bytes.
  const std::string element = address.mElement == kAudioObjectPropertyElementMain ? "main" : fourCharText(address.mElement);
  return fourCharText(address.mSelector) + "/" + fourCharText(address.mScope) + "/" + element;
}

template <class T>
T AudioObject::read(const AudioObjectPropertyAddress& address, T defaultValue, std::uint32_t qualifierSize,
                    const void* qualifierData) const {
  std::uint32_t size = 0;
  // The reported size only caps how many bytes are offered; it need not equal sizeof(T), and a
  // larger answer is simply cut to sizeof(T).
  OSStatus status = AudioObjectGetPropertyDataSize(id, &address, qualifierSize, qualifierData, &size);
  if (status != noErr) {
    throw TextError("Error reading data size for " + describe(address) + ": " + std::to_string(status));
  }
  T value = defaultValue;
  // The platform is never offered more than the storage holds, whatever size it reported.
  std::uint32_t byteCount = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(sizeof(T)));
  // On return, byteCount holds the bytes actually delivered. For non-string T, any trailing bytes
  // that were not delivered keep defaultValue's contents.
  status = AudioObjectGetPropertyData(id, &address, qualifierSize, qualifierData, &byteCount, &value);
  if (status != noErr) {
    throw TextError("Error reading data for " + describe(address) + ": " + std::to_string(status));
  }
  // Only the string instantiation inspects the delivered count; the numeric and format types
  // accept a partial delivery.
  if constexpr (std::is_same_v<T, StringRef>) {
    // Part of a reference is no reference: keep the default rather than a torn pointer.
    if (byteCount != sizeof(StringRef)) value = defaultValue;
  }
  return value;
}

// These explicit instantiations keep the template body in this file; the header's matching extern
// declarations stop callers from instantiating it, so only these five types can be used.
template std::uint32_t AudioObject::read<std::uint32_t>(const AudioObjectPropertyAddress&, std::uint32_t,
                                                         std::uint32_t, const void*) const;
template std::int32_t AudioObject::read<std::int32_t>(const AudioObjectPropertyAddress&, std::int32_t, std::uint32_t,
                                                       const void*) const;
template double AudioObject::read<double>(const AudioObjectPropertyAddress&, double, std::uint32_t,
                                           const void*) const;
template StringRef AudioObject::read<StringRef>(const AudioObjectPropertyAddress&, StringRef, std::uint32_t,
                                                 const void*) const;
template AudioStreamBasicDescription AudioObject::read<AudioStreamBasicDescription>(const AudioObjectPropertyAddress&,
                                                                                     AudioStreamBasicDescription,
                                                                                     std::uint32_t, const void*) const;

std::string AudioObject::readDeviceUID() const {
  // Both this and readDeviceName go through readStringProperty, so either failure throws a
  // TextError that carries the status.
  return readStringProperty(id, kAudioDevicePropertyDeviceUID, "Failed to read device UID");
}

std::string AudioObject::readDeviceName() const {
  return readStringProperty(id, kAudioObjectPropertyName, "Failed to read device name");
}

std::optional<double> AudioObject::readNominalSampleRate() const {
  try {
    // The default 0.0 and the positivity test together make an undelivered read, a zero, a
    // negative or a NaN rate come back as absent (NaN > 0 is false).
    const double rate = read<double>(globalAddress(kAudioDevicePropertyNominalSampleRate), 0.0);
    if (rate > 0) return rate;
    return std::nullopt;
  } catch (const std::exception& e) {
    // The failure is reported on standard output and swallowed; the caller only sees an absent
    // rate.
    standardOutput().writeLine("[CoreAudioUtils] Warning: Could not read device nominal sample rate for ID " +
                               std::to_string(id) + ". Error: " + e.what() + ". Trying stream format might be needed.");
    return std::nullopt;
  }
}

namespace detail {

std::vector<AudioObjectID> readIDList(AudioObjectPropertySelector selector, const std::string& sizeText,
                                      const std::string& dataText) {
  const auto address = globalAddress(selector);
  std::uint32_t size = 0;
  // The list belongs to the system object, so it is the same for every caller and the selector
  // alone picks it.
  OSStatus status = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size);
  if (status != noErr) throw TextError(sizeText + " (Error: " + std::to_string(status) + ")");
  // A size no machine has fails as the size query does, with the status the call gave.
  if (size > kMaxIDListBytes) throw TextError(sizeText + " (Error: " + std::to_string(status) + ")");
  // Integer division drops a trailing partial id. For example, a reported 10 bytes gives 2 slots
  // (8 bytes).
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), 0);
  // Offer the array's own byte size: a reported size that is not a multiple of 4 cannot
  // make the platform write past the last whole id.
  std::uint32_t byteCount = static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
  // Slots the platform leaves unfilled keep the 0 they were created with, and the filter below
  // removes them.
  status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &byteCount, ids.data());
  if (status != noErr) throw TextError(dataText + " (Error: " + std::to_string(status) + ")");
  std::vector<AudioObjectID> result;
  result.reserve(ids.size());
  // Zero ids are dropped, whether they are unfilled slots or returned zeros; the other ids keep
  // their order.
  for (AudioObjectID id : ids) {
    if (id != 0) result.push_back(id);
  }
  return result;
}

int countChannels(AudioObjectID device, std::uint32_t scope) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyStreamConfiguration, scope,
                                           kAudioObjectPropertyElementMain};
  std::uint32_t size = 0;
  OSStatus status = AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size);
  // These three cases return 0 quietly; only a failing data read below throws.
  if (status != noErr || size == 0 || size > kMaxStreamConfigurationBytes) return 0;
  // Storage aligned for the buffer-list record.
  std::vector<AudioBuffer> storage((size + sizeof(AudioBuffer) - 1) / sizeof(AudioBuffer));
  // Offering `size` is within bounds because the rounded-up vector holds at least that many bytes.
  std::uint32_t byteCount = size;
  status = AudioObjectGetPropertyData(device, &address, 0, nullptr, &byteCount, storage.data());
  if (status != noErr) {
    throw TextError("Failed to get stream configuration for device ID " + std::to_string(device) + ", scope " +
                    fourCharText(scope) + " (Error: " + std::to_string(status) + ")");
  }
  // Sum only the buffer descriptions that lie wholly inside the bytes returned.
  const auto* bytes = reinterpret_cast<const unsigned char*>(storage.data());
  // Fewer than four delivered bytes cannot even hold the buffer count, so nothing is summed.
  if (byteCount < sizeof(std::uint32_t)) return 0;
  std::uint32_t declared = 0;
  std::memcpy(&declared, bytes, sizeof declared);
  constexpr std::size_t first = offsetof(AudioBufferList, mBuffers);
  // present counts the whole buffer descriptions after the header, and the minimum below caps a
  // declared count that claims more. For example, declared 3 with 2 whole descriptions present
  // sums 2.
  const std::size_t present = byteCount >= first ? (byteCount - first) / sizeof(AudioBuffer) : 0;
  const std::size_t buffers = std::min<std::size_t>(declared, present);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < buffers; ++i) {
    AudioBuffer buffer;
    // Each description is copied out of the raw bytes rather than read in place through a cast
    // pointer.
    std::memcpy(&buffer, bytes + first + i * sizeof(AudioBuffer), sizeof buffer);
    total += buffer.mNumberChannels;
  }
  // Totals are summed in 64 bits so that many 32-bit channel counts cannot wrap, then clamped to
  // INT_MAX to fit the int result.
  return static_cast<int>(std::min<std::int64_t>(total, INT_MAX));
}

}  // namespace detail

std::vector<AudioObjectID> AudioObject::readAllDeviceIDs() {
  return detail::readIDList(kAudioHardwarePropertyDevices, "Failed to get size for audio device list",
                            "Failed to get audio device list");
}

std::vector<AudioObjectID> AudioObject::readProcessObjectIDs() {
  return detail::readIDList(kAudioHardwarePropertyProcessObjectList,
                            "Failed to get size for kAudioHardwarePropertyProcessObjectList",
                            "Failed to get data for kAudioHardwarePropertyProcessObjectList");
}

AudioObjectID AudioObject::readDefaultInputDevice() {
  return readSystemDevice(kAudioHardwarePropertyDefaultInputDevice, "Failed to read default system input device ID");
}

AudioObjectID AudioObject::readDefaultSystemOutputDevice() {
  return readSystemDevice(kAudioHardwarePropertyDefaultSystemOutputDevice,
                          "Failed to read default system output device ID");
}

// The set is not confirmed here; callers that need to see the change poll with
// waitForDefaultInputDevice.
void AudioObject::setDefaultInputDevice(AudioObjectID device) {
  const auto address = globalAddress(kAudioHardwarePropertyDefaultInputDevice);
  const OSStatus status =
      AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof device, &device);
  if (status != noErr) {
    throw TextError("Failed to set default input device to " + std::to_string(device) +
                    " (Error: " + std::to_string(status) + ").");
  }
}

bool AudioObject::waitForDefaultInputDevice(AudioObjectID device, double timeoutSeconds) {
  // A NaN, infinite or negative timeout gives a deadline of "now": one poll, then the final read.
  if (!std::isfinite(timeoutSeconds) || timeoutSeconds < 0) timeoutSeconds = 0;
  const double deadline = monotonicNow() + timeoutSeconds;
  // The do-while always polls at least once. With a 1 s timeout, it makes up to about fifty 20 ms
  // polls.
  do {
    AudioObjectID current = 0;
    // The non-throwing readIDProperty is used so that a failing read just tries again on the next
    // poll instead of ending the wait.
    if (readIDProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, current) == noErr &&
        current != 0 && current == device) {
      return true;
    }
    sleepFor(0.020);
  } while (monotonicNow() < deadline);
  // One last check after the deadline goes through the throwing reader; any exception counts as
  // "not yet the default".
  try {
    return readDefaultInputDevice() == device;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<AudioObjectID> getAudioDeviceID(AudioUnit unit) {
  AudioObjectID device = 0;
  std::uint32_t size = sizeof device;
  const OSStatus status =
      AudioUnitGetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device, &size);
  if (status != noErr) {
    standardOutput().writeLine("[CoreAudioUtils] Error getting AudioDeviceID from AudioUnit: OSStatus " +
                               std::to_string(status));
    return std::nullopt;
  }
  // A short answer or a zero id is absent without the log line, which only reports a failed call.
  if (size != sizeof device || device == 0) return std::nullopt;
  return device;
}

std::optional<AudioObjectID> findInputDeviceByUID(const std::string& uid) {
  // An empty UID is absent without listing any device.
  if (uid.empty()) return std::nullopt;
  std::vector<AudioObjectID> ids;
  try {
    ids = AudioObject::readAllDeviceIDs();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (AudioObjectID id : ids) {
    try {
      // The channel count is checked first, so output-only devices are skipped without reading
      // their UID. A throw from either read skips only that device.
      if (detail::countChannels(id, kAudioObjectPropertyScopeInput) <= 0) continue;
      if (AudioObject{id}.readDeviceUID() == uid) return id;
    } catch (const std::exception&) {
      continue;
    }
  }
  return std::nullopt;
}

}  // namespace kestrix
