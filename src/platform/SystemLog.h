#pragma once
// The unified system log: entries written to a log handle for a subsystem and a category.
// It is not standard output or standard error; the simulated machine keeps the entries (and
// traces them).

#include <string>
#include <vector>

namespace kestrix::platform {

enum class SystemLogType { debug, info, defaultType, error, fault };

class SystemLog {
 public:
  SystemLog(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void log(SystemLogType type, const std::string& message) const;
  void error(const std::string& message) const { log(SystemLogType::error, message); }

 private:
  std::string subsystem_;
  std::string category_;
};

struct SystemLogEntry {
  std::string subsystem;
  std::string category;
  SystemLogType type = SystemLogType::defaultType;
  std::string message;
};

// Entries written so far in this process (for tests), and clearing them.
std::vector<SystemLogEntry> systemLogEntries();
void clearSystemLogEntries();

}  // namespace kestrix::platform
