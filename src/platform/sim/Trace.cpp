// The simulator trace: JSON lines of platform calls and state changes, appended to a file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/Clock.h"
#include "platform/sim/Internal.h"

namespace kestrix::sim::detail {
namespace {

struct TraceState {
  std::mutex mutex;
  int fd = -1;
  // The monotonic time of the last setTracePath; each line's "t" field is the number of seconds
  // since then.
  double origin = 0;
};

TraceState& traceState() {
  static auto* t = new TraceState();
  return *t;
}

// A per-thread mute depth: TraceMuted scopes nest, and trace writes nothing on this thread while
// any of them is alive.
thread_local int tMuted = 0;

}  // namespace

TraceMuted::TraceMuted() { ++tMuted; }
TraceMuted::~TraceMuted() { --tMuted; }

namespace {

// Appends `text` with control characters and the Unicode line separators escaped as in JSON;
// quotes and backslashes too when `quoted`.
void appendEscaped(std::string& out, const std::string& text, bool quoted) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // next returns 0 past the end of the text, so a multi-byte sequence cut off at the end is
    // copied byte by byte rather than read beyond the string.
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0U; };
    if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else if (c == 0xC2 && next(1) == 0x85) {
      out += "\\u0085";
      i += 1;
    } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      out += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  appendEscaped(out, text, true);
  return out + "\"";
}

// Unlike jsonString, oneLine adds no quotes and leaves quotes and backslashes as they are; it only
// keeps the text on one line.
std::string oneLine(const std::string& text) {
  std::string out;
  appendEscaped(out, text, false);
  return out;
}

std::string codeText(std::uint32_t code) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<unsigned char>((code >> shift) & 0xFFU);
    s += (byte >= 0x20 && byte < 0x7F) ? static_cast<char>(byte) : '?';
  }
  return s;
}

void setTracePath(const std::string& path) {
  auto& t = traceState();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
  // An empty path only closes the trace. A failed open leaves fd at -1, and then trace writes
  // nothing.
  if (!path.empty()) t.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Each new path restarts the "t" clock at zero.
  t.origin = platform::monotonicNow();
}

bool tracing() {
  auto& t = traceState();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.fd >= 0;
}

void trace(const std::string& event, const std::string& fieldsJson) {
  if (tMuted > 0) return;
  auto& t = traceState();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.fd < 0) return;
  char time[64];
  std::snprintf(time, sizeof time, "%.6f", platform::monotonicNow() - t.origin);
  std::string line = "{\"t\":" + std::string(time) + ",\"event\":" + jsonString(event);
  // fieldsJson must be ready-formatted object members without braces, and it is appended after a
  // comma.
  if (!fieldsJson.empty()) line += "," + fieldsJson;
  line += "}\n";
  const char* p = line.data();
  std::size_t left = line.size();
  // write may accept only part of the line, so it is called again for the rest. An error or a
  // zero-byte write ends the loop, and the remaining bytes are dropped.
  while (left > 0) {
    const ssize_t n = ::write(t.fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace kestrix::sim::detail
