// Event taps on the simulated machine: creation (which needs listen-event access), enabling,
// and delivery of what the simulated keyboard and mouse do to the taps' run loops.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Authorization.h"
#include "platform/EventTap.h"
#include "platform/sim/InjectedFaults.h"
#include "platform/sim/Internal.h"
#include "platform/sim/SimKeyboard.h"
#include "platform/sim/SimRunLoop.h"

namespace kestrix::platform {

// A simulated event carries only a type and flags. CGEventCreate starts it as kCGEventNull with no
// flags, and the getters below answer the same for a null event.
struct CGEvent {
  CGEventType type = kCGEventNull;
  CGEventFlags flags = 0;
};

namespace {

// Taps are held weakly, so a tap lives only as long as the caller's CFMachPortRef.
// failuresToInject counts the creations still to fail and is guarded by the same mutex.
struct TapRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<MachPort>> taps;
  int failuresToInject = 0;

  // Drops expired entries and returns strong references, so callers can go on to each tap after
  // the registry lock is released without the tap vanishing midway.
  std::vector<std::shared_ptr<MachPort>> live() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<MachPort>> result;
    std::erase_if(taps, [](const std::weak_ptr<MachPort>& t) { return t.expired(); });
    for (const auto& t : taps) {
      if (auto tap = t.lock()) result.push_back(std::move(tap));
    }
    return result;
  }
};

TapRegistry& registry() {
  static TapRegistry* instance = new TapRegistry();  // lives to the very end of the process
  return *instance;
}

}  // namespace

// ---- events ----

CGEventRef CGEventCreate() { return new CGEvent(); }
void CGEventRelease(CGEventRef event) { delete event; }
void CGEventSetType(CGEventRef event, CGEventType type) {
  if (event != nullptr) event->type = type;
}
void CGEventSetFlags(CGEventRef event, CGEventFlags flags) {
  if (event != nullptr) event->flags = flags;
}
CGEventType CGEventGetType(CGEventRef event) { return event != nullptr ? event->type : kCGEventNull; }
CGEventFlags CGEventGetFlags(CGEventRef event) { return event != nullptr ? event->flags : 0; }

// ---- taps ----

void MachPort::deliver(CGEventType type, CGEventFlags flags) {
  // Sources are gathered under the port's lock and posted to after it is released. Posting only
  // queues work, so the tap's callback runs later on each run loop's own thread.
  std::vector<std::shared_ptr<RunLoopSource>> targets;
  {
    std::lock_guard lock(mutex);
    std::erase_if(sources, [](const std::weak_ptr<RunLoopSource>& s) { return s.expired(); });
    for (const auto& s : sources) {
      if (auto source = s.lock()) targets.push_back(std::move(source));
    }
  }
  const std::weak_ptr<MachPort> weakSelf = weak_from_this();
  for (const auto& source : targets) {
    // The queued work holds the port weakly, so a tap dropped before the loop gets to it is
    // skipped rather than kept alive.
    source->post([weakSelf, type, flags] {
      const auto port = weakSelf.lock();
      if (!port || port->callback == nullptr) return;
      UniqueCGEvent event(CGEventCreate());
      // A notification carries an empty event; the type argument says what happened.
      if (type != kCGEventTapDisabledByTimeout && type != kCGEventTapDisabledByUserInput) {
        CGEventSetType(event.get(), type);
        CGEventSetFlags(event.get(), flags);
      }
      // The proxy handed to the callback is the port's own pointer.
      auto* proxy = reinterpret_cast<CGEventTapProxy>(port.get());
      // A listen-only tap cannot change or swallow the event, so the answer is not used.
      (void)port->callback(proxy, type, event.get(), port->userInfo);
    });
  }
}

CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place, CGEventTapOptions options,
                               CGEventMask eventsOfInterest, CGEventTapCallBack callback, void* userInfo) {
  // A tap with no callback fails with no trace and without using up an injected failure.
  if (callback == nullptr) return nullptr;
  if (!preflightListenEventAccess()) {
    sim::detail::trace("eventTapCreateFailed", "\"reason\":\"noAccess\"");
    return nullptr;
  }
  // Failures set by failNextEventTapCreations are used before the general fault point. When one is
  // taken, takeInjectedFault is not called, so a pending fault at that point is left for a later
  // creation.
  auto& reg = registry();
  bool injected = false;
  {
    std::lock_guard lock(reg.mutex);
    if (reg.failuresToInject > 0) {
      --reg.failuresToInject;
      injected = true;
    }
  }
  if (injected || sim::detail::takeInjectedFault(sim::detail::FaultPoint::createEventTap)) {
    sim::detail::trace("eventTapCreateFailed", "\"reason\":\"fault\"");
    return nullptr;
  }
  // Location, placement and options are only traced; the mask is what postInputEvent filters on.
  auto port = std::make_shared<MachPort>();
  port->mask = eventsOfInterest;
  port->callback = callback;
  port->userInfo = userInfo;
  {
    std::lock_guard lock(reg.mutex);
    reg.taps.push_back(port);
  }
  sim::detail::trace("eventTapCreated", "\"mask\":" + std::to_string(eventsOfInterest) +
                                            ",\"location\":" + std::to_string(tap) + ",\"placement\":" +
                                            std::to_string(place) + ",\"options\":" + std::to_string(options));
  return port;
}

// Only sets the flag and traces, even when nothing changes. No notification is delivered, and
// events posted while the tap was disabled are not replayed.
void CGEventTapEnable(const CFMachPortRef& tap, bool enable) {
  if (!tap) return;
  {
    std::lock_guard lock(tap->mutex);
    tap->enabled = enable;
  }
  sim::detail::trace("eventTapEnable", std::string("\"enable\":") + (enable ? "true" : "false"));
}

bool CGEventTapIsEnabled(const CFMachPortRef& tap) {
  if (!tap) return false;
  std::lock_guard lock(tap->mutex);
  return tap->enabled;
}

bool CGPreflightListenEventAccess() {
  const bool granted = preflightListenEventAccess();
  sim::detail::trace("call", std::string("\"call\":\"CGPreflightListenEventAccess\",\"granted\":") +
                                 (granted ? "true" : "false"));
  return granted;
}
bool CGRequestListenEventAccess() { return requestListenEventAccess(); }

}  // namespace kestrix::platform

namespace kestrix::sim {

using namespace kestrix::platform;

void postInputEvent(CGEventType type, CGEventFlags flags) {
  // Each tap's enabled flag and mask are read under its lock, and deliver is called after that
  // lock is released because deliver takes the same mutex. Example: a mask of
  // CGEventMaskBit(kCGEventKeyDown) gets key downs but no flags-changed events.
  for (const auto& tap : registry().live()) {
    bool wanted;
    {
      std::lock_guard lock(tap->mutex);
      wanted = tap->enabled && (tap->mask & CGEventMaskBit(type)) != 0;
    }
    if (wanted) tap->deliver(type, flags);
  }
}

void disableEventTaps(CGEventType notification) {
  // Only taps enabled at this moment are notified and traced, so a second call finds them disabled
  // and does nothing. The notification skips the mask check.
  for (const auto& tap : registry().live()) {
    bool wasEnabled;
    {
      std::lock_guard lock(tap->mutex);
      wasEnabled = tap->enabled;
      tap->enabled = false;
    }
    if (!wasEnabled) continue;
    sim::detail::trace("eventTapDisabled", std::string("\"reason\":") +
                                                (notification == kCGEventTapDisabledByTimeout ? "\"timeout\"" : "\"userInput\""));
    tap->deliver(notification, 0);
  }
}

// Sets the count rather than adding to it; a negative count clears it, as 0 does.
void failNextEventTapCreations(int count) {
  std::lock_guard lock(registry().mutex);
  registry().failuresToInject = std::max(count, 0);
}

std::size_t liveEventTapCount() { return registry().live().size(); }

// Each tap is counted under its own lock in turn, so taps enabled or disabled meanwhile may or may
// not be counted.
std::size_t enabledEventTapCount() {
  std::size_t count = 0;
  for (const auto& tap : registry().live()) {
    std::lock_guard lock(tap->mutex);
    if (tap->enabled) ++count;
  }
  return count;
}

}  // namespace kestrix::sim
