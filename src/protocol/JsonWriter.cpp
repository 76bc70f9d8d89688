/*
 * Builds compact JSON into a string owned by the caller. needComma_ carries the one piece of state
 * that decides punctuation: values and closing brackets set it, while opening brackets and keys
 * clear it, so every sibling after the first gets exactly one comma and no value after a key gets
 * one. appendJsonString copies unescaped stretches in single appends and escapes only the bytes
 * that need it. Only the first failure is kept; writing goes on, and the caller drops the output.
 */
#include "protocol/JsonWriter.h"

#include <array>

#include "runtime/Utf8.h"

namespace kestrix {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes that need no attention: printable ASCII other than '"', '\' and '/'.
constexpr auto kPlain = [] {
  std::array<bool, 256> table{};
  // Control bytes and all bytes from 0x80 up stay false, so they fall through to the UTF-8 check
  // or the escape switch.
  for (std::size_t c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\' && c != '/';
  return table;
}();

}  // namespace

bool appendJsonString(std::string& out, std::string_view text, InvalidUtf8 policy) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  out.push_back('"');
  std::size_t runStart = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = bytes[i];
    // Plain bytes are not copied one by one; the pending run from runStart is flushed only before
    // an escape or at the end.
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A nonzero length means a well-formed sequence, which stays in the run as is.
      const std::size_t length = utf8SequenceLength(bytes + i, size - i);
      if (length != 0) {
        i += length;
        continue;
      }
      // On failure `out` keeps the opening quote and the flushed part, without a closing quote.
      if (policy == InvalidUtf8::Fail) return false;
      out.append(text.data() + runStart, i - runStart);
      out.append(kReplacementCharacter);
      // Only the one offending byte is skipped, so two bad bytes in a row give two replacement
      // characters.
      runStart = ++i;
      continue;
    }
    out.append(text.data() + runStart, i - runStart);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '/': out.append("\\/"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
        out.append(escape, sizeof escape);
        break;
      }
    }
    runStart = ++i;
  }
  out.append(text.data() + runStart, size - runStart);
  out.push_back('"');
  return true;
}

void JsonWriter::separate() {
  if (needComma_) out_.push_back(',');
}

void JsonWriter::open(char c) {
  separate();
  out_.push_back(c);
  // After '{' the first member must not get a comma; close sets the flag again, so a sibling after
  // '}' gets one, as in {"a":{"b":true},"c":1}.
  needComma_ = false;
}

void JsonWriter::close(char c) {
  out_.push_back(c);
  needComma_ = true;
}

void JsonWriter::key(std::string_view name) {
  separate();
  out_.push_back('"');
  // The name is appended unescaped, so it must not contain '"', '\' or control bytes.
  out_.append(name);
  out_.append("\":");
  needComma_ = false;
  // Remembered only to name the key in a failure message.
  lastKey_.assign(name);
}

void JsonWriter::stringValue(std::string_view text) {
  separate();
  // The flag is still set afterwards, so the punctuation stays consistent even though the text is
  // flawed.
  if (!appendJsonString(out_, text, InvalidUtf8::Fail) && failure_.empty()) {
    failure_ = "The text for key '" + lastKey_ + "' is not valid UTF-8.";
  }
  needComma_ = true;
}

void JsonWriter::intValue(std::int64_t value) {
  separate();
  out_.append(std::to_string(value));
  needComma_ = true;
}

void JsonWriter::boolValue(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  needComma_ = true;
}

}  // namespace kestrix
