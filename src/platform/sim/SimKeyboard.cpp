/*
 * Keeps one process-wide keyboard state, the held modifier bits and Caps Lock, and turns key and
 * mouse actions into input events for postInputEvent. Each event is posted while the keyboard lock
 * is held, so events leave in the order they changed the state. The flags are built from that
 * state for every event, and mouse events drop the non-coalesced bit that keyboard events carry.
 * inputTimelineAction checks a scenario entry when it is parsed and returns a closure that traces
 * the action and then performs it when the timeline reaches it.
 */
#include "platform/sim/SimKeyboard.h"

#include <mutex>
#include <stdexcept>

#include "platform/sim/Internal.h"

namespace kestrix::sim {

using namespace kestrix::platform;

namespace {

// Bits a real keyboard sets beside the modifier masks: which side's key is down, and the
// non-coalesced bit carried by every keyboard event.
constexpr CGEventFlags kLeftControlBit = 0x00000001;
constexpr CGEventFlags kLeftShiftBit = 0x00000002;
constexpr CGEventFlags kLeftCommandBit = 0x00000008;
constexpr CGEventFlags kLeftAlternateBit = 0x00000020;

struct ModifierKey {
  std::string_view name;
  CGEventFlags flags;
};

// Each modifier pairs the system mask with its left-side bit, so a press sets both and a release
// clears both; fn has no side bit. Example: pressing shift sets kCGEventFlagMaskShift |
// kLeftShiftBit.
constexpr ModifierKey kModifiers[] = {
    {"command", kCGEventFlagMaskCommand | kLeftCommandBit},
    {"shift", kCGEventFlagMaskShift | kLeftShiftBit},
    {"control", kCGEventFlagMaskControl | kLeftControlBit},
    {"option", kCGEventFlagMaskAlternate | kLeftAlternateBit},
    {"fn", kCGEventFlagMaskSecondaryFn},
};

// Matches names exactly and with case. "capsLock" is not in the table; callers handle it on their
// own.
const ModifierKey* findModifier(std::string_view key) {
  for (const auto& m : kModifiers) {
    if (m.name == key) return &m;
  }
  return nullptr;
}

struct Keyboard {
  std::mutex mutex;
  CGEventFlags held = 0;  // modifier bits of the keys held down
  bool capsLock = false;

  // Example: with shift held and Caps Lock on, the flags are the shift mask, kLeftShiftBit,
  // kCGEventFlagMaskAlphaShift and kCGEventFlagMaskNonCoalesced. With nothing held, only the
  // non-coalesced bit remains.
  CGEventFlags flags() const {
    return held | (capsLock ? kCGEventFlagMaskAlphaShift : 0) | kCGEventFlagMaskNonCoalesced;
  }
};

Keyboard& keyboard() {
  static Keyboard* instance = new Keyboard();  // lives to the very end of the process
  return *instance;
}

// Leaves down and up untouched for an unknown name, so callers must check the result before using
// them.
bool buttonTypes(std::string_view button, CGEventType& down, CGEventType& up) {
  if (button == "left") {
    down = kCGEventLeftMouseDown;
    up = kCGEventLeftMouseUp;
  } else if (button == "right") {
    down = kCGEventRightMouseDown;
    up = kCGEventRightMouseUp;
  } else if (button == "other") {
    down = kCGEventOtherMouseDown;
    up = kCGEventOtherMouseUp;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool isModifierKey(std::string_view key) { return key == "capsLock" || findModifier(key) != nullptr; }

void pressKey(std::string_view key) {
  auto& kb = keyboard();
  // The keyboard's lock is held while posting so that events leave in the order they
  // changed the state.
  std::lock_guard lock(kb.mutex);
  // A modifier press posts kCGEventFlagsChanged even when the key is already held, since OR-ing
  // its bits again changes nothing. An ordinary key leaves the state alone and posts a key down
  // with the current flags.
  CGEventType type = kCGEventFlagsChanged;
  if (key == "capsLock") {
    // Each press flips Caps Lock, so two presses turn it back off.
    kb.capsLock = !kb.capsLock;
  } else if (const auto* modifier = findModifier(key)) {
    kb.held |= modifier->flags;
  } else {
    type = kCGEventKeyDown;
  }
  postInputEvent(type, kb.flags());
}

void releaseKey(std::string_view key) {
  auto& kb = keyboard();
  std::lock_guard lock(kb.mutex);
  if (key == "capsLock") {
    // Caps Lock changes state on its press only; its release sends nothing.
    return;
  }
  if (const auto* modifier = findModifier(key)) {
    // Releasing a modifier that was not held still posts kCGEventFlagsChanged, with the flags
    // unchanged.
    kb.held &= ~modifier->flags;
    postInputEvent(kCGEventFlagsChanged, kb.flags());
  } else {
    postInputEvent(kCGEventKeyUp, kb.flags());
  }
}

bool mouseDown(std::string_view button) {
  CGEventType down, up;
  if (!buttonTypes(button, down, up)) return false;
  auto& kb = keyboard();
  std::lock_guard lock(kb.mutex);
  // Mouse events carry the held modifiers and Caps Lock but not the non-coalesced bit. An unknown
  // button posts nothing and returns false before the lock is taken.
  postInputEvent(down, kb.flags() & ~kCGEventFlagMaskNonCoalesced);
  return true;
}

bool mouseUp(std::string_view button) {
  CGEventType down, up;
  if (!buttonTypes(button, down, up)) return false;
  auto& kb = keyboard();
  std::lock_guard lock(kb.mutex);
  postInputEvent(up, kb.flags() & ~kCGEventFlagMaskNonCoalesced);
  return true;
}

CGEventFlags currentKeyboardFlags() {
  auto& kb = keyboard();
  std::lock_guard lock(kb.mutex);
  return kb.flags();
}

// Posts nothing, so taps are not told that modifiers were released.
void resetKeyboard() {
  auto& kb = keyboard();
  std::lock_guard lock(kb.mutex);
  kb.held = 0;
  kb.capsLock = false;
}

}  // namespace kestrix::sim

namespace kestrix::sim {

std::optional<std::function<void()>> inputTimelineAction(const nlohmann::json& entry, const std::string& event,
                                                         const std::string& where) {
  // Throws for a missing key, a value that is not a string, or an empty string, with the message
  // prefixed by where. Example: for where "timeline[3]" with no key, the message is timeline[3]:
  // missing "key".
  auto textOf = [&](const char* key) {
    if (!entry.contains(key)) throw std::invalid_argument(where + ": missing \"" + key + "\"");
    const nlohmann::json& value = entry[key];
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
      throw std::invalid_argument(where + "." + key + ": expected a non-empty string");
    }
    return value.get<std::string>();
  };

  if (event == "keyDown" || event == "keyUp") {
    // Key names are not checked here. Any non-empty name is accepted, and one that is neither a
    // modifier nor capsLock becomes an ordinary key press.
    const std::string key = textOf("key");
    const bool down = event == "keyDown";
    return std::function<void()>([key, down] {
      detail::trace("keyboardEvent", "\"key\":" + detail::jsonString(key) + ",\"down\":" + (down ? "true" : "false"));
      if (down) {
        pressKey(key);
      } else {
        releaseKey(key);
      }
    });
  }
  if (event == "mouseDown" || event == "mouseUp") {
    const std::string button = textOf("button");
    // The button is checked when the entry is parsed, so mouseDown and mouseUp never return false
    // for a timeline action.
    if (button != "left" && button != "right" && button != "other") {
      throw std::invalid_argument(where + ".button: expected left, right or other");
    }
    const bool down = event == "mouseDown";
    return std::function<void()>([button, down] {
      detail::trace("mouseEvent", "\"button\":" + detail::jsonString(button) + ",\"down\":" + (down ? "true" : "false"));
      if (down) {
        mouseDown(button);
      } else {
        mouseUp(button);
      }
    });
  }
  if (event == "eventTapTimeout" || event == "eventTapUserInput") {
    const CGEventType notification =
        event == "eventTapTimeout" ? kCGEventTapDisabledByTimeout : kCGEventTapDisabledByUserInput;
    // Taps are disabled when the action runs, not when the entry is parsed.
    return std::function<void()>([notification] { disableEventTaps(notification); });
  }
  // Any other event name gives no action and no error.
  return std::nullopt;
}

}  // namespace kestrix::sim
