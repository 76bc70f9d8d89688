#pragma once
// hotkey-monitor: watches the keyboard of the session through a listen-only event tap and
// writes a JSON line for each double-tap of the Command key. Without Input Monitoring access
// it says so and retries every 2 seconds until access arrives.

#include <functional>

#include "monitors/CommandDoubleTapDetector.h"
#include "platform/EventTap.h"
#include "platform/RunLoop.h"

namespace kestrix {

// Everything one run of the monitor keeps. The tap and the timer refer to it without owning
// it, so it must outlive the run loop that serves them.
struct HotkeyMonitorContext {
  // The detector's action writes the double-tap line; tests may give their own.
  HotkeyMonitorContext();
  explicit HotkeyMonitorContext(std::function<void()> onDoubleTap);
  HotkeyMonitorContext(const HotkeyMonitorContext&) = delete;
  HotkeyMonitorContext& operator=(const HotkeyMonitorContext&) = delete;

  CommandDoubleTapDetector detector;
  platform::CFMachPortRef eventTap;             // empty until a tap is installed
  platform::CFRunLoopSourceRef runLoopSource;  // the tap's source, empty until then
};

namespace hotkey {

// The tap's event mask: left and right mouse down, key down, flags changed, other mouse down.
constexpr platform::CGEventMask kEventMask =
    platform::CGEventMaskBit(platform::kCGEventLeftMouseDown) | platform::CGEventMaskBit(platform::kCGEventRightMouseDown) |
    platform::CGEventMaskBit(platform::kCGEventKeyDown) | platform::CGEventMaskBit(platform::kCGEventFlagsChanged) |
    platform::CGEventMaskBit(platform::kCGEventOtherMouseDown);
static_assert(kEventMask == 0x200140A);

constexpr double kRetryIntervalSeconds = 2.0;

// Asks for access when it is missing and installs the tap on the calling thread's run loop,
// or (no tap) writes the permission line with granted false and installs the retry timer.
// Logs the outcome. The caller has written "READY" before and runs the run loop after.
void startHotkeyMonitor(HotkeyMonitorContext& context);

// Creates the listen-only session tap and adds its source to the calling thread's run loop;
// stores both in the context. Nothing is stored when the tap cannot be created.
void installHotkeyTap(HotkeyMonitorContext& context);

// A repeating timer (first firing 2 s from now, then every 2 s) on the calling thread's run
// loop that installs the tap once access is there.
void installHotkeyRetryTimer(HotkeyMonitorContext& context);

platform::CGEventRef hotkeyEventTapCallback(platform::CGEventTapProxy proxy, platform::CGEventType type,
                                            platform::CGEventRef event, void* userInfo);
void hotkeyRetryTimerCallback(const platform::CFRunLoopTimerRef& timer, void* info);

}  // namespace hotkey

}  // namespace kestrix
