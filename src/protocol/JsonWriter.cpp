#include "protocol/JsonWriter.h"

#include <array>

namespace kestrix {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes that need no attention: printable ASCII other than '"', '\' and '/'.
constexpr auto kPlain = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\' && c != '/';
  return table;
}();

}  // namespace

std::size_t utf8SequenceLength(const unsigned char* b, std::size_t available) {
  const unsigned char lead = b[0];
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    return available >= 2 && isContinuation(b[1]) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (available < 3 || !isContinuation(b[1]) || !isContinuation(b[2])) return 0;
    if (lead == 0xE0 && b[1] < 0xA0) return 0;  // overlong
    if (lead == 0xED && b[1] > 0x9F) return 0;  // UTF-16 surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (available < 4 || !isContinuation(b[1]) || !isContinuation(b[2]) ||
        !isContinuation(b[3])) {
      return 0;
    }
    if (lead == 0xF0 && b[1] < 0x90) return 0;  // overlong
    if (lead == 0xF4 && b[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;  // continuation byte, 0xC0/0xC1 or 0xF5..0xFF as a lead
}

bool appendJsonString(std::string& out, std::string_view text, InvalidUtf8 policy) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  out.push_back('"');
  std::size_t runStart = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = bytes[i];
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = utf8SequenceLength(bytes + i, size - i);
      if (length != 0) {
        i += length;
        continue;
      }
      if (policy == InvalidUtf8::Fail) return false;
      out.append(text.data() + runStart, i - runStart);
      out.append(kReplacementCharacter);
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
  needComma_ = false;
}

void JsonWriter::close(char c) {
  out_.push_back(c);
  needComma_ = true;
}

void JsonWriter::key(std::string_view name) {
  separate();
  out_.push_back('"');
  out_.append(name);
  out_.append("\":");
  needComma_ = false;
  lastKey_.assign(name);
}

void JsonWriter::stringValue(std::string_view text) {
  separate();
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
