// Rendering of the message records as compact JSON lines. Every record writes its keys in
// ascending order; optional fields that are absent are left out.

#include <string>

#include "protocol/Json.h"
#include "protocol/JsonWriter.h"
#include "runtime/LineWriter.h"

namespace kestrix {

namespace {

// Keys go in ascending byte order, so inputChannels, name, outputChannels, uid; the id field is
// skipped on purpose.
void write(JsonWriter& w, const DeviceInfo& device) {
  // The audio object id is the record's identity inside the tool; it never goes on the wire.
  w.beginObject();
  w.member("inputChannels", device.inputChannels);
  w.member("name", device.name);
  w.member("outputChannels", device.outputChannels);
  w.member("uid", device.uid);
  w.endObject();
}

void write(JsonWriter& w, const InfoData& data) {
  w.beginObject();
  // An absent optional leaves out the whole member, key included, rather than writing null.
  if (data.appVersion) w.member("appVersion", *data.appVersion);
  w.member("captureMethod", data.captureMethod);
  // Absent devices leave out the key, while a present but empty list still gives "devices":[].
  if (data.devices) {
    w.key("devices");
    w.beginArray();
    // Each device goes through the DeviceInfo overload; commas between elements come from the
    // writer's own tracking, since each endObject marks that a comma is needed.
    for (const auto& device : *data.devices) write(w, device);
    w.endArray();
  }
  if (data.error) w.member("error", *data.error);
  w.member("osVersion", data.osVersion);
  w.endObject();
}

void write(JsonWriter& w, const PermissionsData& data) {
  w.beginObject();
  w.member("mic", data.mic);
  w.member("screen", data.screen);
  w.endObject();
}

void write(JsonWriter& w, const MicProcessInfo& process) {
  w.beginObject();
  if (process.bundleId) w.member("bundleId", *process.bundleId);
  // The widening is needed: a std::int32_t would need a conversion of the same rank to both the
  // std::int64_t and the bool overload of member, so the call would be ambiguous.
  w.member("pid", std::int64_t{process.pid});
  w.endObject();
}

void write(JsonWriter& w, const MicStatusData& data) {
  w.beginObject();
  w.member("active", data.active);
  // Unlike devices, apps is always written, as [] when no process is listed.
  w.key("apps");
  w.beginArray();
  for (const auto& process : data.apps) write(w, process);
  w.endArray();
  w.endObject();
}

void write(JsonWriter& w, const ReadyMessage& r) {
  w.beginObject();
  w.member("message", r.message);
  w.member("status", r.status);
  w.endObject();
}

void write(JsonWriter& w, const StatusMessage& r) {
  w.beginObject();
  // Only this record has an optional message; ReadyMessage and ErrorMessage always write it.
  if (r.message) w.member("message", *r.message);
  w.member("status", r.status);
  w.endObject();
}

void write(JsonWriter& w, const ErrorMessage& r) {
  w.beginObject();
  w.member("message", r.message);
  w.member("status", r.status);
  w.endObject();
}

void write(JsonWriter& w, const AudioDataMessage& r) {
  w.beginObject();
  w.member("channels", r.channels);
  w.member("data", r.data);
  w.member("type", r.type);
  w.endObject();
}

void write(JsonWriter& w, const InfoMessage& r) {
  w.beginObject();
  // The nested object is written right after its key; "data" sorts before "status".
  w.key("data");
  write(w, r.data);
  w.member("status", r.status);
  w.endObject();
}

void write(JsonWriter& w, const PermissionsMessage& r) {
  w.beginObject();
  w.key("data");
  write(w, r.data);
  w.member("status", r.status);
  w.endObject();
}

void write(JsonWriter& w, const MicStatusMessage& r) {
  w.beginObject();
  w.key("data");
  write(w, r.data);
  // The order "data", "id", "status" keeps the keys ascending.
  w.member("id", r.id);
  w.member("status", r.status);
  w.endObject();
}

void write(JsonWriter& w, const HotkeyDoubleTapMessage& r) {
  w.beginObject();
  w.member("status", r.status);
  w.endObject();
}

void write(JsonWriter& w, const HotkeyPermissionMessage& r) {
  w.beginObject();
  w.member("granted", r.granted);
  w.member("status", r.status);
  w.endObject();
}

// Writes into a fresh string, so nothing partial leaks out; on a failure such as a name holding
// byte 0xFF, it reports "The text for key 'name' is not valid UTF-8." on standard error and
// returns nothing.
template <class Record>
std::optional<std::string> encode(const Record& record) {
  std::string text;
  JsonWriter writer(text);
  write(writer, record);
  if (writer.failed()) {
    // The failure report is wrapped through encodeFailureLine, which cannot itself fail.
    standardError().writeLine(encodeFailureLine("Error encoding JSON: " + writer.failure()));
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::string encodeFailureLine(std::string_view message) {
  // Fixed form, unlike the compact lines on standard output: one blank after each colon and
  // after the comma. This line must always come out, so bad bytes in the text are replaced.
  std::string line = "{\"status\": \"error\", \"message\": ";
  // Replace makes this call always succeed, so its result can be ignored; each bad byte becomes
  // one replacement character.
  appendJsonString(line, message, InvalidUtf8::Replace);
  line.push_back('}');
  return line;
}

// Each public overload only instantiates encode for its record type; adding a record needs a write
// overload and a line here.
std::optional<std::string> encodeToJson(const ReadyMessage& record) { return encode(record); }
std::optional<std::string> encodeToJson(const StatusMessage& record) { return encode(record); }
std::optional<std::string> encodeToJson(const ErrorMessage& record) { return encode(record); }
std::optional<std::string> encodeToJson(const AudioDataMessage& record) { return encode(record); }
std::optional<std::string> encodeToJson(const InfoMessage& record) { return encode(record); }
std::optional<std::string> encodeToJson(const PermissionsMessage& record) { return encode(record); }
std::optional<std::string> encodeToJson(const MicStatusMessage& record) { return encode(record); }
std::optional<std::string> encodeToJson(const HotkeyDoubleTapMessage& record) {
  return encode(record);
}
std::optional<std::string> encodeToJson(const HotkeyPermissionMessage& record) {
  return encode(record);
}

}  // namespace kestrix
