#pragma once
// A request to stop reading input before it ends: raised by any thread (standard output was
// closed) or by a signal handler (SIGTERM, SIGINT, SIGHUP). A reader polls fd() beside its
// input, so a read that waits for a line wakes up.

#include <atomic>

#include "runtime/WakeEvent.h"

namespace kestrix {

class StopRequest {
 public:
  StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Async-signal-safe: an atomic store and one write().
  void raise() noexcept;
  bool raised() const noexcept { return raised_.load(); }
  // Readable once the request is raised.
  int fd() const { return event_.fd(); }

 private:
  std::atomic<bool> raised_{false};
  WakeEvent event_;
};

// Installs handlers for SIGTERM, SIGINT and SIGHUP (each one left alone when the process
// was started with it ignored). The first such signal is recorded and raises `request`; a
// second one ends the process at once by that signal. `request` must outlive the process's
// use of the handlers (uninstallStopSignalHandlers() detaches it).
void installStopSignalHandlers(StopRequest& request);
// Detaches the request: a later signal is still recorded (the process still ends by it).
void uninstallStopSignalHandlers();
// The first stop signal received, 0 when none.
int receivedStopSignal();
// Ends the process by `signal` with its default action; falls back to status 128 + signal.
[[noreturn]] void endProcessBySignal(int signal);

}  // namespace kestrix
