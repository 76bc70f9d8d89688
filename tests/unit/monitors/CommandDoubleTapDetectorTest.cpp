/*
 * Drives CommandDoubleTapDetector with synthetic events and a clock that the test controls, then
 * counts how often its callback fires. A table of event sequences pins down the timing limits and
 * which inputs spoil or ignore a press. Further tests inspect the detector's state after each
 * press and release, count its clock reads, and check that its default clock ignores wall-clock
 * steps. Every event goes through handle() with its type.
 */
#include "monitors/CommandDoubleTapDetector.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/EventTap.h"
#include "platform/sim/Internal.h"
#include "platform/sim/Machine.h"

namespace kestrix {
namespace {

using namespace kestrix::platform;

constexpr CGEventFlags kCmd = kCGEventFlagMaskCommand;
constexpr CGEventFlags kShift = kCGEventFlagMaskShift;
constexpr CGEventFlags kControl = kCGEventFlagMaskControl;
constexpr CGEventFlags kOption = kCGEventFlagMaskAlternate;
constexpr CGEventFlags kFn = kCGEventFlagMaskSecondaryFn;
constexpr CGEventFlags kCaps = kCGEventFlagMaskAlphaShift;

// One event at a time on the fake clock.
struct Step {
  double atMs;
  CGEventType type;
  CGEventFlags flags = 0;
};

// press reports Command plus any extra modifiers. release reports the modifiers still held, or
// none. other is a non-flags event sent while Command is still down.
Step flags(double atMs, CGEventFlags f) { return {atMs, kCGEventFlagsChanged, f}; }
Step press(double atMs, CGEventFlags extra = 0) { return flags(atMs, kCmd | extra); }
Step release(double atMs, CGEventFlags remaining = 0) { return flags(atMs, remaining); }
Step other(double atMs, CGEventType type) { return {atMs, type, kCmd}; }

// Feeds the steps to a detector whose clock reads the step's time; counts double-taps.
int countDoubleTaps(const std::vector<Step>& steps) {
  // The detector's clock lambda reads now, and each step sets it before calling handle.
  double now = 0;
  int fired = 0;
  CommandDoubleTapDetector detector([&] { ++fired; }, [&] { return now; });
  for (const auto& step : steps) {
    now = step.atMs;
    // Each step gets a fresh event, so no flags carry over from the step before.
    UniqueCGEvent event(CGEventCreate());
    CGEventSetType(event.get(), step.type);
    CGEventSetFlags(event.get(), step.flags);
    detector.handle(step.type, event.get());
  }
  return fired;
}

struct Case {
  std::string name;
  std::vector<Step> steps;
  int doubleTaps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DetectorTable : public ::testing::TestWithParam<Case> {};

TEST_P(DetectorTable, CountsDoubleTaps) { EXPECT_EQ(countDoubleTaps(GetParam().steps), GetParam().doubleTaps); }

// The table shows the rules. A press held for at most 300 ms is a tap. Two taps pair when their
// releases are at most 400 ms apart. After a pair fires, the next tap starts over, so three taps
// give one and four give two. Shift, Control, Option, Fn, key down or mouse down during a press
// spoil it, while caps lock, key up, mouse up and tap notifications are ignored. A long press
// cancels a pending tap.
std::vector<Case> cases() {
  return {
      {"TwoShortTaps", {press(0), release(100), press(300), release(400)}, 1},
      {"PressOfExactly300MsIsATap", {press(0), release(300), press(400), release(500)}, 1},
      {"PressOf301MsIsNoTap", {press(0), release(301), press(400), release(500)}, 0},
      {"SecondPressOf301MsIsNoTap", {press(0), release(100), press(200), release(501)}, 0},
      {"GapOfExactly400Ms", {press(0), release(100), press(400), release(500)}, 1},
      {"GapOf401Ms", {press(0), release(100), press(400), release(501)}, 0},
      {"LongPressCancelsPendingTap",
       {press(0), release(100), press(150), release(500), press(550), release(600)}, 0},
      {"CommandWithKey", {press(0), other(50, kCGEventKeyDown), release(100), press(200), release(300)}, 0},
      {"CommandWithKeyCancelsPendingTap",
       {press(0), release(100), press(150), other(200, kCGEventKeyDown), release(250), press(300), release(350)}, 0},
      {"ShiftHeldThroughout",
       {flags(0, kShift), press(10, kShift), release(100, kShift), press(200, kShift), release(300, kShift)}, 0},
      {"ControlAtPress", {press(0, kControl), release(100), press(200), release(300)}, 0},
      {"OptionAtPress", {press(0), release(100), press(200, kOption), release(300)}, 0},
      {"FnPressedDuringHold", {press(0), press(50, kFn), press(60), release(100), press(200), release(300)}, 0},
      {"ShiftReleasedAfterCommand",
       {press(0), release(100), press(200), press(220, kShift), release(250, kShift), flags(260, 0), press(300),
        release(350)},
       0},
      {"CapsLockDuringPressIgnored",
       {press(0), press(50, kCaps), release(100, kCaps), press(200, kCaps), release(300, kCaps)}, 1},
      {"ThreeTapsGiveOne",
       {press(0), release(50), press(100), release(150), press(200), release(250)}, 1},
      {"FourTapsGiveTwo",
       {press(0), release(50), press(100), release(150), press(200), release(250), press(300), release(350)}, 2},
      {"ReleaseWithoutPressIgnored", {release(0), press(100), release(150), release(200), press(250), release(300)}, 1},
      {"LeftMouseDownDuringPress", {press(0), other(50, kCGEventLeftMouseDown), release(100), press(200), release(300)}, 0},
      {"RightMouseDownDuringPress",
       {press(0), release(100), press(200), other(250, kCGEventRightMouseDown), release(300)}, 0},
      {"OtherMouseDownDuringPress",
       {press(0), other(50, kCGEventOtherMouseDown), release(100), press(200), release(300)}, 0},
      {"MouseDownBetweenTapsIsHarmless",
       {press(0), release(100), {150, kCGEventLeftMouseDown, 0}, {160, kCGEventKeyDown, 0}, press(200), release(300)}, 1},
      {"KeyUpAndMouseUpDuringPressIgnored",
       {press(0), other(20, kCGEventKeyUp), other(30, kCGEventLeftMouseUp), other(40, kCGEventOtherMouseUp),
        release(100), press(200), release(300)},
       1},
      {"TapNotificationsDuringPressIgnored",
       {press(0), other(20, kCGEventTapDisabledByTimeout), other(30, kCGEventTapDisabledByUserInput), release(100),
        press(200), release(300)},
       1},
      // Hardware bits beside the masks (key side, non-coalesced) neither make nor spoil a tap.
      {"DeviceBitsIgnored",
       {flags(0, kCmd | 0x108), flags(100, 0x100 | 0x2), flags(200, kCmd | 0x108 | 0x1), flags(300, 0x100)}, 1},
      {"DeviceBitsWithoutCommandMaskAreNoPress", {flags(0, 0x8), flags(100, 0), flags(200, 0x8), flags(300, 0)}, 0},
  };
}

// Naming each test after its case makes a failure identify the sequence.
INSTANTIATE_TEST_SUITE_P(Taps, DetectorTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

TEST(CommandDoubleTapDetector, StateFollowsPressAndRelease) {
  double now = 0;
  int fired = 0;
  CommandDoubleTapDetector detector([&] { ++fired; }, [&] { return now; });
  UniqueCGEvent event(CGEventCreate());
  // These are the public limits that the table's boundary cases rely on.
  EXPECT_EQ(detector.tapMaxDurationMs, 300.0);
  EXPECT_EQ(detector.doubleTapMaxGapMs, 400.0);
  EXPECT_FALSE(detector.commandDown());
  EXPECT_FALSE(detector.lastTapMs().has_value());

  // Shift held at the press marks the press as spoiled from the start.
  CGEventSetFlags(event.get(), kCmd | kShift);
  detector.handle(kCGEventFlagsChanged, event.get());
  EXPECT_TRUE(detector.commandDown());
  EXPECT_TRUE(detector.otherInputDuringPress());

  now = 50;
  CGEventSetFlags(event.get(), 0);
  detector.handle(kCGEventFlagsChanged, event.get());
  // Releasing a spoiled press leaves no tap on record.
  EXPECT_FALSE(detector.commandDown());
  EXPECT_FALSE(detector.lastTapMs().has_value());

  now = 1000;
  CGEventSetFlags(event.get(), kCmd);
  detector.handle(kCGEventFlagsChanged, event.get());
  // A new press starts clean, even though the previous press was spoiled.
  EXPECT_FALSE(detector.otherInputDuringPress());  // a new press starts clean
  now = 1100;
  CGEventSetFlags(event.get(), 0);
  detector.handle(kCGEventFlagsChanged, event.get());
  ASSERT_TRUE(detector.lastTapMs().has_value());
  EXPECT_EQ(*detector.lastTapMs(), 1100.0);
  // A single tap is recorded but fires nothing.
  EXPECT_EQ(fired, 0);
}

// The press length comes from the release reading, the stored tap time from a second one.
TEST(CommandDoubleTapDetector, ReadsTheClockTwiceAtRelease) {
  // The readings are consumed as follows. The first press reads 0. Its release reads 300, a
  // duration of exactly 300 that still counts as a tap, and then 305, which is stored as the tap
  // time. The second press reads 600, and its release reads 700 and then 705. readings.at throws
  // if the clock is read more than six times.
  std::vector<double> readings = {0, 300, 305, 600, 700, 705};
  size_t next = 0;
  int fired = 0;
  CommandDoubleTapDetector detector([&] { ++fired; }, [&] { return readings.at(next++); });
  UniqueCGEvent event(CGEventCreate());
  for (int i = 0; i < 2; ++i) {
    CGEventSetFlags(event.get(), kCmd);
    detector.handle(kCGEventFlagsChanged, event.get());
    CGEventSetFlags(event.get(), 0);
    detector.handle(kCGEventFlagsChanged, event.get());
  }
  // Exactly six reads mean one read per press and two per release.
  EXPECT_EQ(next, readings.size());
  EXPECT_EQ(fired, 1);  // gap 705 - 305 = 400
}

// The default clock is machine time, which a step of the wall clock does not move: a step
// back between two taps 500 ms apart must not make them a double-tap, and a step forward
// between two quick taps must not break one.
TEST(CommandDoubleTapDetector, WallClockStepsNeitherMakeNorBreakDoubleTaps) {
  // Resetting the simulated machine gives the default clock a known start. It is reset again at
  // the end so later tests are not affected.
  sim::machine().resetDefault();
  int fired = 0;
  // No clock is passed, so the detector uses the default machine time.
  CommandDoubleTapDetector detector([&] { ++fired; });
  UniqueCGEvent down(CGEventCreate());
  CGEventSetFlags(down.get(), kCmd);
  UniqueCGEvent up(CGEventCreate());
  auto tap = [&] {
    detector.handle(kCGEventFlagsChanged, down.get());
    detector.handle(kCGEventFlagsChanged, up.get());
  };

  tap();
  ASSERT_TRUE(detector.lastTapMs().has_value());
  // The monotonic clock advances by 0.5, the 500 ms in the message, which is beyond the 400 ms
  // gap. The wall clock then steps back by the same amount.
  sim::detail::advanceClockTo(monotonicNow() + 0.5);
  sim::detail::stepWallClock(-0.5);
  tap();
  EXPECT_EQ(fired, 0) << "taps 500 ms apart";

  tap();  // pairs with the tap before, at once
  EXPECT_EQ(fired, 1);
  tap();
  // The wall clock jumps an hour forward, but machine time does not move, so the two taps are
  // still effectively simultaneous.
  sim::detail::stepWallClock(3600);
  tap();
  EXPECT_EQ(fired, 2) << "taps at once, an hour apart on the wall clock";
  sim::machine().resetDefault();
}

}  // namespace
}  // namespace kestrix
