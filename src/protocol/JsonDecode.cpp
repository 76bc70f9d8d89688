// Decoding of the command records from one line of standard input. nlohmann-json parses the
// line; the fields are then taken out by hand so that the presence and type rules are ours:
// a required field must be present, not null and of its type; an optional field that is
// missing or null is absent, and one of the wrong type fails the whole record; keys that a
// record does not name are ignored.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/Json.h"
#include "runtime/Utf8.h"

namespace kestrix {

namespace {

using nlohmann::json;

// Thrown inside this file only; its text becomes Decoded<T>::error.
struct DecodeFailure {
  std::string description;
};

// Where a field sits, for the descriptions: "'channels' in 'config'".
struct Field {
  const json& object;
  std::string_view key;
  std::string_view parent;  // empty at the top level

  // "'key'" or "'key' in 'parent'".
  std::string name() const { return "'" + std::string(key) + "'" + where(); }
  std::string where() const {
    return parent.empty() ? std::string() : " in '" + std::string(parent) + "'";
  }
};

std::string kindOf(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a Boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "the number " + value.dump();
    default: return "an unsupported value";
  }
}

[[noreturn]] void typeMismatch(const Field& field, const char* expected, const json& found) {
  throw DecodeFailure{"Expected " + std::string(expected) + " for " + field.name() + ", found " +
                      kindOf(found)};
}

// The value under the key, or nullptr when the key is missing or null.
const json* lookup(const Field& field) {
  auto it = field.object.find(field.key);
  if (it == field.object.end() || it->is_null()) return nullptr;
  return &*it;
}

const json& require(const Field& field, const char* expected) {
  auto it = field.object.find(field.key);
  if (it == field.object.end()) {
    throw DecodeFailure{"Key '" + std::string(field.key) + "' not found" + field.where()};
  }
  if (it->is_null()) typeMismatch(field, expected, *it);
  return *it;
}

std::string toString(const Field& field, const json& value) {
  if (!value.is_string()) typeMismatch(field, "a string", value);
  return value.get<std::string>();
}

bool toBool(const Field& field, const json& value) {
  if (!value.is_boolean()) typeMismatch(field, "a Boolean", value);
  return value.get<bool>();
}

// Any JSON integer in range; a number written with a fraction or exponent counts when its
// value is a whole number in range (2.0 and 1e3 are accepted, 2.5 is not).
//
// The reader holds such a number, and an integer too large for 64 bits, as the nearest
// double, so the range is checked on that double. Near the ends of the range a double stands
// for more than one number: -2^63 is also what -9223372036854775809 to -9223372036854776832
// read as, and 2^63 what 9223372036854775807.0 reads as. Both are refused, so no number
// outside the range is ever taken for one inside it; an integer written as such is exact and
// takes the whole range, -9223372036854775808 included.
std::int64_t toInt64(const Field& field, const json& value) {
  constexpr const char* kExpected = "an integer";
  switch (value.type()) {
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw DecodeFailure{"The number " + value.dump() + " for " + field.name() +
                            " does not fit in a 64-bit integer"};
      }
      return static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d) typeMismatch(field, kExpected, value);
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      if (d <= -kLimit || d >= kLimit) {
        throw DecodeFailure{"The number " + value.dump() + " for " + field.name() +
                            " does not fit in a 64-bit integer"};
      }
      return static_cast<std::int64_t>(d);
    }
    default:
      typeMismatch(field, kExpected, value);
  }
}

// Any JSON number whose magnitude a 32-bit float can hold.
float toFloat(const Field& field, const json& value) {
  if (!value.is_number()) typeMismatch(field, "a number", value);
  const double d = value.get<double>();
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(FLT_MAX)) {
    throw DecodeFailure{"The number " + value.dump() + " for " + field.name() +
                        " does not fit in a 32-bit float"};
  }
  return static_cast<float>(d);
}

const json& requireObjectAtTop(const json& root) {
  if (!root.is_object()) throw DecodeFailure{"Expected a JSON object, found " + kindOf(root)};
  return root;
}

json parseLine(std::string_view line) {
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    throw DecodeFailure{"The given data was not valid JSON: the line is empty"};
  }
  // A NUL byte is never valid in JSON text, but the parser takes one outside a string for
  // the end of its input: `{"command":"start"}<NUL>junk` would read as a start command.
  if (const auto nul = line.find('\0'); nul != std::string_view::npos) {
    throw DecodeFailure{"The given data was not valid JSON: unexpected NUL byte at offset " + std::to_string(nul)};
  }
  try {
    return json::parse(line.begin(), line.end());
  } catch (const json::exception& e) {
    // A syntax error, or a number too large for a double ("1e400"), both mean the line
    // cannot be read. Drop the library's "[json.exception.parse_error.101] " prefix; keep its
    // description. It quotes what it last read, which may be part of a bad byte sequence, and
    // the description goes into a JSON line of its own, so bad bytes are replaced.
    std::string message = e.what();
    if (!message.empty() && message.front() == '[') {
      const auto end = message.find("] ");
      if (end != std::string::npos) message.erase(0, end + 2);
    }
    throw DecodeFailure{"The given data was not valid JSON: " + replacingInvalidUtf8(message)};
  }
}

std::string decodeCommandWord(const json& root) {
  const Field field{root, "command", {}};
  return toString(field, require(field, "a string"));
}

CaptureConfig decodeConfig(const json& object) {
  constexpr std::string_view kParent = "config";
  auto field = [&](std::string_view key) { return Field{object, key, kParent}; };

  const Field sampleRate = field("sampleRate");
  const Field channels = field("channels");
  CaptureConfig config;
  config.sampleRate = toInt64(sampleRate, require(sampleRate, "an integer"));
  config.channels = toInt64(channels, require(channels, "an integer"));

  const Field threshold = field("micGateThresholdLinear");
  if (const json* v = lookup(threshold)) config.micGateThresholdLinear = toFloat(threshold, *v);
  const Field hangover = field("micGateHangoverFrames");
  if (const json* v = lookup(hangover)) config.micGateHangoverFrames = toInt64(hangover, *v);
  const Field uid = field("preferredInputDeviceUID");
  if (const json* v = lookup(uid)) config.preferredInputDeviceUID = toString(uid, *v);
  const Field micOnly = field("micOnly");
  if (const json* v = lookup(micOnly)) config.micOnly = toBool(micOnly, *v);
  return config;
}

template <class T, class Extract>
Decoded<T> decode(std::string_view line, Extract extract) {
  Decoded<T> result;
  try {
    const json root = parseLine(line);
    result.value = extract(requireObjectAtTop(root));
  } catch (const DecodeFailure& failure) {
    result.error = failure.description;
  }
  return result;
}

}  // namespace

Decoded<CommandBase> decodeCommandBase(std::string_view line) {
  return decode<CommandBase>(line, [](const json& root) {
    return CommandBase{decodeCommandWord(root)};
  });
}

Decoded<StartCommand> decodeStartCommand(std::string_view line) {
  return decode<StartCommand>(line, [](const json& root) {
    StartCommand command;
    command.command = decodeCommandWord(root);
    const Field config{root, "config", {}};
    if (const json* v = lookup(config)) {
      if (!v->is_object()) typeMismatch(config, "an object", *v);
      command.config = decodeConfig(*v);
    }
    return command;
  });
}

Decoded<SetInputDeviceCommand> decodeSetInputDeviceCommand(std::string_view line) {
  return decode<SetInputDeviceCommand>(line, [](const json& root) {
    SetInputDeviceCommand command;
    command.command = decodeCommandWord(root);
    const Field uid{root, "uid", {}};
    if (const json* v = lookup(uid)) command.uid = toString(uid, *v);
    return command;
  });
}

}  // namespace kestrix
