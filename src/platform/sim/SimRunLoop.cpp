/*
 * Runs a per-thread event loop for timers and sources; CFRunLoopGetCurrent creates each thread's
 * loop lazily and keeps it in a thread-local slot. Sources know the loops they were added to only
 * weakly, and RunLoopSource::post hands work to each of them, where it waits in a pending queue.
 * RunLoop::run fires the earliest due timer first, then one pending item, and otherwise waits
 * until the next timer, the deadline or any change counted by changes_. Locks are taken loop
 * first, then timer; a loop's lock and a source's lock are taken one after the other, never
 * nested. Callouts and queued work run with no loop lock held.
 */
#include "platform/sim/SimRunLoop.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/Clock.h"

namespace kestrix::platform {

namespace {

constexpr double kForever = std::numeric_limits<double>::infinity();

std::shared_ptr<RunLoop>& currentLoopSlot() {
  // Each thread gets its own loop, made on its first CFRunLoopGetCurrent and kept until the thread
  // ends.
  thread_local std::shared_ptr<RunLoop> loop;
  return loop;
}

}  // namespace

// ---- sources ----

void RunLoopSource::post(const std::function<void()>& work) {
  std::vector<std::shared_ptr<RunLoop>> targets;
  {
    std::lock_guard lock(mutex);
    // Loops that no longer exist are pruned as they are found. A source added to several loops has
    // its work queued on each of them.
    for (auto it = loops.begin(); it != loops.end();) {
      if (auto loop = it->lock()) {
        targets.push_back(std::move(loop));
        ++it;
      } else {
        it = loops.erase(it);
      }
    }
  }
  // The loops are told outside the source's lock, so the two locks are never nested.
  const auto self = shared_from_this();
  for (const auto& loop : targets) loop->post(self, work);
}

// ---- timers ----

RunLoopTimer::~RunLoopTimer() {
  // The release callback runs only when there is info to release, matching the create path, which
  // retains only non-null info.
  if (releaseInfo != nullptr && info != nullptr) releaseInfo(info);
}

// ---- run loop ----

void RunLoop::addSource(const CFRunLoopSourceRef& source) {
  {
    std::lock_guard lock(mutex_);
    // Adding a source twice does nothing. Each add and removal bumps changes_ so that a waiting
    // run() rechecks its work.
    if (std::find(sources_.begin(), sources_.end(), source) != sources_.end()) return;
    sources_.push_back(source);
    ++changes_;
  }
  {
    std::lock_guard lock(source->mutex);
    source->loops.push_back(weak_from_this());
  }
  wake_.notify_all();
}

void RunLoop::removeSource(const CFRunLoopSourceRef& source) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(sources_.begin(), sources_.end(), source);
    if (it == sources_.end()) return;
    sources_.erase(it);
    ++changes_;
  }
  {
    std::lock_guard lock(source->mutex);
    const RunLoop* self = this;
    // Besides this loop, references to loops that are already gone are pruned here too.
    std::erase_if(source->loops, [self](const std::weak_ptr<RunLoop>& l) {
      auto loop = l.lock();
      return !loop || loop.get() == self;
    });
  }
  wake_.notify_all();
}

bool RunLoop::containsSource(const CFRunLoopSourceRef& source) {
  std::lock_guard lock(mutex_);
  return std::find(sources_.begin(), sources_.end(), source) != sources_.end();
}

void RunLoop::addTimer(const CFRunLoopTimerRef& timer) {
  {
    // Both locks (loop first, as run() takes them): an invalidation on another thread either
    // comes first and keeps the timer out, or finds it in the loop and takes it out again.
    std::lock_guard lock(mutex_);
    std::lock_guard timerLock(timer->mutex);
    // An invalidated timer is never added. A timer stays with the loop it was first added to while
    // that loop exists, so it is in at most one loop at a time.
    if (!timer->valid || !timer->loop.expired()) return;
    timer->loop = weak_from_this();
    timers_.push_back(timer);
    ++changes_;
  }
  wake_.notify_all();
}

void RunLoop::removeTimer(const RunLoopTimer* timer) {
  CFRunLoopTimerRef removed;  // dropped outside the lock: its release callback may run
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(timers_.begin(), timers_.end(),
                           [timer](const CFRunLoopTimerRef& t) { return t.get() == timer; });
    if (it == timers_.end()) return;
    removed = std::move(*it);
    timers_.erase(it);
    ++changes_;
  }
  wake_.notify_all();
}

void RunLoop::post(const std::shared_ptr<RunLoopSource>& source, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    // Work is queued even if the source is removed later; run() drops it then without running it.
    pending_.push_back(Pending{source, std::move(work)});
    ++changes_;
  }
  wake_.notify_all();
}

void RunLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    // The request stays set until a run() sees it, so a stop that comes before the loop runs makes
    // the next run return kCFRunLoopRunStopped at once.
    stopRequested_ = true;
    ++changes_;
  }
  wake_.notify_all();
}

CFRunLoopRunResult RunLoop::run(double deadline, bool returnAfterSourceHandled) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopRequested_) {
      stopRequested_ = false;
      return CFRunLoopRunResult::kCFRunLoopRunStopped;
    }
    // With no sources and no timers the loop finishes even if work is queued, since queued work
    // can only run while its source is in this loop.
    if (sources_.empty() && timers_.empty()) return CFRunLoopRunResult::kCFRunLoopRunFinished;

    // A due timer first (the earliest), then one source event, then wait.
    const double now = monotonicNow();
    CFRunLoopTimerRef due;
    double nextTimer = kForever;
    for (const auto& timer : timers_) {
      // Among due timers the earliest deadline wins, and equal deadlines keep the first in the
      // list; nextTimer also tracks future timers for the wait below.
      if (timer->deadline <= now && (!due || timer->deadline < due->deadline)) due = timer;
      nextTimer = std::min(nextTimer, timer->deadline);
    }
    if (due) {
      if (due->interval > 0) {
        // The next firing is the first one after now: firings missed while busy are skipped.
        double next = due->deadline + due->interval;
        // Example: deadline 10, interval 1, now 12.5. Next is 11, which is not after now, so
        // floor(1.5 + 1) = 2 intervals are added and the next firing is at 13.
        if (next <= now) next += std::floor((now - next) / due->interval + 1.0) * due->interval;
        due->deadline = next;
      } else {
        // A one-shot timer is removed and invalidated before its callout runs, so
        // CFRunLoopTimerIsValid reports false inside the callout.
        timers_.erase(std::find(timers_.begin(), timers_.end(), due));
        std::lock_guard timerLock(due->mutex);
        due->valid = false;
      }
      lock.unlock();
      bool stillValid = true;
      if (due->interval > 0) {
        std::lock_guard timerLock(due->mutex);
        stillValid = due->valid;  // invalidated from another thread just now
      }
      if (stillValid && due->callout != nullptr) due->callout(due, due->info);
      // The reference is dropped before relocking, so a last release of the timer, and its release
      // callback, run outside the loop lock.
      due.reset();
      lock.lock();
      continue;
    }

    if (!pending_.empty()) {
      Pending item = std::move(pending_.front());
      pending_.pop_front();
      auto source = item.source.lock();
      // Work for a source that is gone, or no longer in this loop, is dropped without running.
      if (!source || std::find(sources_.begin(), sources_.end(), source) == sources_.end()) continue;
      lock.unlock();
      item.work();
      // The work and the source are cleared before relocking, so whatever they capture is
      // destroyed outside the lock.
      item.work = nullptr;
      source.reset();
      lock.lock();
      if (returnAfterSourceHandled) return CFRunLoopRunResult::kCFRunLoopRunHandledSource;
      continue;
    }

    // The deadline is checked only after due timers and queued work. A run whose deadline has
    // already passed still handles everything ready, then returns kCFRunLoopRunTimedOut.
    if (!(now < deadline)) return CFRunLoopRunResult::kCFRunLoopRunTimedOut;

    // The wait watches the change counter rather than a flag, so any post, add, removal or stop
    // since the snapshot ends it. With neither a timer nor a deadline, only such a change ends the
    // wait.
    const std::uint64_t seen = changes_;
    auto changed = [this, seen] { return changes_ != seen; };
    const double wakeAt = std::min(nextTimer, deadline);
    if (std::isinf(wakeAt)) {
      wake_.wait(lock, changed);
    } else {
      waitUntil(wake_, lock, wakeAt, changed);
    }
  }
}

// ---- API ----

CFAbsoluteTime CFAbsoluteTimeGetCurrent() { return wallClockNow() - kCFAbsoluteTimeIntervalSince1970; }

CFRunLoopRef CFRunLoopGetCurrent() {
  auto& slot = currentLoopSlot();
  // The thread's slot owns the loop; the raw pointer returned stays valid only while that thread
  // keeps it.
  if (!slot) slot = std::make_shared<RunLoop>();
  return slot.get();
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(const CFMachPortRef& port, CFIndex /*order*/) {
  if (!port) return nullptr;
  auto source = std::make_shared<RunLoopSource>();
  source->port = port;
  std::lock_guard lock(port->mutex);
  port->sources.push_back(source);
  return source;
}

void CFRunLoopAddSource(CFRunLoopRef loop, const CFRunLoopSourceRef& source, CFRunLoopMode /*mode*/) {
  if (loop == nullptr || !source) return;
  // A strong reference is taken from the raw pointer so the loop cannot be destroyed during the
  // call. A loop that is already gone is ignored.
  if (const auto keep = loop->weak_from_this().lock()) keep->addSource(source);
}

void CFRunLoopRemoveSource(CFRunLoopRef loop, const CFRunLoopSourceRef& source, CFRunLoopMode /*mode*/) {
  if (loop == nullptr || !source) return;
  if (const auto keep = loop->weak_from_this().lock()) keep->removeSource(source);
}

bool CFRunLoopContainsSource(CFRunLoopRef loop, const CFRunLoopSourceRef& source, CFRunLoopMode /*mode*/) {
  if (loop == nullptr || !source) return false;
  return loop->containsSource(source);
}

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAbsoluteTime fireDate, CFTimeInterval interval, CFOptionFlags /*flags*/,
                                       CFIndex /*order*/, CFRunLoopTimerCallBack callout,
                                       const CFRunLoopTimerContext* context) {
  auto timer = std::make_shared<RunLoopTimer>();
  timer->callout = callout;
  // A non-finite or non-positive interval makes a one-shot timer.
  timer->interval = std::isfinite(interval) && interval > 0 ? interval : 0;
  if (context != nullptr) {
    timer->info = context->info;
    // retain is applied only to non-null info, and its result replaces the stored info.
    if (context->retain != nullptr && context->info != nullptr) {
      timer->info = const_cast<void*>(context->retain(context->info));
    }
    timer->releaseInfo = context->release;
  }
  // The fire date is wall-clock time; the timer runs on machine time from here on, so a later
  // step of the wall clock does not move it.
  const double offset = fireDate - CFAbsoluteTimeGetCurrent();
  // A fire date in the past, or an offset that is not finite, makes the timer due at once.
  timer->deadline = monotonicNow() + (std::isfinite(offset) ? std::max(offset, 0.0) : 0.0);
  return timer;
}

void CFRunLoopAddTimer(CFRunLoopRef loop, const CFRunLoopTimerRef& timer, CFRunLoopMode /*mode*/) {
  if (loop == nullptr || !timer) return;
  if (const auto keep = loop->weak_from_this().lock()) keep->addTimer(timer);
}

void CFRunLoopTimerInvalidate(const CFRunLoopTimerRef& timer) {
  if (!timer) return;
  std::shared_ptr<RunLoop> loop;
  {
    std::lock_guard lock(timer->mutex);
    timer->valid = false;
    loop = timer->loop.lock();
  }
  // The valid flag is cleared before the loop is told, so a repeating timer invalidated before its
  // callout starts skips that callout.
  if (loop) loop->removeTimer(timer.get());
}

bool CFRunLoopTimerIsValid(const CFRunLoopTimerRef& timer) {
  if (!timer) return false;
  std::lock_guard lock(timer->mutex);
  return timer->valid;
}

void CFRunLoopRun() {
  // Keep the loop alive while it runs, whatever a callout does.
  const auto loop = CFRunLoopGetCurrent()->shared_from_this();
  for (;;) {
    const auto result = loop->run(kForever, false);
    // A run with kForever never times out, and it never returns after a single source, so only
    // Stopped and Finished end this loop.
    if (result == CFRunLoopRunResult::kCFRunLoopRunStopped || result == CFRunLoopRunResult::kCFRunLoopRunFinished) {
      return;
    }
  }
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode /*mode*/, CFTimeInterval seconds, bool returnAfterSourceHandled) {
  const auto loop = CFRunLoopGetCurrent()->shared_from_this();
  // NaN or negative seconds become 0, which still handles ready work once before the run times
  // out.
  const double span = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0);
  return loop->run(monotonicNow() + span, returnAfterSourceHandled);
}

void CFRunLoopStop(CFRunLoopRef loop) {
  if (loop == nullptr) return;
  // Held for the call: the loop's thread may end (and drop its loop) as soon as it sees the stop.
  if (const auto keep = loop->weak_from_this().lock()) keep->stop();
}

}  // namespace kestrix::platform
