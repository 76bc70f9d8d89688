// The crash and error reporting endpoint of this executable, fixed at build time
// (KESTRIX_REPORTING_ENDPOINT). Compiled into each executable on its own so that one build can
// produce binaries that report to different places. Never logged or printed.
//
// A test build may instead name an environment variable (KESTRIX_REPORTING_ENDPOINT_VARIABLE)
// that holds the endpoint, so that an end-to-end test can point it at a receiver of its own.
// The tool's own binary never reads its endpoint from the environment.
#include <cstdlib>

#include "platform/crash/CrashReporter.h"

#ifndef KESTRIX_REPORTING_ENDPOINT
#define KESTRIX_REPORTING_ENDPOINT ""
#endif

namespace kestrix::crash {

const std::string& builtInEndpoint() {
#ifdef KESTRIX_REPORTING_ENDPOINT_VARIABLE
  static const std::string endpoint = [] {
    const char* value = std::getenv(KESTRIX_REPORTING_ENDPOINT_VARIABLE);
    return std::string(value != nullptr ? value : "");
  }();
#else
  static const std::string endpoint = KESTRIX_REPORTING_ENDPOINT;
#endif
  return endpoint;
}

}  // namespace kestrix::crash
