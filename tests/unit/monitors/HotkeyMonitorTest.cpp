#include "monitors/HotkeyMonitorCommand.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Authorization.h"
#include "support/CapturedStream.h"
#include "support/Eventually.h"
#include "support/HotkeyTexts.h"
#include "platform/Clock.h"
#include "platform/EventTap.h"
#include "platform/RunLoop.h"
#include "platform/sim/Internal.h"
#include "platform/sim/Machine.h"
#include "platform/sim/SimKeyboard.h"
#include "runtime/LineWriter.h"

namespace kestrix {
namespace {

using namespace kestrix::platform;
using testing::CapturedStream;
using Lines = std::vector<std::string>;

using testing::kDenied;
using testing::kDoubleTap;
using testing::kGranted;
using testing::kGrantedLog;
using testing::kInstalledLog;
using testing::kRetryLog;

// Each test runs the monitor on a thread of its own, whose run loop (with the retry timer and
// the tap's source) ends with the thread. The machine clock runs in real time; the tests move
// it forward by whole retry periods at once, so no firing depends on how fast the host is.
class HotkeyMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::machine().resetDefault();
    sim::resetKeyboard();
    sim::failNextEventTapCreations(0);
  }
  void TearDown() override {
    context_.reset();
    sim::resetKeyboard();
    sim::failNextEventTapCreations(0);
    sim::machine().resetDefault();
  }

  static void setAccess(bool granted, bool answer = false) {
    sim::InputMonitoringPermission permission;
    permission.granted = granted;
    permission.answer = answer;
    sim::machine().setInputMonitoringPermission(permission);
  }

  static void commandTap() {
    sim::pressKey("command");
    sim::releaseKey("command");
  }

  // Serves what is due on this thread's run loop now: queued events and due timers.
  static void serve() { CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false); }

  // Moves machine time on by `seconds` at once, then serves what became due.
  static void pass(double seconds) {
    sim::detail::advanceClockTo(monotonicNow() + seconds);
    serve();
  }

  HotkeyMonitorContext& start() {
    context_ = std::make_unique<HotkeyMonitorContext>();
    hotkey::startHotkeyMonitor(*context_);
    return *context_;
  }

  // Runs `body` on a new thread and waits for it.
  static void onLoopThread(const std::function<void()>& body) { std::thread(body).join(); }

  std::unique_ptr<HotkeyMonitorContext> context_;
  CapturedStream out_{standardOutput()};
  CapturedStream err_{standardError()};
};

TEST_F(HotkeyMonitor, WithAccessInstallsTheTapAndReportsDoubleTaps) {
  onLoopThread([&] {
    auto& context = start();
    ASSERT_TRUE(context.eventTap);
    ASSERT_TRUE(context.runLoopSource);
    EXPECT_TRUE(CGEventTapIsEnabled(context.eventTap));
    EXPECT_TRUE(CFRunLoopContainsSource(CFRunLoopGetCurrent(), context.runLoopSource, kCFRunLoopCommonModes));
    EXPECT_EQ(out_.lines(), Lines{}) << "no permission line when access is there";
    EXPECT_EQ(err_.lines(), Lines{kInstalledLog});
    EXPECT_EQ(sim::machine().permissionRequestCount(), 0U) << "no request when access is there";

    commandTap();
    commandTap();
    serve();
    EXPECT_EQ(out_.lines(), Lines{kDoubleTap});
  });
}

TEST_F(HotkeyMonitor, CommandWithAnotherKeyIsNoDoubleTap) {
  onLoopThread([&] {
    start();
    commandTap();
    sim::pressKey("command");
    sim::pressKey("c");
    sim::releaseKey("c");
    sim::releaseKey("command");
    commandTap();
    serve();
    EXPECT_EQ(out_.lines(), Lines{});
  });
}

TEST_F(HotkeyMonitor, WithoutAccessRetriesEveryTwoSecondsUntilGranted) {
  onLoopThread([&] {
    setAccess(false);
    auto& context = start();
    EXPECT_FALSE(context.eventTap);
    EXPECT_FALSE(context.runLoopSource);
    EXPECT_EQ(out_.lines(), Lines{kDenied});
    EXPECT_EQ(err_.lines(), Lines{kRetryLog});

    // Still missing at the first firings: nothing happens.
    pass(2.0);
    pass(2.0);
    commandTap();
    commandTap();
    serve();
    EXPECT_FALSE(context.eventTap);
    EXPECT_EQ(out_.lines(), Lines{kDenied}) << "no tap, no events";

    // Granted between two firings: the tap comes with the next one, not before.
    setAccess(true);
    pass(1.0);
    EXPECT_FALSE(context.eventTap);
    pass(1.5);
    ASSERT_TRUE(context.eventTap);
    EXPECT_EQ(out_.lines(), (Lines{kDenied, kGranted}));
    EXPECT_EQ(err_.lines(), (Lines{kRetryLog, kGrantedLog}));

    commandTap();
    commandTap();
    serve();
    EXPECT_EQ(out_.lines(), (Lines{kDenied, kGranted, kDoubleTap}));

    // The timer was invalidated: without the tap's source the run loop has nothing left.
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), context.runLoopSource, kCFRunLoopCommonModes);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), CFRunLoopRunResult::kCFRunLoopRunFinished);
    EXPECT_EQ(err_.lines(), (Lines{kRetryLog, kGrantedLog}));
  });
}

TEST_F(HotkeyMonitor, FirstRetryComesTwoSecondsAfterStart) {
  onLoopThread([&] {
    setAccess(false);
    auto& context = start();
    setAccess(true);
    pass(1.5);
    EXPECT_FALSE(context.eventTap) << "fired before its first date";
    pass(0.6);
    EXPECT_TRUE(context.eventTap);
  });
}

TEST_F(HotkeyMonitor, AsksForAccessWhenMissing) {
  onLoopThread([&] {
    setAccess(false, /*answer=*/false);
    start();
    EXPECT_EQ(sim::machine().permissionRequestCount(), 1U);
  });
}

// The user's yes to the request arrives after the request has returned, never inside it: the
// monitor starts in retry mode and installs the tap with the first retry after the answer.
TEST_F(HotkeyMonitor, AccessGrantedInAnswerToTheRequestComesWithTheNextRetry) {
  onLoopThread([&] {
    sim::InputMonitoringPermission permission;
    permission.granted = false;
    permission.answer = true;
    permission.delay = 10.0;
    sim::machine().setInputMonitoringPermission(permission);
    auto& context = start();
    EXPECT_FALSE(context.eventTap);
    EXPECT_EQ(out_.lines(), Lines{kDenied});
    EXPECT_EQ(sim::machine().permissionRequestCount(), 1U);
    pass(2.0);
    EXPECT_FALSE(context.eventTap) << "no answer yet";

    sim::detail::advanceClockTo(monotonicNow() + 10.0);
    ASSERT_TRUE(testing::eventually([] { return preflightListenEventAccess(); }));
    serve();  // the retry that came due meanwhile
    EXPECT_TRUE(context.eventTap);
    EXPECT_EQ(out_.lines(), (Lines{kDenied, kGranted}));
    EXPECT_EQ(err_.lines(), (Lines{kRetryLog, kGrantedLog}));
    EXPECT_EQ(sim::machine().permissionRequestCount(), 1U) << "asked once, at start";
  });
}

// Access present but the tap cannot be made (a fault of the scenario): the monitor reports the
// missing permission, retries, and the retry that can make the tap reports it granted.
TEST_F(HotkeyMonitor, ATapThatCannotBeMadeAtStartIsRetried) {
  onLoopThread([&] {
    ASSERT_EQ(sim::machine().loadScenarioJson(R"({"faults": [{"operation": "createEventTap", "times": 2}]})"),
              std::nullopt);
    auto& context = start();
    EXPECT_FALSE(context.eventTap);
    EXPECT_EQ(sim::machine().permissionRequestCount(), 0U) << "access was there";
    pass(2.0);
    EXPECT_FALSE(context.eventTap);
    pass(2.0);
    EXPECT_TRUE(context.eventTap);
    EXPECT_EQ(out_.lines(), (Lines{kDenied, kGranted}));
    EXPECT_EQ(err_.lines(), (Lines{kRetryLog, kGrantedLog}));
  });
}

TEST_F(HotkeyMonitor, TimerKeepsTryingWhenTapCreationFails) {
  onLoopThread([&] {
    setAccess(false);
    auto& context = start();
    setAccess(true);
    sim::failNextEventTapCreations(2);  // the next two firings cannot create the tap
    pass(2.0);
    pass(2.0);
    EXPECT_FALSE(context.eventTap);
    EXPECT_EQ(out_.lines(), Lines{kDenied}) << "a failed creation writes nothing";
    EXPECT_EQ(err_.lines(), Lines{kRetryLog});
    pass(2.0);
    EXPECT_TRUE(context.eventTap);
    EXPECT_EQ(out_.lines(), (Lines{kDenied, kGranted}));
  });
}

TEST_F(HotkeyMonitor, TapDisabledByTheSystemIsEnabledAgain) {
  for (CGEventType notification : {kCGEventTapDisabledByTimeout, kCGEventTapDisabledByUserInput}) {
    SCOPED_TRACE(notification);
    const size_t before = out_.lines().size();
    onLoopThread([&] {
      auto& context = start();
      sim::disableEventTaps(notification);
      EXPECT_FALSE(CGEventTapIsEnabled(context.eventTap));
      commandTap();  // missed while the tap is off
      serve();
      EXPECT_TRUE(CGEventTapIsEnabled(context.eventTap));
      commandTap();
      serve();
      EXPECT_EQ(out_.lines().size(), before) << "the missed tap did not pair with this one";
      commandTap();
      serve();
      EXPECT_EQ(out_.lines().size(), before + 1);
    });
  }
  EXPECT_EQ(out_.lines(), (Lines{kDoubleTap, kDoubleTap}));
}

TEST_F(HotkeyMonitor, CallbackWithoutContextPassesTheEventOn) {
  UniqueCGEvent event(CGEventCreate());
  EXPECT_EQ(hotkey::hotkeyEventTapCallback(nullptr, kCGEventTapDisabledByTimeout, event.get(), nullptr), event.get());
  HotkeyMonitorContext context([] {});
  EXPECT_EQ(hotkey::hotkeyEventTapCallback(nullptr, kCGEventTapDisabledByTimeout, event.get(), &context), event.get());
  hotkey::hotkeyRetryTimerCallback(nullptr, nullptr);  // no info: nothing
  EXPECT_EQ(out_.lines(), Lines{});
}

// The callback hands events to the detector unchanged and passes them on.
TEST_F(HotkeyMonitor, CallbackFeedsTheDetector) {
  int doubleTaps = 0;
  HotkeyMonitorContext context([&] { ++doubleTaps; });
  UniqueCGEvent down(CGEventCreate());
  CGEventSetFlags(down.get(), kCGEventFlagMaskCommand);
  UniqueCGEvent up(CGEventCreate());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(hotkey::hotkeyEventTapCallback(nullptr, kCGEventFlagsChanged, down.get(), &context), down.get());
    EXPECT_EQ(hotkey::hotkeyEventTapCallback(nullptr, kCGEventFlagsChanged, up.get(), &context), up.get());
  }
  EXPECT_EQ(CGEventGetFlags(down.get()), kCGEventFlagMaskCommand);
  EXPECT_EQ(doubleTaps, 1);
}

}  // namespace
}  // namespace kestrix
