#pragma once
// Runs the tool with its standard output passing through `cat`, which becomes the harness's
// child process, so that a test can play a host that stops reading for a while:
//
//   RunOptions o = withPausableStdout(options, dir);
//   o.steps = {..., Step::whenOut(...).kill(SIGSTOP), ..., Step::whenOut(errContains(...)).kill(SIGCONT)};
//
// While cat is stopped, the tool's writes to standard output block as soon as the pipe between
// them is full (64 KiB); standard error still reaches the harness directly. The run's exit
// status is cat's, not the tool's.

#include <string>
#include <utility>
#include <vector>

#include "RunKestrix.h"

namespace kestrix::e2e {

inline RunOptions withPausableStdout(RunOptions options, const TempDir& dir) {
  // The tool runs in the background with the harness's standard input (saved on fd 3, since a
  // background command's own standard input is /dev/null) and writes into a FIFO that cat,
  // replacing the shell, copies to the harness.
  static const char* const kScript =
      "fifo=$1; shift; mkfifo \"$fifo\" || exit 70; exec 3<&0; "
      "\"$@\" <&3 3<&- >\"$fifo\" & exec cat \"$fifo\" <&- 3<&-";
  std::vector<std::string> args = {"-c", kScript, "kestrix-stdout", dir.file("stdout.fifo"), options.binary};
  args.insert(args.end(), options.args.begin(), options.args.end());
  options.binary = "/bin/sh";
  options.args = std::move(args);
  return options;
}

// How often `part` occurs in `text`.
inline std::size_t countOccurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace kestrix::e2e
