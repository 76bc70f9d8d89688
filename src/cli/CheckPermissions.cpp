// Placeholder until this subcommand lands.
#include "cli/Subcommands.h"
#include "runtime/LineWriter.h"

namespace kestrix::cli {
void runCheckPermissions() {
  standardError().writeLine("runCheckPermissions: not available yet");
  throw ExitCode{1};
}
}  // namespace kestrix::cli
