// Entry point. The command line is parsed and the command run in a task on a worker thread,
// while the main thread serves the main executor (work that must run on the main thread).
// When the command returns, the process ends with its status: standard output and standard
// error are flushed, reports still queued for the crash and error reporting client get a
// short, bounded chance to go out, and threads the command left running are not waited for.
#include <string>
#include <vector>

#include "cli/Kestrix.h"
#include "platform/crash/CrashReporter.h"
#include "platform/sim/Machine.h"
#include "runtime/MainExecutor.h"
#include "runtime/SignalStack.h"
#include "runtime/StandardDescriptors.h"
#include "runtime/Task.h"

namespace {
// How long the end of the process waits for queued error reports; returns at once when
// nothing is pending.
constexpr double kExitFlushSeconds = 2.0;
}  // namespace

int main(int argc, char** argv) {
  kestrix::openClosedStandardDescriptors();
  // Before anything is written, the simulated machine's trace included.
  kestrix::ignoreOutputSignals();
  // The main thread serves the main executor: a stack overflow there is recorded too.
  kestrix::ensureSignalStackForThisThread();
  kestrix::sim::installFromEnvironment();
  std::vector<std::string> args(argv + 1, argv + argc);
  kestrix::spawnTask([args = std::move(args)] {
    const int status = kestrix::cli::Kestrix::main(args);
    kestrix::crash::flush(kExitFlushSeconds);
    kestrix::exitProcess(status);
  });
  kestrix::runMainExecutor();
}
