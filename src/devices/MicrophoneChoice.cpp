// Chooses and applies the system default input device for capture, and restores it afterwards.
// selectPreferredInputDevice logs a diagnostic listing and reads the current default, then prefers
// a built-in input when the default has no input channels, is Bluetooth, or hands-free mode is
// detected. applyPreferredDefaultInputDevice tries the host's UID first and otherwise applies that
// automatic choice; it returns a message, the previous default and the device now in use. That
// previous/selected pair feeds restoreSavedDefaultInputDevice, which does not restore when the
// default was changed to a third device in the meantime.
#define KESTRIX_LOG_UNIT "CoreAudioUtils"
#include "devices/MicrophoneChoice.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <vector>

#include "devices/AudioCaptureError.h"
#include "devices/CoreAudioUtils.h"
#include "logging/Logger.h"
#include "runtime/LineWriter.h"

namespace kestrix {

using platform::AudioObjectID;
using platform::AudioObjectPropertyAddress;

namespace {

// How long, in seconds, a newly set default is polled for before the code moves on.
constexpr double kSetDefaultWaitSeconds = 1.0;
// The hands-free rate ceiling in hertz, used by both rate tests.
constexpr double kHandsFreeMaxRate = 16000.0;

constexpr AudioObjectPropertyAddress kTransportAddress{platform::kAudioDevicePropertyTransportType,
                                                       platform::kAudioObjectPropertyScopeGlobal,
                                                       platform::kAudioObjectPropertyElementMain};
// Stream format in output scope, read directly in checkHandsFree rather than through the typed
// read.
constexpr AudioObjectPropertyAddress kOutputStreamFormatAddress{platform::kAudioDevicePropertyStreamFormat,
                                                                platform::kAudioObjectPropertyScopeOutput,
                                                                platform::kAudioObjectPropertyElementMain};

// Transport code of a device; throws the typed read's text when it cannot be read.
std::uint32_t readTransport(AudioObjectID device) {
  // Any failure throws the typed read's TextError; the 0 default only covers bytes that were not
  // delivered.
  return AudioObject{device}.read<std::uint32_t>(kTransportAddress, 0);
}

// Turns an unreadable transport into absent for callers that only log or compare it.
std::optional<std::uint32_t> tryReadTransport(AudioObjectID device) {
  try {
    return readTransport(device);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int inputChannels(AudioObjectID device) {
  return detail::countChannels(device, platform::kAudioObjectPropertyScopeInput);
}

// Input channel count, 0 when it cannot be read.
int inputChannelsOrZero(AudioObjectID device) {
  try {
    return inputChannels(device);
  } catch (const std::exception&) {
    return 0;
  }
}

// Absent covers both a failed read and a zero default id.
std::optional<AudioObjectID> tryReadDefaultInput() {
  try {
    return AudioObject::readDefaultInputDevice();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<AudioObjectID> deviceListOrEmpty() {
  try {
    return AudioObject::readAllDeviceIDs();
  } catch (const std::exception&) {
    return {};
  }
}

std::string deviceNameOr(AudioObjectID device, const char* fallback) {
  try {
    return AudioObject{device}.readDeviceName();
  } catch (const std::exception&) {
    return fallback;
  }
}

// Every hands-free line goes to standard output with the same prefix.
void writeHFPLine(const std::string& text) { standardOutput().writeLine("[HFP Check] " + text); }

// Both rate tests let a rate pass only when it is at most 16000; NaN never passes.
bool rateAllowsHandsFree(double rate) { return rate <= kHandsFreeMaxRate; }

// Steps of the hands-free check after the default input has been read.
bool checkHandsFree(AudioObjectID input) {
  // Reading the default output may throw a TextError, which isBluetoothHFPActive re-raises as a
  // deviceReadError.
  const AudioObjectID output = AudioObject::readDefaultSystemOutputDevice();

  const std::uint32_t outputTransport = readTransport(output);
  const std::uint32_t inputTransport = readTransport(input);
  writeHFPLine("Output device transport type: " + fourCharText(outputTransport) +
               ", Input device transport type: " + fourCharText(inputTransport));
  // Both devices must use the classic Bluetooth transport; a Bluetooth LE transport on either side
  // returns false here.
  if (outputTransport != platform::kAudioDeviceTransportTypeBluetooth ||
      inputTransport != platform::kAudioDeviceTransportTypeBluetooth) {
    writeHFPLine("Transport type is not Bluetooth. Not HFP.");
    return false;
  }

  // An absent nominal rate (unreadable or not positive) decides nothing, and the check moves on to
  // the stream format. For example, a nominal 44100 ends the check here.
  if (const auto nominal = AudioObject{output}.readNominalSampleRate()) {
    writeHFPLine("Output device nominal sample rate: " + detail::formatSampleRate(*nominal));
    if (!rateAllowsHandsFree(*nominal)) {
      writeHFPLine("Nominal sample rate is greater than 16000. Not HFP.");
      return false;
    }
  }

  platform::AudioStreamBasicDescription format{};
  std::uint32_t size = sizeof(format);
  // A direct call instead of the typed read, so that failure becomes a deviceReadError, which
  // isBluetoothHFPActive logs and rethrows unchanged.
  const platform::OSStatus status =
      platform::AudioObjectGetPropertyData(output, &kOutputStreamFormatAddress, 0, nullptr, &size, &format);
  if (status != platform::noErr) {
    throw AudioCaptureError::deviceReadError("Could not read nominal sample rate for device " +
                                             std::to_string(output));
  }
  writeHFPLine("Output device actual sample rate: " + detail::formatSampleRate(format.mSampleRate));
  if (!rateAllowsHandsFree(format.mSampleRate)) {
    writeHFPLine("Actual sample rate is greater than 16000. Not HFP.");
    return false;
  }

  // Exactly one input channel confirms hands-free; a two-channel input does not. A failing channel
  // read throws out to the caller.
  if (inputChannels(input) == 1) {
    writeHFPLine("Bluetooth HFP/HSP mode detected for device " + std::to_string(output) + ".");
    return true;
  }
  writeHFPLine("Input channel count is not 1. Not HFP.");
  return false;
}

}  // namespace

namespace detail {

std::string formatSampleRate(double rate) {
  // A NaN keeps its sign in the text.
  if (std::isnan(rate)) return std::signbit(rate) ? "-nan" : "nan";
  if (std::isinf(rate)) return rate < 0 ? "-inf" : "inf";
  // Plain decimals for ordinary magnitudes, exponent form for tiny and huge ones (beyond
  // 2^53 a decimal would suggest digits that are not there).
  const double magnitude = std::fabs(rate);
  // Zero and magnitudes in [1e-4, 2^53) use fixed notation; everything else uses scientific.
  const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 9007199254740992.0);
  char buffer[64];
  const auto result = plain ? std::to_chars(buffer, buffer + sizeof buffer, rate, std::chars_format::fixed)
                            : std::to_chars(buffer, buffer + sizeof buffer, rate, std::chars_format::scientific);
  std::string text(buffer, result.ptr);
  // Shortest fixed output of 16000.0 is "16000", which becomes "16000.0". Scientific 1e-5 gives
  // "1e-05", which already contains 'e' and is left as is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace detail

std::optional<AudioObjectID> findBuiltInInputDevice() {
  for (const AudioObjectID device : deviceListOrEmpty()) {
    try {
      // The transport is read before the channel count. The first built-in device with input, in
      // system order, wins.
      if (readTransport(device) == platform::kAudioDeviceTransportTypeBuiltIn && inputChannels(device) > 0) {
        return device;
      }
    } catch (const std::exception&) {
      // A device that cannot be read is not a candidate.
    }
  }
  return std::nullopt;
}

void logInputDeviceDiagnostics() {
  // The default is read first so that the matching device can be tagged; an unreadable default
  // just leaves no tag.
  const std::optional<AudioObjectID> defaultInput = tryReadDefaultInput();
  std::vector<AudioObjectID> devices;
  try {
    devices = AudioObject::readAllDeviceIDs();
  } catch (const std::exception&) {
    LOG_WARNING("[InputSelect] Could not enumerate audio devices for diagnostics.");
    return;
  }
  LOG_INFO("[InputSelect] --- Input device diagnostics ---");
  for (const AudioObjectID device : devices) {
    const int channels = inputChannelsOrZero(device);
    // Output-only and unreadable devices are left out of the listing.
    if (channels < 1) continue;
    const std::string name = deviceNameOr(device, "<unknown>");
    // An unreadable transport is shown as code 0.
    const std::uint32_t transport = tryReadTransport(device).value_or(0);
    LOG_INFO("[InputSelect] id=" + std::to_string(device) + " name=\"" + name +
             "\" transport=" + fourCharText(transport) + " inCh=" + std::to_string(channels) +
             (defaultInput == device ? " [DEFAULT]" : ""));
  }
  LOG_INFO("[InputSelect] --------------------------------");
}

bool isBluetoothHFPActive() {
  AudioObjectID input = 0;
  try {
    // Without a readable default input, the check logs a line and throws noInputDevice instead of
    // deciding.
    input = AudioObject::readDefaultInputDevice();
  } catch (const std::exception&) {
    writeHFPLine("Error during detection: Failed to read default system input device ID. No input device.");
    throw AudioCaptureError::noInputDevice();
  }
  try {
    return checkHandsFree(input);
  } catch (const AudioCaptureError& error) {
    writeHFPLine("Error reading device property: " + error.errorDescription() + ". Assuming not HFP.");
    throw;
  } catch (const std::exception& error) {
    const std::string description = error.what();
    writeHFPLine("Unexpected error during detection: " + description + ". Assuming not HFP.");
    throw AudioCaptureError::deviceReadError("Unexpected error during HFP check: " + description);
  }
}

InputDeviceSelection selectPreferredInputDevice() {
  logInputDeviceDiagnostics();

  // With no readable default, the result is a built-in input with the no-default reason, or else
  // no input at all.
  const std::optional<AudioObjectID> current = tryReadDefaultInput();
  if (!current) {
    if (const auto builtIn = findBuiltInInputDevice()) {
      return InputDeviceSelection::switchTo(*builtIn, inputReason::noDefault);
    }
    return InputDeviceSelection::noInputAvailable();
  }

  const int channels = inputChannelsOrZero(*current);
  const std::optional<std::uint32_t> transport = tryReadTransport(*current);

  const char* reason = nullptr;
  // The reasons are tested in order: no channels, then a Bluetooth or Bluetooth LE transport, and
  // only then the hands-free check. A device with no channels counts as phantom whatever its
  // transport.
  if (channels <= 0) {
    reason = inputReason::phantom;
  } else if (transport == platform::kAudioDeviceTransportTypeBluetoothLE ||
             transport == platform::kAudioDeviceTransportTypeBluetooth) {
    reason = inputReason::bluetooth;
  } else {
    bool handsFree = false;
    try {
      handsFree = isBluetoothHFPActive();
    } catch (const std::exception&) {
      handsFree = false;  // a check that cannot decide counts as "not hands-free"
    }
    if (!handsFree) return InputDeviceSelection::keepDefault(*current);
    reason = inputReason::handsFree;
  }

  const std::optional<AudioObjectID> builtIn = findBuiltInInputDevice();
  // The choice switches only to a built-in device that differs from the current one; otherwise the
  // reason is reported with no alternative.
  if (builtIn && *builtIn != *current) return InputDeviceSelection::switchTo(*builtIn, reason);
  return InputDeviceSelection::noAlternative(*current, reason);
}

InputDeviceOverrideResult applyPreferredDefaultInputDevice(const std::optional<std::string>& preferredUID) {
  // The host's choice first.
  if (preferredUID) {
    // A UID that matches no input device, or whose set fails, falls through to the automatic
    // choice.
    if (const std::optional<AudioObjectID> chosen = findInputDeviceByUID(*preferredUID)) {
      const AudioObjectID device = *chosen;
      const std::string name = deviceNameOr(device, "the selected microphone");
      // The previous default is read before setting, so it can be handed back for a later restore;
      // it is absent when unreadable.
      const std::optional<AudioObjectID> previous = tryReadDefaultInput();
      // When the device is already the default, no previous value is returned, so nothing will be
      // restored later.
      if (previous == device) return {std::nullopt, std::nullopt, device};
      bool set = false;
      try {
        AudioObject::setDefaultInputDevice(device);
        set = true;
      } catch (const std::exception& error) {
        LOG_WARNING("[InputSelect] Failed to set user-selected input " + std::to_string(device) + ": " +
                    error.what() + ". Falling back to automatic selection.");
      }
      if (set) {
        // Whether the change showed up in time does not alter the answer: the device was set.
        (void)AudioObject::waitForDefaultInputDevice(device, kSetDefaultWaitSeconds);
        LOG_INFO("[InputSelect] Using user-selected input device " + std::to_string(device) + " (" + name + ").");
        return {std::nullopt, previous, device};
      }
    }
  }

  // The automatic choice.
  const InputDeviceSelection selection = selectPreferredInputDevice();
  switch (selection.kind) {
    case InputDeviceSelection::Kind::keepDefault:
      // Keeping the default gives an empty result: no message and nothing to restore.
      return {};
    case InputDeviceSelection::Kind::switchTo: {
      const AudioObjectID device = selection.device;
      const std::string name = deviceNameOr(device, "the built-in microphone");
      // The previous default is read before the switch; if setting fails, it is not returned,
      // because nothing changed.
      const std::optional<AudioObjectID> previous = tryReadDefaultInput();
      try {
        AudioObject::setDefaultInputDevice(device);
      } catch (const std::exception& error) {
        return {selection.reason + " Tried to switch to " + name + " but failed: " + error.what() +
                    ". Select a working input in System Settings.",
                std::nullopt, std::nullopt};
      }
      // Success or timeout only changes the log line; the result still reports the switch.
      if (AudioObject::waitForDefaultInputDevice(device, kSetDefaultWaitSeconds)) {
        LOG_INFO("[InputSelect] Set system default input device to " + std::to_string(device) + " (" + name + ").");
      } else {
        LOG_WARNING("[InputSelect] Set default input to " + std::to_string(device) +
                    " but it did not take effect within the timeout.");
      }
      return {selection.reason + " Switched microphone to " + name + ".",
              previous != device ? previous : std::nullopt, device};
    }
    case InputDeviceSelection::Kind::noAlternative:
      return {selection.reason + " No alternative microphone was found. Select a working input in System Settings.",
              std::nullopt, std::nullopt};
    case InputDeviceSelection::Kind::noInputAvailable:
      return {"No microphone input device is available. Please connect or enable a microphone.", std::nullopt,
              std::nullopt};
  }
  // Reached only when kind holds a value outside the four cases.
  return {};
}

void restoreDefaultInputDevice(std::optional<AudioObjectID> device) {
  if (!device) return;
  // An unreadable device list counts as empty, so the restore is then skipped with the "no longer
  // present" line.
  const std::vector<AudioObjectID> devices = deviceListOrEmpty();
  if (std::find(devices.begin(), devices.end(), *device) == devices.end()) {
    LOG_INFO("[InputSelect] Skipped restoring default input " + std::to_string(*device) +
             " (device no longer present).");
    return;
  }
  try {
    // A failed restore is logged and not thrown, so callers can run this during cleanup.
    AudioObject::setDefaultInputDevice(*device);
    LOG_INFO("[InputSelect] Restored previous default input device " + std::to_string(*device) + ".");
  } catch (const std::exception& error) {
    LOG_WARNING("[InputSelect] Failed to restore previous default input device " + std::to_string(*device) + ": " +
                error.what());
  }
}

void restoreSavedDefaultInputDevice(std::optional<AudioObjectID> previous, std::optional<AudioObjectID> selected) {
  if (!previous) return;
  const std::optional<AudioObjectID> current = tryReadDefaultInput();
  // Example: previous 50, selected 60, current 70 keeps 70. A current of 60 or 50, an unreadable
  // current or an absent `selected` all go on to restore 50.
  if (selected && current && *current != *selected && *current != *previous) {
    LOG_INFO("[InputSelect] Kept default input " + std::to_string(*current) +
             ", chosen since this tool selected " + std::to_string(*selected) + "; not restoring " +
             std::to_string(*previous) + ".");
    return;
  }
  restoreDefaultInputDevice(previous);
}

}  // namespace kestrix
