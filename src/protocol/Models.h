/*
 * Plain value records. The command records hold decoded input, where an empty optional means the
 * field was absent. The message records are turned into JSON by the write overloads, which write
 * each field under its own name. CaptureConfig and DeviceInfo compare all fields, and DeviceInfo
 * also has a std::hash that feeds in the same five fields, so equal records hash equally.
 */
#pragma once
// Command records read from standard input and message records written to standard output.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrix {

// ---- commands (decoded) ----

struct CaptureConfig {
  // Defaults of a CaptureConfig built without values; the optionals stay empty until set.
  std::int64_t sampleRate = 16000;
  std::int64_t channels = 2;
  std::optional<float> micGateThresholdLinear;
  std::optional<std::int64_t> micGateHangoverFrames;
  std::optional<std::string> preferredInputDeviceUID;
  std::optional<bool> micOnly;

  // Compares every field, optionals included; two empty optionals compare equal.
  bool operator==(const CaptureConfig&) const = default;
};

struct CommandBase {
  std::string command;
};

struct StartCommand {
  std::string command;
  std::optional<CaptureConfig> config;
};

struct SetInputDeviceCommand {
  std::string command;
  std::optional<std::string> uid;
};

// ---- messages (encoded) ----

struct ReadyMessage {
  std::string status;
  std::string message;
};

struct StatusMessage {
  std::string status;
  std::optional<std::string> message;
};

struct ErrorMessage {
  std::string status;
  std::string message;
};

struct AudioDataMessage {
  std::string type;
  // A string, so it is written as a JSON string and not as a number.
  std::string channels;
  std::string data;
};

struct DeviceInfo {
  // Still part of == and the hash, so records that differ only in id are unequal.
  std::uint32_t id = 0;  // never written to JSON
  std::string name;
  std::string uid;
  std::int64_t inputChannels = 0;
  std::int64_t outputChannels = 0;

  bool operator==(const DeviceInfo&) const = default;
};

struct InfoData {
  std::string osVersion;
  std::optional<std::string> appVersion;
  std::string captureMethod;
  std::optional<std::vector<DeviceInfo>> devices;
  std::optional<std::string> error;
};

struct InfoMessage {
  std::string status;
  InfoData data;
};

struct PermissionsData {
  std::string mic;
  std::string screen;
};

struct PermissionsMessage {
  std::string status;
  PermissionsData data;
};

struct MicProcessInfo {
  std::optional<std::string> bundleId;
  std::int32_t pid = 0;
};

struct MicStatusData {
  bool active = false;
  std::vector<MicProcessInfo> apps;
};

struct MicStatusMessage {
  std::string status;
  // Written as a JSON integer between "data" and "status".
  std::int64_t id = 0;
  MicStatusData data;
};

struct HotkeyDoubleTapMessage {
  std::string status;
};

struct HotkeyPermissionMessage {
  std::string status;
  bool granted = false;
};

}  // namespace kestrix

// DeviceInfo hashes all five fields, id included, like its equality.
template <>
struct std::hash<kestrix::DeviceInfo> {
  std::size_t operator()(const kestrix::DeviceInfo& d) const noexcept {
    std::size_t h = std::hash<std::uint32_t>{}(d.id);
    // Each step folds one field's hash into h using shifts of the current h, so the result depends
    // on the order of the fields.
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(d.name));
    mix(std::hash<std::string>{}(d.uid));
    mix(std::hash<std::int64_t>{}(d.inputChannels));
    mix(std::hash<std::int64_t>{}(d.outputChannels));
    return h;
  }
};
