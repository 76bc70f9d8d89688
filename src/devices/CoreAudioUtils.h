#pragma once
// Audio object property access: the typed read, device and system facts, the default input
// device (read, set, wait), the device behind an audio unit.
//
// Every failure is thrown as a TextError carrying the exact text the callers show.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioHardware.h"

namespace kestrix {

using platform::AudioObjectID;
using platform::AudioObjectPropertyAddress;
using platform::AudioStreamBasicDescription;

// The address as text: selector "/" scope "/" element ("main" for element 0, else its four
// bytes), each four-byte group as fourCharText gives it.
std::string describe(const AudioObjectPropertyAddress& address);

// A 32-bit code as four characters (most significant byte first), decoded as UTF-8 with
// every byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string fourCharText(std::uint32_t code);

// An audio object: the id names the object that instance members act on; static members act
// on the system object.
struct AudioObject {
  AudioObjectID id = 0;

  // The typed read of a fixed-width value. Supported T: std::uint32_t, std::int32_t, double,
  // platform::StringRef (the caller owns a delivered reference and releases it),
  // AudioStreamBasicDescription. Bytes the platform does not deliver keep `defaultValue`.
  template <class T>
  T read(const AudioObjectPropertyAddress& address, T defaultValue, std::uint32_t qualifierSize = 0,
         const void* qualifierData = nullptr) const;

  std::string readDeviceUID() const;
  std::string readDeviceName() const;
  // The nominal rate when positive; absent (after one standard-output line when the read
  // failed) otherwise. Never throws.
  std::optional<double> readNominalSampleRate() const;

  static std::vector<AudioObjectID> readAllDeviceIDs();
  static std::vector<AudioObjectID> readProcessObjectIDs();
  static AudioObjectID readDefaultInputDevice();
  static AudioObjectID readDefaultSystemOutputDevice();
  static void setDefaultInputDevice(AudioObjectID device);
  // Polls the default input every 20 ms of machine time until it is `device` or the timeout
  // (machine time; a non-finite or negative timeout counts as 0) has passed. Never throws.
  static bool waitForDefaultInputDevice(AudioObjectID device, double timeoutSeconds);
};

extern template std::uint32_t AudioObject::read<std::uint32_t>(const AudioObjectPropertyAddress&, std::uint32_t,
                                                                std::uint32_t, const void*) const;
extern template std::int32_t AudioObject::read<std::int32_t>(const AudioObjectPropertyAddress&, std::int32_t,
                                                              std::uint32_t, const void*) const;
extern template double AudioObject::read<double>(const AudioObjectPropertyAddress&, double, std::uint32_t,
                                                  const void*) const;
extern template platform::StringRef AudioObject::read<platform::StringRef>(const AudioObjectPropertyAddress&,
                                                                            platform::StringRef, std::uint32_t,
                                                                            const void*) const;
extern template AudioStreamBasicDescription AudioObject::read<AudioStreamBasicDescription>(
    const AudioObjectPropertyAddress&, AudioStreamBasicDescription, std::uint32_t, const void*) const;

// The unit's current device, or absent (after one standard-output line when the call failed).
std::optional<AudioObjectID> getAudioDeviceID(platform::AudioUnit unit);

// The first device, in system order, with input channels whose UID equals `uid`.
std::optional<AudioObjectID> findInputDeviceByUID(const std::string& uid);

namespace detail {
// Total channels of the device's stream configuration in `scope` ('inpt' or 'outp'); 0 when
// the size cannot be read, is 0 or is larger than any device's (64 KiB); throws the stream-configuration text when the data read
// fails.
int countChannels(AudioObjectID device, std::uint32_t scope);

// The id list of a system-object property; throws sizeText/dataText + " (Error: " + status
// + ")", the size text also when the reported size exceeds 65,536 ids.
std::vector<AudioObjectID> readIDList(platform::AudioObjectPropertySelector selector, const std::string& sizeText,
                                      const std::string& dataText);
}  // namespace detail

}  // namespace kestrix
