#pragma once
// The crash signal handlers. A handler may only do what is async-signal-safe, so the crash
// event is rendered beforehand, once per signal, from the scope current at that time; the
// handler fills in the time and writes it where the published target says: appended as one
// line to a file descriptor (a file endpoint), or as a new file in the crash spool (a remote
// endpoint, sent by the next start of the tool).

#include <string>
#include <vector>

#include "platform/crash/CrashSpool.h"

namespace kestrix::crash::detail {

struct CrashTarget {
  int appendFd = -1;       // a file endpoint's descriptor
  int spoolFd = -1;        // otherwise the crash spool directory
  SpoolFileNames names;    // and the names of this process's crash file in it
  bool usable() const { return appendFd >= 0 || spoolFd >= 0; }
};

// A time that cannot come from a real event. Render crash events with it as their timestamp;
// the handler replaces its rendering with the time of the crash.
constexpr double kTimestampMarker = 1234567890.125;

// The signals that record a crash, with their names ("SIGSEGV").
const std::vector<int>& crashSignals();
const char* signalName(int signal);

// Publishes the crash events (`events[i]` rendered for `crashSignals()[i]`, with the
// timestamp marker) and where they go. Replaces what was published before; memory of earlier
// publications is kept, since a handler may be reading it. Callers serialise the calls.
void publishCrashEvents(const CrashTarget& target, const std::vector<std::string>& events);
// No crash is recorded until the next publication.
void withdrawCrashEvents();

// Installs the handlers (once per process) with SA_ONSTACK, and gives the calling thread an
// alternate signal stack if it has none.
void installCrashHandlers();

// True for the first crash of the process only: the one that is recorded.
bool claimCrashRecord();

// Writes a whole crash event (JSON, no newline) to `target`, outside a signal handler.
bool writeCrashEvent(const CrashTarget& target, const std::string& json);

}  // namespace kestrix::crash::detail
