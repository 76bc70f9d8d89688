// Placeholder until this subcommand lands.
#include "cli/Subcommands.h"
#include "runtime/LineWriter.h"

namespace kestrix::cli {
void runCapture(bool) {
  standardError().writeLine("runCapture: not available yet");
  throw ExitCode{1};
}
}  // namespace kestrix::cli
