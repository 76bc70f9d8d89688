#pragma once
// A small compact JSON writer for the message records. Keys are written in the order the
// caller gives them (the records call it in ascending key order); texts are escaped with
// "/" as "\/", and a text that is not well-formed UTF-8 makes the whole rendering fail.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrix {

// How appendJsonString treats bytes that are not well-formed UTF-8.
enum class InvalidUtf8 {
  Fail,     // stop and report failure
  Replace,  // write U+FFFD for each offending byte and go on
};

// Appends `text` as a quoted JSON string: '"' and '\' and '/' get a backslash, \b \f \n \r \t
// their short escapes, other bytes below 0x20 \u00xx; well-formed UTF-8 is copied as is.
// Returns false (with `out` partly written) only for invalid UTF-8 under InvalidUtf8::Fail.
bool appendJsonString(std::string& out, std::string_view text, InvalidUtf8 policy);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  // Starts the member `name` (a plain ASCII key); its value follows.
  void key(std::string_view name);

  void stringValue(std::string_view text);
  void intValue(std::int64_t value);
  void boolValue(bool value);

  // Member shorthands.
  void member(std::string_view name, std::string_view text) { key(name); stringValue(text); }
  void member(std::string_view name, std::int64_t value) { key(name); intValue(value); }
  void member(std::string_view name, bool value) { key(name); boolValue(value); }
  // Avoids the const char* -> bool conversion picking the wrong overload.
  void member(std::string_view name, const char* text) { member(name, std::string_view(text)); }

  bool failed() const { return !failure_.empty(); }
  // Description of the first failure.
  const std::string& failure() const { return failure_; }

 private:
  void open(char c);
  void close(char c);
  void separate();

  std::string& out_;
  bool needComma_ = false;
  std::string lastKey_;
  std::string failure_;
};

}  // namespace kestrix
