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
  double origin = 0;
};

TraceState& traceState() {
  static auto* t = new TraceState();
  return *t;
}

thread_local int tMuted = 0;

}  // namespace

TraceMuted::TraceMuted() { ++tMuted; }
TraceMuted::~TraceMuted() { --tMuted; }

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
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
  if (!path.empty()) t.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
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
  if (!fieldsJson.empty()) line += "," + fieldsJson;
  line += "}\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(t.fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace kestrix::sim::detail
