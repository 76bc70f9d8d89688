#pragma once
// Audio hardware objects and their properties: the system object (id 1), devices, process
// objects (and, later, process taps and aggregate devices). Properties are addressed by
// selector, scope and element; calls answer with a status code, write at most the bytes they
// are given and may deliver fewer (partial fills).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestrix::platform {

using OSStatus = std::int32_t;
using AudioObjectID = std::uint32_t;
using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector = 0;
  AudioObjectPropertyScope mScope = 0;
  AudioObjectPropertyElement mElement = 0;

  bool operator==(const AudioObjectPropertyAddress&) const = default;
};

// A four-character code: the four bytes, most significant first, are the characters.
constexpr std::uint32_t fourCC(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// ---- statuses ----
constexpr OSStatus noErr = 0;
constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(fourCC("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourCC("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourCC("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourCC("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourCC("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCC("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourCC("!dev"));
constexpr OSStatus kAudioHardwareBadStreamError = static_cast<OSStatus>(fourCC("!str"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(fourCC("unop"));
constexpr OSStatus kAudioDevicePermissionsError = static_cast<OSStatus>(fourCC("!hog"));

// ---- objects, scopes, elements ----
constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCC("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourCC("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourCC("outp");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// ---- selectors ----
// System object
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourCC("dev#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = fourCC("prs#");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = fourCC("dIn ");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourCC("dOut");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultSystemOutputDevice = fourCC("sOut");
// Any object
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCC("lnam");
// Devices
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCC("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourCC("nsrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = fourCC("slay");
constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = fourCC("tran");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamFormat = fourCC("sfmt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = fourCC("goin");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunningSomewhere = fourCC("gone");
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = fourCC("fsiz");
// Process objects
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningInput = fourCC("piri");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningOutput = fourCC("piro");
constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = fourCC("ppid");
constexpr AudioObjectPropertySelector kAudioProcessPropertyBundleID = fourCC("pbid");
// Process taps
constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = fourCC("tfmt");

// ---- transport types ----
constexpr std::uint32_t kAudioDeviceTransportTypeUnknown = 0;
constexpr std::uint32_t kAudioDeviceTransportTypeBuiltIn = fourCC("bltn");
constexpr std::uint32_t kAudioDeviceTransportTypeAggregate = fourCC("grup");
constexpr std::uint32_t kAudioDeviceTransportTypeVirtual = fourCC("virt");
constexpr std::uint32_t kAudioDeviceTransportTypeUSB = fourCC("usb ");
constexpr std::uint32_t kAudioDeviceTransportTypeBluetooth = fourCC("blue");
constexpr std::uint32_t kAudioDeviceTransportTypeBluetoothLE = fourCC("blea");

// ---- buffers and formats ----
struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};

// A variable-length record: mNumberBuffers, then that many AudioBuffer entries. The
// declared array holds one; the real count may be more (or 0) as the byte size says.
struct AudioBufferList {
  std::uint32_t mNumberBuffers = 0;
  AudioBuffer mBuffers[1];
};

// Bytes of a buffer list holding `count` buffers.
constexpr std::size_t audioBufferListSize(std::uint32_t count) {
  return offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * count;
}

constexpr std::uint32_t kAudioFormatLinearPCM = fourCC("lpcm");
constexpr std::uint32_t kAudioFormatFlagIsFloat = 1U << 0;
constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1U << 1;
constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1U << 2;
constexpr std::uint32_t kAudioFormatFlagIsPacked = 1U << 3;
constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1U << 5;

struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  std::uint32_t mReserved = 0;

  bool operator==(const AudioStreamBasicDescription&) const = default;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// ---- strings ----
// A reference-counted immutable string. A property that delivers a string writes an 8-byte
// reference that the caller owns and must release with stringRelease.
struct PlatformString;
using StringRef = const PlatformString*;
static_assert(sizeof(StringRef) == 8);

StringRef stringCreate(std::string_view text);  // +1 reference
StringRef stringRetain(StringRef s);            // null stays null
void stringRelease(StringRef s);                // null is ignored
std::string stringToStd(StringRef s);           // "" for null
// Live string references in the process (for leak checks in tests).
std::int64_t stringLiveCount();

// ---- property access ----
bool AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        std::uint32_t qualifierSize, const void* qualifierData,
                                        std::uint32_t* outDataSize);

// *ioDataSize: in, the bytes `outData` can take; out, the bytes written (never more than in).
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierSize, const void* qualifierData,
                                    std::uint32_t* ioDataSize, void* outData);

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierSize, const void* qualifierData,
                                    std::uint32_t dataSize, const void* data);

// ---- listeners ----
// A listener block is identified by its identity (the pointer): removal passes the very
// block that was added. Blocks are called in order on one notifier thread, outside the
// machine's lock, so a block may read properties. Removing a block waits for an in-flight
// call of it to return, unless the removal is made on the notifier thread itself.
using AudioObjectPropertyListenerBlock =
    std::shared_ptr<const std::function<void(std::uint32_t numberAddresses,
                                             const AudioObjectPropertyAddress* addresses)>>;

inline AudioObjectPropertyListenerBlock makeListenerBlock(
    std::function<void(std::uint32_t, const AudioObjectPropertyAddress*)> fn) {
  return std::make_shared<const std::function<void(std::uint32_t, const AudioObjectPropertyAddress*)>>(
      std::move(fn));
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             AudioObjectPropertyListenerBlock block);
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                AudioObjectPropertyListenerBlock block);

// ---- audio units ----
// An audio unit (the audio engine's input node exposes one). Property 2000 in the global
// scope is its current device (4 bytes).
struct AudioUnitInstance;
using AudioUnit = AudioUnitInstance*;
using AudioUnitPropertyID = std::uint32_t;
using AudioUnitScope = std::uint32_t;
using AudioUnitElement = std::uint32_t;

constexpr AudioUnitPropertyID kAudioOutputUnitProperty_CurrentDevice = 2000;
constexpr AudioUnitScope kAudioUnitScope_Global = 0;
constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
constexpr OSStatus kAudioUnitErr_InvalidPropertyValue = -10851;

OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                              AudioUnitElement element, void* outData, std::uint32_t* ioDataSize);

}  // namespace kestrix::platform
