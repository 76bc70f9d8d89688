/*
 * Follows Command presses through flags-changed events, marks a press spoiled by key or
 * mouse-button downs or other modifiers, and fires the callback when two clean short taps fall
 * within the gap.
 */
#include "monitors/CommandDoubleTapDetector.h"

#include <utility>

#include "platform/Clock.h"

namespace kestrix {

using namespace kestrix::platform;

CommandDoubleTapDetector::CommandDoubleTapDetector(std::function<void()> onDoubleTap, Clock nowMs)
    : onDoubleTap_(std::move(onDoubleTap)), nowMs_(std::move(nowMs)) {}

double CommandDoubleTapDetector::monotonicMilliseconds() { return monotonicNow() * 1000.0; }

void CommandDoubleTapDetector::handle(CGEventType type, CGEventRef event) {
  // Tap notifications and anything past the last mouse-button type are not input.
  if (type > kCGEventOtherMouseDown) return;

  if ((kOtherInputMask & CGEventMaskBit(type)) != 0) {
    if (commandDown_) otherInputDuringPress_ = true;
    return;
  }
  if (type != kCGEventFlagsChanged) return;

  const CGEventFlags flags = CGEventGetFlags(event);
  const bool otherModifier = (flags & kOtherModifierFlags) != 0;

  if ((flags & kCommandFlag) != 0) {
    if (!commandDown_) {
      commandDown_ = true;
      commandPressStartMs_ = nowMs_();
      // A modifier already held when Command goes down spoils this press.
      otherInputDuringPress_ = otherModifier;
    } else if (otherModifier) {
      otherInputDuringPress_ = true;
    }
    return;
  }

  if (!commandDown_) return;
  commandDown_ = false;

  const double releaseMs = nowMs_();
  // A press that is too long or spoiled also drops a pending first tap; a NaN duration fails the
  // comparison and counts as too long.
  if (!(releaseMs - commandPressStartMs_ <= tapMaxDurationMs) || otherInputDuringPress_) {
    lastTapMs_.reset();
    return;
  }

  const double tapMs = nowMs_();
  if (lastTapMs_ && tapMs - *lastTapMs_ <= doubleTapMaxGapMs) {
    // Clearing makes a third quick tap start a new pair: releases at 1200 and 1550 ms fire once.
    lastTapMs_.reset();
    if (onDoubleTap_) onDoubleTap_();
  } else {
    lastTapMs_ = tapMs;
  }
}

}  // namespace kestrix
