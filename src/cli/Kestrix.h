#pragma once
// The root command: its three process-wide options, the start-up every subcommand goes
// through (crash and error reporting, log threshold, the two test flags) and the entry that
// parses the command line and runs the chosen subcommand.

#include <optional>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "platform/crash/CrashReporter.h"

namespace kestrix::cli {

struct Kestrix {
  std::optional<std::string> logLevel;
  bool testCrash = false;
  bool testError = false;

  // The command tree: the root's options and the five subcommands, in help order.
  static CommandDefinition configuration();

  // Start-up, run once right after the root options are decoded and before the subcommand's
  // arguments are parsed or help is answered. With testCrash (and without testError) it
  // ends the process with a crash.
  void validate();

  // Run by the reporting client on every event: sets the tags "component", "platform" and
  // "binary" (creating the tag map when absent). Never drops an event.
  static crash::Event beforeSend(crash::Event event);

  // Parses `args` (without the program name), runs start-up and the chosen subcommand, and
  // returns the exit status: 0, the status of a thrown ExitCode, 1 for any other error, 64
  // for a usage error. Help goes to standard output, errors to standard error.
  static int main(const std::vector<std::string>& args);

 private:
  void initializeCrashReporting();
};

// Tag value naming the command-line front end: the global scope's "source" tag and the
// events' "component" tag.
inline constexpr const char* kFrontEndTag = "kestrix-cli";

}  // namespace kestrix::cli
