#pragma once
// JSON lines: decoding of command records and rendering of message records.
//
// encodeToJson renders one record as compact JSON with keys in ascending order, "/" written
// as "\/", and returns nothing after writing the failure line to standard error:
//   {"status": "error", "message": "Error encoding JSON: <description>"}
// (a text that is not valid UTF-8 is the failure that can happen).

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/Models.h"

namespace kestrix {

// The outcome of decoding: the record, or the decoder's description of the problem. The
// descriptions carry no closing period (callers append ". Received: <line>") and read:
//   The given data was not valid JSON: <parser's description>   (also for an empty line)
//   Expected a JSON object, found an array
//   Key 'channels' not found in 'config'
//   Expected a string for 'command', found null
//   Expected a Boolean for 'micOnly' in 'config', found a string
//   The number 1e+19 for 'sampleRate' in 'config' does not fit in a 64-bit integer
// Integer fields take JSON integers in range and whole numbers written as 2.0 or 1e3, never a
// fraction; the threshold takes any number a 32-bit float can hold.
template <class T>
struct Decoded {
  std::optional<T> value;
  std::string error;  // set when value is absent
  explicit operator bool() const { return value.has_value(); }
};

Decoded<CommandBase> decodeCommandBase(std::string_view line);
Decoded<StartCommand> decodeStartCommand(std::string_view line);
Decoded<SetInputDeviceCommand> decodeSetInputDeviceCommand(std::string_view line);

std::optional<std::string> encodeToJson(const ReadyMessage& record);
std::optional<std::string> encodeToJson(const StatusMessage& record);
std::optional<std::string> encodeToJson(const ErrorMessage& record);
std::optional<std::string> encodeToJson(const AudioDataMessage& record);
std::optional<std::string> encodeToJson(const InfoMessage& record);
std::optional<std::string> encodeToJson(const PermissionsMessage& record);
std::optional<std::string> encodeToJson(const MicStatusMessage& record);
std::optional<std::string> encodeToJson(const HotkeyDoubleTapMessage& record);
std::optional<std::string> encodeToJson(const HotkeyPermissionMessage& record);

// The encoder's own failure line, for callers that build one by hand:
// {"status": "error", "message": "<text escaped as a JSON string>"}
std::string encodeFailureLine(std::string_view message);

// Fast path for the flusher: the audio line of one chunk, base64 and JSON in one pass into
// `out` (cleared first). Same bytes as encodeToJson(AudioDataMessage{"audio","stereo",base64}).
void renderAudioLine(const unsigned char* chunk, std::size_t size, std::string& out);

}  // namespace kestrix
