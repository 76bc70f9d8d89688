// Placeholder until the reporting client lands: accepts every call and sends nothing.
#include "platform/crash/CrashReporter.h"

namespace kestrix::crash {
void start(const std::function<void(Options&)>&) {}
bool isStarted() { return false; }
void configureScope(const ScopeCallback&) {}
void captureMessage(const std::string&, const ScopeCallback&) {}
void captureError(const ErrorInfo&, const ScopeCallback&) {}
bool flush(double) { return true; }
const std::string& builtInEndpoint() {
  static const std::string endpoint;
  return endpoint;
}
}  // namespace kestrix::crash
