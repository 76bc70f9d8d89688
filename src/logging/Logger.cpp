#include "logging/Logger.h"

#include <algorithm>
#include <cctype>

#include "runtime/LineWriter.h"

namespace kestrix {

std::atomic<LogLevel> Logger::level_{LogLevel::info};

namespace {

// Marks events raised by the logger, as opposed to the tool-wide "source" tag of the
// global scope.
constexpr const char* kLoggerSource = "kestrix-logger";

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void setDebugInfo(crash::Scope& scope, const LogSite& site) {
  scope.setTag("source", kLoggerSource);
  scope.setContext("debug_info", {{"file", "Kestrix/" + std::string(baseName(site.file))},
                                  {"function", Logger::functionName(site.function)},
                                  {"line", site.line},
                                  {"component", "Kestrix"}});
}

}  // namespace

std::optional<LogLevel> logLevelFromRaw(int raw) {
  if (raw < 0 || raw > 4) return std::nullopt;
  return static_cast<LogLevel>(raw);
}

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "error";
    case LogLevel::warning: return "warning";
    case LogLevel::info: return "info";
    case LogLevel::debug: return "debug";
    case LogLevel::verbose: return "verbose";
  }
  return "info";
}

LogLevel parseLogLevel(const std::optional<std::string>& cliLogLevel) {
  if (!cliLogLevel) return LogLevel::info;
  const std::string& raw = *cliLogLevel;
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(raw.begin(), raw.end(), isSpace);
  auto end = std::find_if_not(raw.rbegin(), std::string::const_reverse_iterator(begin), isSpace).base();
  std::string word(begin, end);
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word.empty()) return LogLevel::info;
  if (word == "error") return LogLevel::error;
  if (word == "warn" || word == "warning") return LogLevel::warning;
  if (word == "info") return LogLevel::info;
  if (word == "debug") return LogLevel::debug;
  if (word == "verbose" || word == "trace") return LogLevel::verbose;
  standardError().writeLine("[WARNING][Logger.parseLogLevel] Unknown --log-level '" + word +
                            "', defaulting to info.");
  return LogLevel::info;
}

std::string Logger::fileLabel(std::string_view file) {
  std::string_view base = baseName(file);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::string(base);
  // Remove every occurrence of the extension, as in "A.cpp.cpp" -> "A".
  std::string ext(base.substr(dot));
  std::string label(base);
  for (auto pos = label.find(ext); pos != std::string::npos; pos = label.find(ext)) label.erase(pos, ext.size());
  return label;
}

// Reduces a pretty function name to the bare name of the enclosing named function:
// "void kestrix::Capture::run()::<lambda()>" gives "run".
std::string Logger::functionName(std::string_view pretty) {
  if (auto lambda = pretty.find("::<lambda"); lambda != std::string_view::npos) pretty = pretty.substr(0, lambda);
  // Cut the parameter list: the last '(' at template/paren depth zero.
  int depth = 0;
  size_t open = std::string_view::npos;
  for (size_t i = pretty.size(); i-- > 0;) {
    char c = pretty[i];
    if (c == ')' || c == '>' || c == ']') ++depth;
    else if (c == '(' || c == '<' || c == '[') {
      --depth;
      if (depth == 0 && c == '(') { open = i; break; }
    }
  }
  std::string_view head = open == std::string_view::npos ? pretty : pretty.substr(0, open);
  // Drop template arguments at the end of the name.
  while (!head.empty() && head.back() == '>') {
    int d = 0;
    size_t i = head.size();
    while (i-- > 0) {
      if (head[i] == '>') ++d;
      else if (head[i] == '<' && --d == 0) break;
    }
    head = head.substr(0, i);
  }
  auto start = head.find_last_of(": *&");
  std::string_view name = start == std::string_view::npos ? head : head.substr(start + 1);
  return std::string(name);
}

std::string Logger::formatLine(LogLevel level, std::string_view message, const LogSite& site) {
  std::string line;
  std::string_view name = logLevelName(level);
  line.reserve(message.size() + 48);
  line += '[';
  for (char c : name) line += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  line += "][";
  line += fileLabel(site.file);
  line += "] ";
  line += message;
  if (level == LogLevel::error) {
    line += " in: ";
    line += functionName(site.function);
    line += ':';
    line += std::to_string(site.line);
  }
  return line;
}

void Logger::write(LogLevel level, const std::string& message, const LogSite& site) {
  standardError().writeLine(formatLine(level, message, site));
}

void Logger::errorText(const std::string& message, const LogSite& site) {
  write(LogLevel::error, message, site);
  crash::captureMessage(message, [&site](crash::Scope& scope) {
    scope.setLevel("error");
    setDebugInfo(scope, site);
  });
}

void Logger::captureException(const crash::ErrorInfo& error, const LogSite& site) {
  errorText("Exception caught: " + error.description, site);
  crash::captureError(error, [&site](crash::Scope& scope) { setDebugInfo(scope, site); });
}

}  // namespace kestrix
