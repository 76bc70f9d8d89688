// The simulated unified system log: entries are kept in memory and traced.
#include <mutex>

#include "platform/SystemLog.h"
#include "platform/sim/Internal.h"

namespace kestrix::platform {

namespace {

struct Entries {
  std::mutex mutex;
  std::vector<SystemLogEntry> entries;
};

// The Entries object is heap-allocated once and never deleted, so it stays usable even while
// static objects are being destroyed at process exit.
Entries& entries() {
  static auto* e = new Entries();
  return *e;
}

// Falls back to "default" for any value outside the listed enumerators, because the switch has no
// default case.
const char* typeName(SystemLogType type) {
  switch (type) {
    case SystemLogType::debug: return "debug";
    case SystemLogType::info: return "info";
    case SystemLogType::defaultType: return "default";
    case SystemLogType::error: return "error";
    case SystemLogType::fault: return "fault";
  }
  return "default";
}

}  // namespace

// The entry is stored under the log mutex, and the trace line is written only after that lock is
// released. The log mutex is therefore never held while trace takes its own mutex.
void SystemLog::log(SystemLogType type, const std::string& message) const {
  {
    auto& e = entries();
    std::lock_guard lock(e.mutex);
    e.entries.push_back({subsystem_, category_, type, message});
  }
  sim::detail::trace("systemLog", "\"subsystem\":" + sim::detail::jsonString(subsystem_) + ",\"category\":" +
                                      sim::detail::jsonString(category_) + ",\"type\":\"" + typeName(type) +
                                      "\",\"message\":" + sim::detail::jsonString(message));
}

// Returns a copy taken under the lock, so callers can read it while other threads keep logging.
std::vector<SystemLogEntry> systemLogEntries() {
  auto& e = entries();
  std::lock_guard lock(e.mutex);
  return e.entries;
}

void clearSystemLogEntries() {
  auto& e = entries();
  std::lock_guard lock(e.mutex);
  e.entries.clear();
}

}  // namespace kestrix::platform
