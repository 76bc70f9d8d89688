#include "logging/Logger.h"

#include <algorithm>
#include <cctype>

#include "logging/LowerCase.h"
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
                                  {"function", Logger::siteFunction(site)},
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

namespace {

// Length of the white-space or line-break character at the start (atEnd false) or at the end
// (atEnd true) of `s`, or 0. Besides ASCII white space this covers the Unicode space and
// line-separator characters, so a value pasted with a no-break space still parses.
size_t spaceLength(std::string_view s, bool atEnd) {
  if (s.empty()) return 0;
  unsigned char ascii = static_cast<unsigned char>(atEnd ? s.back() : s.front());
  if (ascii < 0x80) return std::isspace(ascii) != 0 ? 1 : 0;
  static constexpr std::string_view kUnicodeSpaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (std::string_view space : kUnicodeSpaces) {
    if (s.size() < space.size()) continue;
    std::string_view part = atEnd ? s.substr(s.size() - space.size()) : s.substr(0, space.size());
    if (part == space) return space.size();
  }
  return 0;
}

}  // namespace

LogLevel parseLogLevel(const std::optional<std::string>& cliLogLevel) {
  if (!cliLogLevel) return LogLevel::info;
  std::string_view trimmed = *cliLogLevel;
  while (size_t n = spaceLength(trimmed, false)) trimmed.remove_prefix(n);
  while (size_t n = spaceLength(trimmed, true)) trimmed.remove_suffix(n);
  const std::string word = lowerCaseUtf8(trimmed);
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

namespace {

// Index of the '<' that opens the template-argument list closing at text[close] (a '>'),
// or npos when there is none.
size_t matchingOpen(std::string_view text, size_t close) {
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (text[i] == '>') ++depth;
    else if (text[i] == '<' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

}  // namespace

// Reduces a pretty function name to the bare name of the enclosing named function:
// "void kestrix::Capture::run()::<lambda()>" gives "run".
std::string Logger::functionName(std::string_view pretty) {
  // The template-argument clause at the end ("[with T = int]") may itself name lambdas.
  if (auto with = pretty.find(" [with "); with != std::string_view::npos) pretty = pretty.substr(0, with);
  // A lambda bears the name of the function it is written in.
  if (auto lambda = pretty.find("::<lambda"); lambda != std::string_view::npos) pretty = pretty.substr(0, lambda);
  // Cut the parameter list: the last '(' at bracket depth zero.
  int depth = 0;
  size_t open = std::string_view::npos;
  for (size_t i = pretty.size(); i-- > 0;) {
    char c = pretty[i];
    if (c == ')' || c == ']') ++depth;
    else if ((c == '(' || c == '[') && --depth == 0 && c == '(') {
      open = i;
      break;
    }
  }
  std::string_view head = open == std::string_view::npos ? pretty : pretty.substr(0, open);
  // An operator keeps its whole name: "operator==", "operator->", "operator bool", "operator()".
  if (auto op = head.rfind("operator"); op != std::string_view::npos) {
    bool startsName = op == 0 || head[op - 1] == ':' || head[op - 1] == ' ';
    char next = op + 8 < head.size() ? head[op + 8] : ' ';
    bool endsWord = !(std::isalnum(static_cast<unsigned char>(next)) != 0 || next == '_');
    if (startsName && endsWord) return std::string(head.substr(op));
  }
  // Drop template arguments at the end of the name.
  while (!head.empty() && head.back() == '>') {
    size_t lt = matchingOpen(head, head.size() - 1);
    if (lt == std::string_view::npos) break;
    head = head.substr(0, lt);
  }
  auto start = head.find_last_of(": *&");
  std::string_view name = start == std::string_view::npos ? head : head.substr(start + 1);
  return std::string(name);
}

std::string Logger::siteFunction(const LogSite& site) {
  if (site.declaredFunction != nullptr) return site.declaredFunction;
  return functionName(site.function);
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
    line += siteFunction(site);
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
