#pragma once
// Inside of the simulated run loops, shared by the run-loop and event-tap implementations.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/RunLoop.h"

namespace kestrix::platform {

// An event tap's port: the tap's settings, its enabled state and the sources made from it.
struct MachPort : std::enable_shared_from_this<MachPort> {
  CGEventMask mask = 0;
  CGEventTapCallBack callback = nullptr;
  void* userInfo = nullptr;
  bool enabled = true;  // guarded by `mutex`

  std::mutex mutex;
  std::vector<std::weak_ptr<RunLoopSource>> sources;

  // Hands one event (or notification) of `type` with `flags` to the run loops of the tap's
  // sources; the callback sees it there.
  void deliver(CGEventType type, CGEventFlags flags);
};

// A source: what its owner (a port) posts is served by every run loop it was added to.
struct RunLoopSource : std::enable_shared_from_this<RunLoopSource> {
  CFMachPortRef port;  // kept alive while the source exists

  std::mutex mutex;
  std::vector<std::weak_ptr<RunLoop>> loops;  // the loops holding this source

  // Hands `work` to every run loop holding this source; each serves it once on its thread.
  void post(const std::function<void()>& work);
};

struct RunLoopTimer : std::enable_shared_from_this<RunLoopTimer> {
  ~RunLoopTimer();

  CFRunLoopTimerCallBack callout = nullptr;
  void* info = nullptr;
  void (*releaseInfo)(const void* info) = nullptr;
  double interval = 0;

  // Guarded by `mutex`: validity and the loop the timer was added to.
  std::mutex mutex;
  bool valid = true;
  std::weak_ptr<RunLoop> loop;

  // Guarded by the owning loop's mutex once added: the next firing in machine time.
  double deadline = 0;
};

struct RunLoop : std::enable_shared_from_this<RunLoop> {
  void addSource(const CFRunLoopSourceRef& source);
  void removeSource(const CFRunLoopSourceRef& source);
  bool containsSource(const CFRunLoopSourceRef& source);
  void addTimer(const CFRunLoopTimerRef& timer);
  void removeTimer(const RunLoopTimer* timer);
  void post(const std::shared_ptr<RunLoopSource>& source, std::function<void()> work);
  void stop();
  // Serves sources and timers on the calling thread until `deadline` (machine time; infinity
  // for none), a stop, or nothing left to serve.
  CFRunLoopRunResult run(double deadline, bool returnAfterSourceHandled);

 private:
  struct Pending {
    std::weak_ptr<RunLoopSource> source;
    std::function<void()> work;
  };

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<CFRunLoopSourceRef> sources_;
  std::vector<CFRunLoopTimerRef> timers_;
  std::deque<Pending> pending_;
  bool stopRequested_ = false;
  std::uint64_t changes_ = 0;  // bumped on every change a waiting run must look at
};

}  // namespace kestrix::platform
