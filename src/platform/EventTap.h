#pragma once
// Event taps: a callback that sees the keyboard and mouse events of the login session, and
// the listen-event (input monitoring) access that a listening tap needs.
//
// A tap is created for a set of event types and enabled or disabled as a whole. Its events
// reach the callback through the tap's run-loop source (see RunLoop.h): on the thread that
// runs the run loop the source was added to, one at a time, in the order they happened, and
// only while the tap is enabled. When the system disables a tap it tells the callback once
// with one of the two tap-disabled notification types; the tap stays disabled until it is
// enabled again.

#include <cstdint>
#include <memory>

namespace kestrix::platform {

using CGEventType = std::uint32_t;
using CGEventFlags = std::uint64_t;
using CGEventMask = std::uint64_t;

// ---- event types ----
constexpr CGEventType kCGEventNull = 0;
constexpr CGEventType kCGEventLeftMouseDown = 1;
constexpr CGEventType kCGEventLeftMouseUp = 2;
constexpr CGEventType kCGEventRightMouseDown = 3;
constexpr CGEventType kCGEventRightMouseUp = 4;
constexpr CGEventType kCGEventMouseMoved = 5;
constexpr CGEventType kCGEventKeyDown = 10;
constexpr CGEventType kCGEventKeyUp = 11;
constexpr CGEventType kCGEventFlagsChanged = 12;
constexpr CGEventType kCGEventScrollWheel = 22;
constexpr CGEventType kCGEventOtherMouseDown = 25;
constexpr CGEventType kCGEventOtherMouseUp = 26;
// Notifications to a tap's callback, the two highest 32-bit values.
constexpr CGEventType kCGEventTapDisabledByTimeout = 0xFFFFFFFEU;
constexpr CGEventType kCGEventTapDisabledByUserInput = 0xFFFFFFFFU;

// The mask bit of one event type (0 for types that have none).
constexpr CGEventMask CGEventMaskBit(CGEventType type) { return type < 64 ? (CGEventMask{1} << type) : 0; }

// ---- event flags ----
constexpr CGEventFlags kCGEventFlagMaskAlphaShift = 0x00010000;  // Caps Lock
constexpr CGEventFlags kCGEventFlagMaskShift = 0x00020000;
constexpr CGEventFlags kCGEventFlagMaskControl = 0x00040000;
constexpr CGEventFlags kCGEventFlagMaskAlternate = 0x00080000;
constexpr CGEventFlags kCGEventFlagMaskCommand = 0x00100000;
constexpr CGEventFlags kCGEventFlagMaskNumericPad = 0x00200000;
constexpr CGEventFlags kCGEventFlagMaskHelp = 0x00400000;
constexpr CGEventFlags kCGEventFlagMaskSecondaryFn = 0x00800000;
constexpr CGEventFlags kCGEventFlagMaskNonCoalesced = 0x00000100;

// ---- events ----
// An event: its type and the modifier flags in effect. Events handed to a tap callback
// belong to the system and live until the callback returns.
struct CGEvent;
using CGEventRef = CGEvent*;

// A new event of type kCGEventNull without flags; release it with CGEventRelease.
CGEventRef CGEventCreate();
void CGEventRelease(CGEventRef event);  // null is ignored
void CGEventSetType(CGEventRef event, CGEventType type);
void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
CGEventType CGEventGetType(CGEventRef event);    // kCGEventNull for null
CGEventFlags CGEventGetFlags(CGEventRef event);  // 0 for null

struct CGEventReleaser {
  void operator()(CGEventRef event) const { CGEventRelease(event); }
};
using UniqueCGEvent = std::unique_ptr<CGEvent, CGEventReleaser>;

// ---- taps ----
using CGEventTapLocation = std::uint32_t;
constexpr CGEventTapLocation kCGHIDEventTap = 0;
constexpr CGEventTapLocation kCGSessionEventTap = 1;
constexpr CGEventTapLocation kCGAnnotatedSessionEventTap = 2;

using CGEventTapPlacement = std::uint32_t;
constexpr CGEventTapPlacement kCGHeadInsertEventTap = 0;
constexpr CGEventTapPlacement kCGTailAppendEventTap = 1;

using CGEventTapOptions = std::uint32_t;
constexpr CGEventTapOptions kCGEventTapOptionDefault = 0;
constexpr CGEventTapOptions kCGEventTapOptionListenOnly = 1;

// Identifies the tap inside a callback.
struct CGEventTapProxyOpaque;
using CGEventTapProxy = CGEventTapProxyOpaque*;

// Called for each event (and each tap-disabled notification). A listen-only tap's return
// value is ignored; by convention the callback returns the event it was given.
using CGEventTapCallBack = CGEventRef (*)(CGEventTapProxy proxy, CGEventType type, CGEventRef event,
                                          void* userInfo);

// The port of a tap. Shared ownership: the tap lives while any reference to the port (or to
// a run-loop source made from it) exists.
struct MachPort;
using CFMachPortRef = std::shared_ptr<MachPort>;

// Creates a tap, enabled, for the event types in `eventsOfInterest`. `userInfo` is handed to
// every callback and not retained. Answers null when the tap cannot be created (a listening
// session tap needs listen-event access).
CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place, CGEventTapOptions options,
                               CGEventMask eventsOfInterest, CGEventTapCallBack callback, void* userInfo);
// Enables or disables a tap; null is ignored. Safe from any thread.
void CGEventTapEnable(const CFMachPortRef& tap, bool enable);
bool CGEventTapIsEnabled(const CFMachPortRef& tap);

// ---- listen-event (input monitoring) access ----
// Whether this process may listen to keyboard and mouse events.
bool CGPreflightListenEventAccess();
// Asks for the access (the system may show its prompt); answers the current state at once.
bool CGRequestListenEventAccess();

}  // namespace kestrix::platform
