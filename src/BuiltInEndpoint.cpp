// The crash and error reporting endpoint of this executable, fixed at build time
// (KESTRIX_REPORTING_ENDPOINT). Compiled into each executable on its own so that one build can
// produce binaries that report to different places. Never logged or printed.
#include "platform/crash/CrashReporter.h"

#ifndef KESTRIX_REPORTING_ENDPOINT
#define KESTRIX_REPORTING_ENDPOINT ""
#endif

namespace kestrix::crash {

const std::string& builtInEndpoint() {
  static const std::string endpoint = KESTRIX_REPORTING_ENDPOINT;
  return endpoint;
}

}  // namespace kestrix::crash
