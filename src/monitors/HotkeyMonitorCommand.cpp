#include "monitors/HotkeyMonitorCommand.h"

#include <optional>
#include <string>
#include <utility>

#include "cli/Subcommands.h"
#include "logging/Logger.h"
#include "protocol/Json.h"
#include "runtime/LineWriter.h"

namespace kestrix {

using namespace kestrix::platform;

namespace {

void writeRecord(const std::optional<std::string>& json) {
  // A record that cannot be encoded gives no line (the encoder has reported it).
  if (!json) return;
  standardOutput().writeLine(*json);
  standardOutput().flush();
}

void writeDoubleTap() { writeRecord(encodeToJson(HotkeyDoubleTapMessage{"doubleTap"})); }

void writePermission(bool granted) { writeRecord(encodeToJson(HotkeyPermissionMessage{"permission", granted})); }

}  // namespace

HotkeyMonitorContext::HotkeyMonitorContext() : HotkeyMonitorContext(writeDoubleTap) {}

HotkeyMonitorContext::HotkeyMonitorContext(std::function<void()> onDoubleTap) : detector(std::move(onDoubleTap)) {}

namespace hotkey {

void installHotkeyTap(HotkeyMonitorContext& context) {
  CFMachPortRef tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly,
                                       kEventMask, hotkeyEventTapCallback, &context);
  if (!tap) return;

  CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(tap, 0);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
  CGEventTapEnable(tap, true);
  // Whatever was stored before is released by the assignment.
  context.eventTap = std::move(tap);
  context.runLoopSource = std::move(source);
}

void installHotkeyRetryTimer(HotkeyMonitorContext& context) {
  CFRunLoopTimerContext timerContext;
  timerContext.version = 0;
  timerContext.info = &context;
  CFRunLoopTimerRef timer =
      CFRunLoopTimerCreate(CFAbsoluteTimeGetCurrent() + kRetryIntervalSeconds, kRetryIntervalSeconds, 0, 0,
                           hotkeyRetryTimerCallback, &timerContext);
  // The run loop keeps the timer; nothing else holds it.
  if (timer) CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes);
}

void hotkeyRetryTimerCallback(const CFRunLoopTimerRef& timer, void* info) {
  if (info == nullptr) return;
  auto& context = *static_cast<HotkeyMonitorContext*>(info);
  if (context.eventTap || !CGPreflightListenEventAccess()) return;

  installHotkeyTap(context);
  if (!context.eventTap) return;  // creation failed again: the timer keeps trying
  writePermission(true);
  if (timer) CFRunLoopTimerInvalidate(timer);
  LOG_INFO(std::string("hotkey-monitor: Input Monitoring granted; event tap installed."));
}

CGEventRef hotkeyEventTapCallback(CGEventTapProxy /*proxy*/, CGEventType type, CGEventRef event, void* userInfo) {
  if (userInfo == nullptr) return event;
  auto& context = *static_cast<HotkeyMonitorContext*>(userInfo);
  if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
    // The system switched the tap off; switch it back on so the monitor keeps working.
    if (context.eventTap) CGEventTapEnable(context.eventTap, true);
  } else {
    context.detector.handle(type, event);
  }
  return event;  // the tap only listens
}

void startHotkeyMonitor(HotkeyMonitorContext& context) {
  // The request may show the system's prompt; its answer is not needed, the tap tells.
  if (!CGPreflightListenEventAccess()) (void)CGRequestListenEventAccess();

  installHotkeyTap(context);
  if (context.eventTap) {
    LOG_INFO(std::string("hotkey-monitor: event tap installed."));
  } else {
    writePermission(false);
    installHotkeyRetryTimer(context);
    LOG_WARNING(std::string("hotkey-monitor: Input Monitoring not granted; running in retry mode (dictation "
                            "still works via the fallback shortcut)."));
  }
}

}  // namespace hotkey

namespace cli {

void runHotkeyMonitor() {
  standardOutput().writeLine("READY");
  standardOutput().flush();
  // Kept until the run loop returns, which nothing in the program makes it do: the tap and
  // the timer refer to it for as long as the process runs.
  HotkeyMonitorContext context;
  hotkey::startHotkeyMonitor(context);
  CFRunLoopRun();
}

}  // namespace cli

}  // namespace kestrix
