#pragma once
// The simulated keyboard and mouse, and the system side of event taps: what the user does
// reaches every enabled tap that listens for it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/EventTap.h"

namespace kestrix::sim {

// Hands one event to every enabled tap whose mask holds its type (to the run loops its
// sources were added to). Disabled taps miss it.
void postInputEvent(platform::CGEventType type, platform::CGEventFlags flags);

// The system disables every enabled tap and tells each one with `notification`
// (kCGEventTapDisabledByTimeout or kCGEventTapDisabledByUserInput), whatever its mask.
void disableEventTaps(platform::CGEventType notification);

// Makes the next `count` tap creations fail even with listen-event access (0 clears it).
void failNextEventTapCreations(int count);

// Taps that still exist, and how many of them are enabled.
std::size_t liveEventTapCount();
std::size_t enabledEventTapCount();

// The keyboard. Modifier keys ("command", "shift", "control", "option", "fn") change the
// flags and post kCGEventFlagsChanged; "capsLock" toggles Caps Lock on its press. Any other
// key name posts kCGEventKeyDown / kCGEventKeyUp with the flags in effect. Every event also
// carries the flag bits the hardware sets beside the modifier masks (the key's side and the
// non-coalesced bit), as a real keyboard does.
void pressKey(std::string_view key);
void releaseKey(std::string_view key);
// Whether `key` is a name the keyboard knows as a modifier (Caps Lock included).
bool isModifierKey(std::string_view key);

// The mouse: "left", "right" or "other" (false for an unknown button).
bool mouseDown(std::string_view button);
bool mouseUp(std::string_view button);

// The flags now in effect; and a reset to no key held, Caps Lock off (for tests).
platform::CGEventFlags currentKeyboardFlags();
void resetKeyboard();

// The scenario's timeline entries for the keyboard, the mouse and event taps:
//   {"at": 1.0, "event": "keyDown", "key": "command"}     also "keyUp"; any key name
//   {"at": 1.0, "event": "mouseDown", "button": "left"}   also "mouseUp"; left, right, other
//   {"at": 1.0, "event": "eventTapTimeout"}               the system disables every tap
//   {"at": 1.0, "event": "eventTapUserInput"}             the same, for user input
// Answers the action to run at the entry's time, or nothing when `event` is none of these.
// Throws std::invalid_argument (its text starts with `where`) for a malformed entry.
std::optional<std::function<void()>> inputTimelineAction(const nlohmann::json& entry, const std::string& event,
                                                         const std::string& where);

}  // namespace kestrix::sim
