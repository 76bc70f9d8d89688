#pragma once
// Run loops: each thread has one. A thread that runs its run loop serves, on that thread, the
// sources added to it (such as an event tap's port) and its timers, until the loop is stopped
// or has nothing left to serve. Timers and every wait go by the platform clock (Clock.h), so
// they follow the simulated machine's pace.

#include <cstdint>
#include <memory>

#include "platform/EventTap.h"

namespace kestrix::platform {

using CFAbsoluteTime = double;  // seconds since 2001-01-01 00:00:00 UTC
using CFTimeInterval = double;  // seconds
using CFIndex = std::int64_t;
using CFOptionFlags = std::uint64_t;

// Seconds between 1970-01-01 and 2001-01-01.
constexpr CFAbsoluteTime kCFAbsoluteTimeIntervalSince1970 = 978307200.0;

// The current wall-clock time.
CFAbsoluteTime CFAbsoluteTimeGetCurrent();

// Run-loop modes. This platform runs every loop in its default mode, and sources and timers
// added in either mode below are served there.
using CFRunLoopMode = const char*;
inline constexpr CFRunLoopMode kCFRunLoopDefaultMode = "kCFRunLoopDefaultMode";
inline constexpr CFRunLoopMode kCFRunLoopCommonModes = "kCFRunLoopCommonModes";

// A thread's run loop. It belongs to its thread and lives as long as the thread; callers
// never release it, and other threads use it only while its thread lives.
struct RunLoop;
using CFRunLoopRef = RunLoop*;

// A source of work for a run loop (made from a port).
struct RunLoopSource;
using CFRunLoopSourceRef = std::shared_ptr<RunLoopSource>;

// A timer: fires on the thread of the run loop it was added to.
struct RunLoopTimer;
using CFRunLoopTimerRef = std::shared_ptr<RunLoopTimer>;
using CFRunLoopTimerCallBack = void (*)(const CFRunLoopTimerRef& timer, void* info);

struct CFRunLoopTimerContext {
  CFIndex version = 0;
  void* info = nullptr;
  const void* (*retain)(const void* info) = nullptr;
  void (*release)(const void* info) = nullptr;
  void* (*copyDescription)(const void* info) = nullptr;
};

// The calling thread's run loop (made on first use).
CFRunLoopRef CFRunLoopGetCurrent();

// A source that delivers the port's events to the run loops it is added to. `order` is
// accepted for the shape of the call; this platform serves sources in arrival order.
CFRunLoopSourceRef CFMachPortCreateRunLoopSource(const CFMachPortRef& port, CFIndex order);

// Adds or removes a source (the run loop keeps a reference while it holds it). Safe from any
// thread; adding a source twice adds it once.
void CFRunLoopAddSource(CFRunLoopRef loop, const CFRunLoopSourceRef& source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef loop, const CFRunLoopSourceRef& source, CFRunLoopMode mode);
bool CFRunLoopContainsSource(CFRunLoopRef loop, const CFRunLoopSourceRef& source, CFRunLoopMode mode);

// A timer that first fires at `fireDate` and then every `interval` seconds (0 or less: once).
// Firings missed while the loop was busy are skipped, not bunched. `flags` and `order` are
// accepted for the shape of the call. The context's info is handed to every callout; its
// retain and release callbacks, when given, are called when the timer takes and drops it.
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAbsoluteTime fireDate, CFTimeInterval interval, CFOptionFlags flags,
                                       CFIndex order, CFRunLoopTimerCallBack callout,
                                       const CFRunLoopTimerContext* context);
// Adds a valid timer to a run loop (a timer belongs to one run loop at most). Safe from any
// thread.
void CFRunLoopAddTimer(CFRunLoopRef loop, const CFRunLoopTimerRef& timer, CFRunLoopMode mode);
// Stops a timer for good and takes it out of its run loop. Safe from any thread, also from
// the timer's own callout.
void CFRunLoopTimerInvalidate(const CFRunLoopTimerRef& timer);
bool CFRunLoopTimerIsValid(const CFRunLoopTimerRef& timer);

// Why a run of the loop returned.
enum class CFRunLoopRunResult : std::int32_t {
  kCFRunLoopRunFinished = 1,       // no sources and no timers left
  kCFRunLoopRunStopped = 2,        // CFRunLoopStop
  kCFRunLoopRunTimedOut = 3,       // the time given ran out
  kCFRunLoopRunHandledSource = 4,  // one source event handled, as asked
};

// Runs the calling thread's run loop until it is stopped or has no source and no timer.
void CFRunLoopRun();
// Runs the calling thread's run loop for at most `seconds` of machine time; with
// `returnAfterSourceHandled` it returns after the first source event it handles.
CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, bool returnAfterSourceHandled);
// Makes the current (or next) run of that loop return. Safe from any thread.
void CFRunLoopStop(CFRunLoopRef loop);

}  // namespace kestrix::platform
