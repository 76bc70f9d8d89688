#pragma once
// The work of each subcommand, called by the root command after start-up on a worker thread
// (never on the main thread). Each returns normally for exit status 0, or throws ExitCode to
// end with that status (nothing more is printed); any other exception is described on
// standard error and ends the process with status 1.

namespace kestrix::cli {

struct ExitCode {
  int status;
};

void runGetInfo();
void runCheckPermissions();
void runCapture(bool forceSck);
void runMicMonitor();
void runHotkeyMonitor();

}  // namespace kestrix::cli
