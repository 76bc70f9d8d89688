#pragma once
// Levelled logger on standard error. A line reads "[LEVEL][FileLabel] message"; error lines
// end with " in: <function>:<line>" and also go to the crash and error reporting client.
//
// Call through the macros, which fill in the call site and build the message only when the
// line will be written:
//   LOG_DEBUG("Received stdin line: " + line);
//
// The file label is the source file's name without extension. A file that belongs to
// another unit's label defines KESTRIX_LOG_UNIT before its first include:
//   #define KESTRIX_LOG_UNIT "Kestrix"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crash/CrashReporter.h"

namespace kestrix {

enum class LogLevel : std::uint8_t { error = 0, warning = 1, info = 2, debug = 3, verbose = 4 };

std::optional<LogLevel> logLevelFromRaw(int raw);
std::string_view logLevelName(LogLevel level);  // "error", "warning", ...

// Trims, lower-cases and maps a --log-level word; unknown words give info and a warning line.
LogLevel parseLogLevel(const std::optional<std::string>& cliLogLevel);

struct LogSite {
  const char* file;      // path of the source file (or its unit name with extension)
  const char* function;  // the compiler's pretty function name at the call site
  unsigned line;
  // The name the function goes by in this tool's own texts ("run()", "start(config:)"), when
  // the function declared one with KESTRIX_LOG_FUNCTION; null otherwise.
  const char* declaredFunction = nullptr;
};

class Logger {
 public:
  Logger() = delete;

  static void setLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  static LogLevel currentLevel() { return level_.load(std::memory_order_relaxed); }
  static LogLevel getCurrentLevel() { return currentLevel(); }
  static bool enabled(LogLevel level) {
    return static_cast<int>(level) <= static_cast<int>(currentLevel());
  }

  template <class MakeMessage>
  static void log(MakeMessage&& make, LogLevel level, const LogSite& site) {
    if (!enabled(level)) return;
    write(level, std::string(make()), site);
  }
  template <class MakeMessage>
  static void error(MakeMessage&& make, const LogSite& site) {
    errorText(std::string(make()), site);
  }
  template <class MakeMessage>
  static void warning(MakeMessage&& make, const LogSite& site) {
    log(std::forward<MakeMessage>(make), LogLevel::warning, site);
  }
  template <class MakeMessage>
  static void info(MakeMessage&& make, const LogSite& site) {
    log(std::forward<MakeMessage>(make), LogLevel::info, site);
  }
  template <class MakeMessage>
  static void debug(MakeMessage&& make, const LogSite& site) {
    log(std::forward<MakeMessage>(make), LogLevel::debug, site);
  }
  template <class MakeMessage>
  static void verbose(MakeMessage&& make, const LogSite& site) {
    log(std::forward<MakeMessage>(make), LogLevel::verbose, site);
  }

  // Writes "Exception caught: <description>" as an error line (one message event), then
  // sends the error itself as an error event.
  static void captureException(const crash::ErrorInfo& error, const LogSite& site);

  // Helpers, exposed for tests.
  static std::string fileLabel(std::string_view file);
  static std::string functionName(std::string_view prettyFunction);
  // The name an error line shows for `site`: the declared name, else the bare C++ name.
  static std::string siteFunction(const LogSite& site);
  static std::string formatLine(LogLevel level, std::string_view message, const LogSite& site);

 private:
  static void write(LogLevel level, const std::string& message, const LogSite& site);
  static void errorText(const std::string& message, const LogSite& site);

  static std::atomic<LogLevel> level_;
};

}  // namespace kestrix

#ifdef KESTRIX_LOG_UNIT
#define KESTRIX_LOG_FILE KESTRIX_LOG_UNIT ".cpp"
#else
#define KESTRIX_LOG_FILE __FILE__
#endif

// Error lines and error events name the function in which the call stands the way this
// tool's texts write it, with its argument labels ("run()", "start(config:)",
// "internalDidEncounterError(_:)"). A function that logs errors declares that name once, at
// its top; lambdas and blocks written inside it inherit it:
//   KESTRIX_LOG_FUNCTION("start(config:)");
// Without a declaration the bare C++ name of the enclosing function is used.
inline constexpr const char* kestrixLogFunction = nullptr;
#define KESTRIX_LOG_FUNCTION(name) [[maybe_unused]] static constexpr const char* kestrixLogFunction = name

#define KESTRIX_LOG_SITE \
  (::kestrix::LogSite{KESTRIX_LOG_FILE, __PRETTY_FUNCTION__, __LINE__, kestrixLogFunction})
#define KESTRIX_LOG_MESSAGE(...) [&]() -> std::string { return std::string(__VA_ARGS__); }

#define LOG_ERROR(...) ::kestrix::Logger::error(KESTRIX_LOG_MESSAGE(__VA_ARGS__), KESTRIX_LOG_SITE)
#define LOG_WARNING(...) ::kestrix::Logger::warning(KESTRIX_LOG_MESSAGE(__VA_ARGS__), KESTRIX_LOG_SITE)
#define LOG_INFO(...) ::kestrix::Logger::info(KESTRIX_LOG_MESSAGE(__VA_ARGS__), KESTRIX_LOG_SITE)
#define LOG_DEBUG(...) ::kestrix::Logger::debug(KESTRIX_LOG_MESSAGE(__VA_ARGS__), KESTRIX_LOG_SITE)
#define LOG_VERBOSE(...) ::kestrix::Logger::verbose(KESTRIX_LOG_MESSAGE(__VA_ARGS__), KESTRIX_LOG_SITE)
#define LOG_CAPTURE_EXCEPTION(errorInfo) ::kestrix::Logger::captureException((errorInfo), KESTRIX_LOG_SITE)
