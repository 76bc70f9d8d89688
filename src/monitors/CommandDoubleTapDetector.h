#pragma once
// Recognises a double-tap of the Command key on its own: two short presses of Command,
// close together, with no other key, mouse button or modifier involved.

#include <functional>
#include <optional>

#include "platform/EventTap.h"

namespace kestrix {

class CommandDoubleTapDetector {
 public:
  // Milliseconds on a monotonic clock. The default reads the platform clock's machine time,
  // which never steps, so a change of the wall clock can neither make nor break a double-tap.
  using Clock = std::function<double()>;

  static constexpr platform::CGEventFlags kCommandFlag = platform::kCGEventFlagMaskCommand;
  // Shift, Control, Option and Fn. Caps Lock, numeric-pad and help flags are not in the set.
  static constexpr platform::CGEventFlags kOtherModifierFlags =
      platform::kCGEventFlagMaskShift | platform::kCGEventFlagMaskControl | platform::kCGEventFlagMaskAlternate |
      platform::kCGEventFlagMaskSecondaryFn;
  // Mouse-button downs and key down: input that spoils a Command press.
  static constexpr platform::CGEventMask kOtherInputMask =
      platform::CGEventMaskBit(platform::kCGEventLeftMouseDown) |
      platform::CGEventMaskBit(platform::kCGEventRightMouseDown) | platform::CGEventMaskBit(platform::kCGEventKeyDown) |
      platform::CGEventMaskBit(platform::kCGEventOtherMouseDown);
  static_assert(kOtherModifierFlags == 0x8E0000 && kOtherInputMask == 0x200040A);

  explicit CommandDoubleTapDetector(std::function<void()> onDoubleTap, Clock nowMs = monotonicMilliseconds);

  // Feeds one event of the tap to the detector.
  void handle(platform::CGEventType type, platform::CGEventRef event);

  static double monotonicMilliseconds();

  // Longest Command press that still counts as a tap, and longest gap between the two taps
  // of a double-tap (both inclusive), in ms.
  const double tapMaxDurationMs = 300.0;
  const double doubleTapMaxGapMs = 400.0;

  bool commandDown() const { return commandDown_; }
  bool otherInputDuringPress() const { return otherInputDuringPress_; }
  std::optional<double> lastTapMs() const { return lastTapMs_; }

 private:
  bool commandDown_ = false;
  double commandPressStartMs_ = 0;
  bool otherInputDuringPress_ = false;
  std::optional<double> lastTapMs_;
  std::function<void()> onDoubleTap_;
  Clock nowMs_;
};

}  // namespace kestrix
