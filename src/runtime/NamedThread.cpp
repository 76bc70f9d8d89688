#include "runtime/NamedThread.h"

#include <pthread.h>

#include <utility>

#include "runtime/SignalStack.h"

namespace kestrix {

namespace {

// The OS keeps at most 15 bytes of a thread's name (16 with the terminator).
constexpr size_t kMaxOsNameBytes = 15;

thread_local std::string tCurrentName;

// Cuts `name` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string truncateUtf8(const std::string& name, size_t limit) {
  if (name.size() <= limit) return name;
  size_t end = limit;
  // Step back over continuation bytes (10xxxxxx) so the cut falls on a character boundary.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0U) == 0x80U) --end;
  return name.substr(0, end);
}

}  // namespace

void setCurrentThreadName(const std::string& name) {
  tCurrentName = name;
  const std::string osName = truncateUtf8(name, kMaxOsNameBytes);
  // Naming is a debugging aid only; a refusal by the OS changes nothing else.
  (void)::pthread_setname_np(::pthread_self(), osName.c_str());
}

std::string currentThreadName() { return tCurrentName; }

std::thread startNamedThread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    const ScopedSignalStack signalStack;
    setCurrentThreadName(name);
    body();
  });
}

}  // namespace kestrix
