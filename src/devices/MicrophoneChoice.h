#pragma once
// Microphone choice: which device is the system default input while capturing.
//
// Before a backend starts its microphone it calls applyPreferredDefaultInputDevice: the host's
// chosen device (by UID) wins; otherwise the current default stays unless it is a phantom
// device without input channels or a Bluetooth headset, in which case the built-in microphone
// becomes the default when there is one. Every change or problem comes back as one warning
// text for the host. At stop the backend hands the previous default to
// restoreDefaultInputDevice.
//
// All functions are synchronous and stateless; setting the default blocks for up to about
// one second while the change takes effect.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/AudioHardware.h"

namespace kestrix {

// The outcome of the automatic choice.
struct InputDeviceSelection {
  enum class Kind {
    keepDefault,       // keep `device`, the current default input
    switchTo,          // make `device` (the built-in microphone) the default, because of `reason`
    noAlternative,     // the default `device` is unsuitable for `reason` and nothing else is usable
    noInputAvailable,  // no default input and no built-in microphone
  };

  Kind kind = Kind::noInputAvailable;
  platform::AudioObjectID device = 0;  // 0 for noInputAvailable
  std::string reason;                  // empty for keepDefault and noInputAvailable

  static InputDeviceSelection keepDefault(platform::AudioObjectID id) { return {Kind::keepDefault, id, {}}; }
  static InputDeviceSelection switchTo(platform::AudioObjectID id, std::string reason) {
    return {Kind::switchTo, id, std::move(reason)};
  }
  static InputDeviceSelection noAlternative(platform::AudioObjectID id, std::string reason) {
    return {Kind::noAlternative, id, std::move(reason)};
  }
  static InputDeviceSelection noInputAvailable() { return {Kind::noInputAvailable, 0, {}}; }

  bool operator==(const InputDeviceSelection&) const = default;
};

// What a backend's microphone set-up receives.
struct InputDeviceOverrideResult {
  // The user-facing warning, sent to the host as a "warning" status.
  std::optional<std::string> warningMessage;
  // The default input before this call changed it (to restore at stop); present only when
  // this call changed the default, the old default could be read and differs from the new.
  std::optional<platform::AudioObjectID> previousDefaultInputDevice;
  // The device this call made the default, or found already the default for a user choice.
  std::optional<platform::AudioObjectID> overriddenInputDevice;

  bool operator==(const InputDeviceOverrideResult&) const = default;
};

// Reasons that start every warning of the automatic choice.
namespace inputReason {
inline constexpr const char* noDefault = "No default input device is set; using the built-in microphone.";
inline constexpr const char* phantom =
    "The default input device reports no usable input channels (phantom microphone).";
inline constexpr const char* bluetooth =
    "The default input is a Bluetooth headset, whose microphone is frequently silent or unusable for capture.";
inline constexpr const char* handsFree =
    "The default input is a Bluetooth headset in HFP/HSP mode, which often captures no or poor audio.";
}  // namespace inputReason

// The first device, in system order, with built-in transport and input channels; devices
// whose transport or channel count cannot be read are skipped.
std::optional<platform::AudioObjectID> findBuiltInInputDevice();

// Logs (info) one line per device with input channels, marking the current default.
void logInputDeviceDiagnostics();

// Whether the default input and the default system output form a Bluetooth headset in
// hands-free mode. Writes its "[HFP Check]" lines to standard output. Throws
// AudioCaptureError (noInputDevice when there is no default input, deviceReadError
// otherwise).
bool isBluetoothHFPActive();

// The automatic choice (logs the device diagnostics first).
InputDeviceSelection selectPreferredInputDevice();

// Makes the user's device (when `preferredUID` names an input device) or the automatic choice
// the default input. Never throws.
InputDeviceOverrideResult applyPreferredDefaultInputDevice(const std::optional<std::string>& preferredUID);

// Makes `device` the default input again when it is still present; nothing for none. Never
// throws.
void restoreDefaultInputDevice(std::optional<platform::AudioObjectID> device);

// Puts back `previous`, the default input saved when this tool made `selected` the default
// over it (restoreDefaultInputDevice), unless the default input is now known to be a third
// device: the user or the host chose it since, and that choice stands. So a stop that comes
// while a restart still runs leaves the same default input as one that comes after the
// restart's set-up. Never throws.
void restoreSavedDefaultInputDevice(std::optional<platform::AudioObjectID> previous,
                                    std::optional<platform::AudioObjectID> selected);

namespace detail {
// A sample rate as the "[HFP Check]" lines show it: the shortest decimal that reads back to
// the same value, whole rates ending in ".0" (16000.0, 16000.5, nan, inf).
std::string formatSampleRate(double rate);
}  // namespace detail

}  // namespace kestrix
