#include "monitors/HotkeyMonitorCommand.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MonitorTestSupport.h"
#include "platform/EventTap.h"
#include "platform/RunLoop.h"
#include "platform/sim/Machine.h"
#include "platform/sim/SimKeyboard.h"
#include "runtime/LineWriter.h"

namespace kestrix {
namespace {

using namespace kestrix::platform;
using testing::CapturedStream;
using Lines = std::vector<std::string>;

const std::string kDoubleTap = R"({"status":"doubleTap"})";
const std::string kDenied = R"({"granted":false,"status":"permission"})";
const std::string kGranted = R"({"granted":true,"status":"permission"})";
const std::string kInstalledLog = "[INFO][HotkeyMonitorCommand] hotkey-monitor: event tap installed.";
const std::string kRetryLog =
    "[WARNING][HotkeyMonitorCommand] hotkey-monitor: Input Monitoring not granted; running in retry mode (dictation "
    "still works via the fallback shortcut).";
const std::string kGrantedLog = "[INFO][HotkeyMonitorCommand] hotkey-monitor: Input Monitoring granted; event tap installed.";

// Each test runs the monitor on a thread of its own, whose run loop (with the retry timer and
// the tap's source) ends with the thread; the machine is accelerated so that the 2-second
// retry period passes quickly.
class HotkeyMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::machine().resetDefault();
    sim::machine().setClock(sim::ClockMode::accelerated, 50.0);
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

  // Serves what is queued on this thread's run loop (machine seconds).
  static void serve(double seconds = 0.05) { CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, false); }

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
    EXPECT_EQ(out_.lines(), Lines{"READY"});
    EXPECT_EQ(err_.lines(), Lines{kInstalledLog});

    commandTap();
    commandTap();
    serve();
    EXPECT_EQ(out_.lines(), (Lines{"READY", kDoubleTap}));
    EXPECT_EQ(sim::machine().permissionRequestCount(), 0U) << "no request when access is there";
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
    EXPECT_EQ(out_.lines(), Lines{"READY"});
  });
}

TEST_F(HotkeyMonitor, WithoutAccessRetriesUntilGranted) {
  onLoopThread([&] {
    setAccess(false);
    auto& context = start();
    EXPECT_FALSE(context.eventTap);
    EXPECT_FALSE(context.runLoopSource);
    EXPECT_EQ(out_.lines(), (Lines{"READY", kDenied}));
    EXPECT_EQ(err_.lines(), Lines{kRetryLog});

    // Still missing at the first firings: nothing happens.
    serve(4.5);
    EXPECT_EQ(out_.lines(), (Lines{"READY", kDenied}));
    commandTap();
    commandTap();
    serve();
    EXPECT_EQ(out_.lines(), (Lines{"READY", kDenied})) << "no tap, no events";

    setAccess(true);
    serve(2.1);  // one retry period
    ASSERT_TRUE(context.eventTap);
    EXPECT_EQ(out_.lines(), (Lines{"READY", kDenied, kGranted}));
    EXPECT_EQ(err_.lines(), (Lines{kRetryLog, kGrantedLog}));

    commandTap();
    commandTap();
    serve(4.5);  // further firings would have written more lines: the timer is gone
    EXPECT_EQ(out_.lines(), (Lines{"READY", kDenied, kGranted, kDoubleTap}));
    EXPECT_EQ(err_.lines(), (Lines{kRetryLog, kGrantedLog}));
  });
}

TEST_F(HotkeyMonitor, AsksForAccessWhenMissing) {
  onLoopThread([&] {
    setAccess(false, /*answer=*/false);
    start();
    EXPECT_EQ(sim::machine().permissionRequestCount(), 1U);
  });
}

TEST_F(HotkeyMonitor, TimerKeepsTryingWhenTapCreationFails) {
  onLoopThread([&] {
    setAccess(false);
    auto& context = start();
    setAccess(true);
    sim::failNextEventTapCreations(2);  // the next two firings cannot create the tap
    serve(4.1);
    EXPECT_FALSE(context.eventTap);
    EXPECT_EQ(out_.lines(), (Lines{"READY", kDenied}));
    serve(2.1);
    EXPECT_TRUE(context.eventTap);
    EXPECT_EQ(out_.lines(), (Lines{"READY", kDenied, kGranted}));
  });
}

TEST_F(HotkeyMonitor, TapDisabledByTheSystemIsEnabledAgain) {
  onLoopThread([&] {
    for (CGEventType notification : {kCGEventTapDisabledByTimeout, kCGEventTapDisabledByUserInput}) {
      SCOPED_TRACE(notification);
      sim::machine().resetDefault();
      if (context_) CFRunLoopRemoveSource(CFRunLoopGetCurrent(), context_->runLoopSource, kCFRunLoopCommonModes);
      auto& context = start();
      sim::disableEventTaps(notification);
      EXPECT_FALSE(CGEventTapIsEnabled(context.eventTap));
      commandTap();  // missed while the tap is off
      serve();
      EXPECT_TRUE(CGEventTapIsEnabled(context.eventTap));
      commandTap();
      serve();
      EXPECT_EQ(out_.lines().back(), "READY") << "the missed tap did not pair with this one";
      commandTap();
      serve();
      EXPECT_EQ(out_.lines().back(), kDoubleTap);
    }
    EXPECT_EQ(out_.lines(), (Lines{"READY", kDoubleTap, "READY", kDoubleTap}));
  });
}

TEST_F(HotkeyMonitor, CallbackWithoutContextPassesTheEventOn) {
  UniqueCGEvent event(CGEventCreate());
  EXPECT_EQ(hotkey::hotkeyEventTapCallback(nullptr, kCGEventTapDisabledByTimeout, event.get(), nullptr), event.get());
  HotkeyMonitorContext context([] {});
  EXPECT_EQ(hotkey::hotkeyEventTapCallback(nullptr, kCGEventTapDisabledByTimeout, event.get(), &context), event.get());
  hotkey::hotkeyRetryTimerCallback(nullptr, nullptr);  // no info: nothing
  EXPECT_EQ(out_.lines(), Lines{});
}

}  // namespace
}  // namespace kestrix
