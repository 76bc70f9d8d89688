// Run loops, timers and event taps of the simulated machine.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/EventTap.h"
#include "platform/RunLoop.h"
#include "platform/sim/Machine.h"
#include "platform/sim/SimKeyboard.h"

namespace kestrix::platform {
namespace {

// Every test starts from the default machine with no keys held from an earlier test. The clock is
// accelerated by a factor of 50, so timers half a second apart pass quickly in real time. Teardown
// clears keys before resetting the machine.
class RunLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::machine().resetDefault();
    sim::machine().setClock(sim::ClockMode::accelerated, 50.0);
    sim::resetKeyboard();
  }
  void TearDown() override {
    sim::resetKeyboard();
    sim::machine().resetDefault();
  }
  // Each test's run loop lives on a thread of its own and ends with it.
  static void onLoopThread(const std::function<void()>& body) { std::thread(body).join(); }
};

// Shared state for probeCallout. A stopAfter of 0 never stops the loop, since firings is at least
// 1 when compared. loop is only used once stopAfter is reached.
struct TimerProbe {
  int firings = 0;
  int stopAfter = 0;
  bool invalidateInCallout = false;
  CFRunLoopRef loop = nullptr;
};

// Counts first, then optionally invalidates the timer, then stops the loop on exactly the
// stopAfter-th firing.
void probeCallout(const CFRunLoopTimerRef& timer, void* info) {
  auto& probe = *static_cast<TimerProbe*>(info);
  ++probe.firings;
  if (probe.invalidateInCallout) CFRunLoopTimerInvalidate(timer);
  if (probe.firings == probe.stopAfter) CFRunLoopStop(probe.loop);
}

// The first firing comes at +0.5 s and then every 0.5 s, so the third firing at +1.5 s stops the
// loop. The 1000-second limit only bounds the run.
TEST_F(RunLoops, RepeatingTimerFiresUntilStopped) {
  onLoopThread([] {
    TimerProbe probe;
    probe.stopAfter = 3;
    probe.loop = CFRunLoopGetCurrent();
    CFRunLoopTimerContext context;
    context.info = &probe;
    auto timer = CFRunLoopTimerCreate(CFAbsoluteTimeGetCurrent() + 0.5, 0.5, 0, 0, probeCallout, &context);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
    timer.reset();  // the run loop keeps it
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1000, false), CFRunLoopRunResult::kCFRunLoopRunStopped);
    EXPECT_EQ(probe.firings, 3);
  });
}

// Invalidating the timer in its first callout leaves the loop nothing to run, so CFRunLoopRun
// returns on its own. probe.loop stays null because a stopAfter of 0 never reaches CFRunLoopStop.
TEST_F(RunLoops, InvalidatedTimerLeavesNothingToRun) {
  onLoopThread([] {
    TimerProbe probe;
    probe.invalidateInCallout = true;
    CFRunLoopTimerContext context;
    context.info = &probe;
    auto timer = CFRunLoopTimerCreate(CFAbsoluteTimeGetCurrent() + 0.1, 0.1, 0, 0, probeCallout, &context);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
    CFRunLoopRun();  // returns once the only timer is gone
    EXPECT_EQ(probe.firings, 1);
    EXPECT_FALSE(CFRunLoopTimerIsValid(timer));
  });
}

// An interval of 0 makes a one-shot timer due at once. After it fires and is invalidated, the loop
// has nothing left and returns Finished rather than Stopped.
TEST_F(RunLoops, OneShotTimerFiresOnce) {
  onLoopThread([] {
    TimerProbe probe;
    CFRunLoopTimerContext context;
    context.info = &probe;
    auto timer = CFRunLoopTimerCreate(CFAbsoluteTimeGetCurrent(), 0, 0, 0, probeCallout, &context);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1000, false), CFRunLoopRunResult::kCFRunLoopRunFinished);
    EXPECT_EQ(probe.firings, 1);
    EXPECT_FALSE(CFRunLoopTimerIsValid(timer));
  });
}

// Globals, because the context callbacks get no state of their own; the test zeroes them before
// use.
int retains = 0;
int releases = 0;
const void* countRetain(const void* info) {
  ++retains;
  return info;
}
void countRelease(const void*) { ++releases; }

// Creating the timer retains info once, and the timer handle going out of scope at the end of the
// block releases it once. The timer is never added or run.
TEST_F(RunLoops, TimerContextRetainAndRelease) {
  retains = releases = 0;
  int token = 0;
  {
    CFRunLoopTimerContext context;
    context.info = &token;
    context.retain = countRetain;
    context.release = countRelease;
    auto timer = CFRunLoopTimerCreate(CFAbsoluteTimeGetCurrent() + 10, 1, 0, 0, probeCallout, &context);
    EXPECT_EQ(retains, 1);
    EXPECT_EQ(releases, 0);
  }
  EXPECT_EQ(releases, 1);
}

// The loop pointer is published only after the timer is added, and the test thread spins until it
// appears, so the stop targets a loop that exists.
TEST_F(RunLoops, StopFromAnotherThread) {
  std::atomic<CFRunLoopRef> loop{nullptr};
  std::thread runner([&] {
    CFRunLoopTimerContext context;
    TimerProbe probe;
    context.info = &probe;
    // A far timer keeps the loop from finishing by itself.
    auto timer = CFRunLoopTimerCreate(CFAbsoluteTimeGetCurrent() + 1e6, 0, 0, 0, probeCallout, &context);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
    loop = CFRunLoopGetCurrent();
    CFRunLoopRun();
    // The far timer never fired, so the run ended through the stop alone.
    EXPECT_EQ(probe.firings, 0);
  });
  while (loop.load() == nullptr) std::this_thread::yield();
  CFRunLoopStop(loop.load());  // a stop before the run starts also counts
  runner.join();
}

// A timer added from another thread wakes the waiting loop and fires on the loop's thread.
TEST_F(RunLoops, TimerAddedFromAnotherThreadFires) {
  onLoopThread([] {
    TimerProbe probe;
    probe.stopAfter = 1;
    probe.loop = CFRunLoopGetCurrent();
    CFRunLoopTimerContext context;
    context.info = &probe;
    // A far timer keeps the loop waiting.
    auto far = CFRunLoopTimerCreate(CFAbsoluteTimeGetCurrent() + 1e6, 0, 0, 0, probeCallout, &context);
    CFRunLoopAddTimer(probe.loop, far, kCFRunLoopCommonModes);
    // Both timers share the context and therefore the probe. The adder may add its timer before or
    // after the run begins, and the far timer keeps the loop from finishing in either case. adder
    // is joined after the run, while context is still alive.
    std::thread adder([&] {
      auto near = CFRunLoopTimerCreate(CFAbsoluteTimeGetCurrent(), 0, 0, 0, probeCallout, &context);
      CFRunLoopAddTimer(probe.loop, near, kCFRunLoopCommonModes);
    });
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1000, false), CFRunLoopRunResult::kCFRunLoopRunStopped);
    adder.join();
    EXPECT_EQ(probe.firings, 1);
  });
}

// types and flags grow in delivery order, and thread holds the thread of the latest callback.
// stopAfter counts callbacks; 0 never stops the loop.
struct TapProbe {
  std::vector<CGEventType> types;
  std::vector<CGEventFlags> flags;
  std::thread::id thread;
  CFRunLoopRef loop = nullptr;
  size_t stopAfter = 0;
};

// A listen-only tap passes the event back unchanged; the loop stops on the stopAfter-th delivery.
CGEventRef tapCallback(CGEventTapProxy, CGEventType type, CGEventRef event, void* userInfo) {
  auto& probe = *static_cast<TapProbe*>(userInfo);
  probe.types.push_back(type);
  probe.flags.push_back(CGEventGetFlags(event));
  probe.thread = std::this_thread::get_id();
  if (probe.types.size() == probe.stopAfter) CFRunLoopStop(probe.loop);
  return event;
}

TEST_F(RunLoops, TapDeliversMaskedEventsInOrderOnItsRunLoopWhileEnabled) {
  onLoopThread([] {
    TapProbe probe;
    probe.loop = CFRunLoopGetCurrent();
    // Only key down and flags changed pass the mask, so the key up and the mouse down are dropped.
    const CGEventMask mask = CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventFlagsChanged);
    auto tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly, mask,
                                tapCallback, &probe);
    ASSERT_TRUE(tap);
    auto source = CFMachPortCreateRunLoopSource(tap, 0);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    EXPECT_TRUE(CGEventTapIsEnabled(tap));

    // Posted from another thread, as the machine's timeline does.
    std::thread([] {
      sim::pressKey("command");
      sim::pressKey("x");           // key down with Command held
      sim::releaseKey("x");         // key up: not in the mask
      sim::mouseDown("left");       // not in the mask
      sim::releaseKey("command");
    }).join();
    // Events posted before the loop runs wait for it. The shift press made while the tap is
    // disabled is never delivered, but the release after re-enabling is.
    CGEventTapEnable(tap, false);
    sim::pressKey("shift");  // missed: disabled
    CGEventTapEnable(tap, true);
    sim::releaseKey("shift");

    // Set only after posting: callbacks run on this thread's loop, which has not run yet, so none
    // can have been counted.
    probe.stopAfter = 4;
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1000, false), CFRunLoopRunResult::kCFRunLoopRunStopped);
    // Command press, x down with Command held, Command release, Shift release: four deliveries,
    // matching the flags checked below.
    EXPECT_EQ(probe.types, (std::vector<CGEventType>{kCGEventFlagsChanged, kCGEventKeyDown, kCGEventFlagsChanged,
                                                      kCGEventFlagsChanged}));
    ASSERT_EQ(probe.flags.size(), 4U);
    EXPECT_NE(probe.flags[0] & kCGEventFlagMaskCommand, 0U);
    EXPECT_NE(probe.flags[1] & kCGEventFlagMaskCommand, 0U);
    EXPECT_EQ(probe.flags[2] & kCGEventFlagMaskCommand, 0U);
    EXPECT_EQ(probe.flags[3] & kCGEventFlagMaskShift, 0U);
    EXPECT_EQ(probe.thread, std::this_thread::get_id());

    // The source is taken off the loop before the tap and source go out of scope.
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
  });
}

// A source added from another thread wakes the waiting loop; its events are served there.
TEST_F(RunLoops, SourceAddedFromAnotherThreadDeliversThere) {
  onLoopThread([] {
    TapProbe probe;
    probe.loop = CFRunLoopGetCurrent();
    probe.stopAfter = 1;
    // A far timer whose probe never stops keeps the loop waiting until the other thread adds the
    // source.
    TimerProbe idle;
    CFRunLoopTimerContext context;
    context.info = &idle;
    auto far = CFRunLoopTimerCreate(CFAbsoluteTimeGetCurrent() + 1e6, 0, 0, 0, probeCallout, &context);
    CFRunLoopAddTimer(probe.loop, far, kCFRunLoopCommonModes);
    auto tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly,
                                CGEventMaskBit(kCGEventFlagsChanged), tapCallback, &probe);
    ASSERT_TRUE(tap);
    auto source = CFMachPortCreateRunLoopSource(tap, 0);
    // The key press comes after the add, so its event reaches a tap already served by this loop.
    std::thread other([&] {
      CFRunLoopAddSource(probe.loop, source, kCFRunLoopCommonModes);
      sim::pressKey("command");
    });
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1000, false), CFRunLoopRunResult::kCFRunLoopRunStopped);
    other.join();
    EXPECT_EQ(probe.types, std::vector<CGEventType>{kCGEventFlagsChanged});
    EXPECT_EQ(probe.thread, std::this_thread::get_id());
    CFRunLoopRemoveSource(probe.loop, source, kCFRunLoopCommonModes);
  });
}

// A system disable sends one disabled notice through the callback. Disabling a tap that is already
// off sends nothing, and the command press after it is not delivered.
TEST_F(RunLoops, DisabledBySystemNotifiesOnceAndStaysOff) {
  onLoopThread([] {
    TapProbe probe;
    probe.loop = CFRunLoopGetCurrent();
    auto tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly,
                                CGEventMaskBit(kCGEventFlagsChanged), tapCallback, &probe);
    ASSERT_TRUE(tap);
    auto source = CFMachPortCreateRunLoopSource(tap, 0);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    sim::disableEventTaps(kCGEventTapDisabledByTimeout);
    sim::disableEventTaps(kCGEventTapDisabledByTimeout);  // already off: no second notice
    sim::pressKey("command");
    probe.stopAfter = 1;
    // Runs until the notice arrives (stopAfter is 1); the run result is not checked.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1000, false);
    EXPECT_EQ(probe.types, (std::vector<CGEventType>{kCGEventTapDisabledByTimeout}));
    EXPECT_FALSE(CGEventTapIsEnabled(tap));
    // Half a second more with nothing to deliver times out, confirming that no later event
    // arrived.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.5, false), CFRunLoopRunResult::kCFRunLoopRunTimedOut);
    EXPECT_EQ(probe.types.size(), 1U);
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
  });
}

// With input monitoring neither granted nor granted on request, preflight stays false, tap
// creation yields null, and a request returns false.
TEST_F(RunLoops, TapNeedsListenEventAccess) {
  sim::InputMonitoringPermission denied;
  denied.granted = false;
  denied.answer = false;
  sim::machine().setInputMonitoringPermission(denied);
  TapProbe probe;
  EXPECT_FALSE(CGPreflightListenEventAccess());
  EXPECT_FALSE(CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly,
                                CGEventMaskBit(kCGEventFlagsChanged), tapCallback, &probe));
  EXPECT_FALSE(CGRequestListenEventAccess());
  EXPECT_FALSE(CGPreflightListenEventAccess());
}

}  // namespace
}  // namespace kestrix::platform
