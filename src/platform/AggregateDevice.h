#pragma once
// Aggregate devices and device I/O: a (private) aggregate device built from a description
// dictionary (for example one wrapping a process tap), I/O blocks registered on a device and
// called once per I/O cycle on the device's own I/O thread, and starting/stopping the I/O.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/AudioHardware.h"

namespace kestrix::platform {

// A property-list value: a Boolean, an integer, a number, a text, an array or a dictionary.
struct PropertyListValue {
  using Array = std::vector<PropertyListValue>;
  using Dictionary = std::map<std::string, PropertyListValue>;
  std::variant<bool, std::int64_t, double, std::string, Array, Dictionary> value;

  PropertyListValue() : value(false) {}
  PropertyListValue(bool b) : value(b) {}  // NOLINT: implicit on purpose, as a literal
  PropertyListValue(const char* s) : value(std::string(s)) {}
  PropertyListValue(std::string s) : value(std::move(s)) {}
  PropertyListValue(Array a) : value(std::move(a)) {}
  PropertyListValue(Dictionary d) : value(std::move(d)) {}

  const std::string* text() const { return std::get_if<std::string>(&value); }
  const bool* boolean() const { return std::get_if<bool>(&value); }
  const Array* array() const { return std::get_if<Array>(&value); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value); }
};
using AggregateDeviceDescription = PropertyListValue::Dictionary;

// Keys of an aggregate device description.
inline constexpr const char* kAudioAggregateDeviceNameKey = "name";
inline constexpr const char* kAudioAggregateDeviceUIDKey = "uid";
inline constexpr const char* kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr const char* kAudioAggregateDeviceIsStackedKey = "stacked";
inline constexpr const char* kAudioAggregateDeviceTapAutoStartKey = "tapautostart";
inline constexpr const char* kAudioAggregateDeviceTapListKey = "taps";
inline constexpr const char* kAudioSubTapUIDKey = "uid";

// Creates the device; *outDeviceID is the new device (0 on failure).
OSStatus AudioHardwareCreateAggregateDevice(const AggregateDeviceDescription& description,
                                            AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device);

// Time stamp of an I/O cycle.
struct AudioTimeStamp {
  double mSampleTime = 0;
  double mHostTime = 0;  // machine time, seconds
};

// Called once per I/O cycle on the device's I/O thread. inInputData holds the device's input
// for the cycle; its memory is valid only during the call.
using AudioDeviceIOBlock =
    std::function<void(const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
                       const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
                       const AudioTimeStamp* inOutputTime)>;

struct AudioDeviceIOProcInstance;
using AudioDeviceIOProcID = AudioDeviceIOProcInstance*;

// `dispatchQueue` must be null: the block is called on the device's own I/O thread.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID device,
                                            void* dispatchQueue, AudioDeviceIOBlock block);
// After it returns the block is not called again (called from the block itself, later
// cycles end).
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID);
// After it returns no cycle of that I/O block is running or starts (unless called from the
// block itself).
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID);

// Fault injection (tests and the simulated machine): the hook is asked before every call of
// the kinds below and may answer a status with which the call fails.
enum class CaptureObjectCall {
  createProcessTap,
  destroyProcessTap,
  createAggregateDevice,
  destroyAggregateDevice,
  createIOProc,
  destroyIOProc,
  startDevice,
  stopDevice,
};
using CaptureObjectFaultHook = std::function<std::optional<OSStatus>(CaptureObjectCall call)>;
void setCaptureObjectFaultHook(CaptureObjectFaultHook hook);

}  // namespace kestrix::platform
