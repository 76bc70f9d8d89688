#include "capture/StallHeal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "capture/DecimalText.h"

namespace kestrix {

namespace {

using Segment = SampleQueue::Segment;
using Timeline = SampleQueue::Timeline;

// Consecutive stretches of audio that meet within this are one.
constexpr double kContiguous = 0.001;

std::size_t samplesFor(double seconds, double rate) {
  const double samples = std::round(seconds * rate);
  return samples > 0 ? static_cast<std::size_t>(samples) : 0;
}

// The samples of a segment that hold audio captured after `time` (its audio spread evenly).
std::size_t samplesAfter(const Segment& segment, double time) {
  if (time <= segment.start) return segment.samples;
  if (time >= segment.end) return 0;
  const double share = (segment.end - time) / (segment.end - segment.start);
  return static_cast<std::size_t>(std::llround(static_cast<double>(segment.samples) * share));
}

// Forgets the ahead audio captured up to `time`: it is paired now, or dropped.
void forgetAheadUntil(Timeline& side, double time) {
  while (!side.ahead.empty()) {
    Segment& oldest = side.ahead.front();
    const std::size_t kept = samplesAfter(oldest, time);
    if (kept == 0) {
      side.ahead.pop_front();
      continue;
    }
    oldest.samples = kept;
    oldest.start = std::max(oldest.start, time);
    return;
  }
}

// Keeps the ahead audio within what the queue holds: its limit and the chunks take the oldest.
void forgetAheadBeyond(Timeline& side, std::size_t held) {
  std::size_t ahead = 0;
  for (const Segment& segment : side.ahead) ahead += segment.samples;
  while (ahead > held) {
    Segment& oldest = side.ahead.front();
    const std::size_t excess = ahead - held;
    if (oldest.samples <= excess) {
      ahead -= oldest.samples;
      side.ahead.pop_front();
      continue;
    }
    oldest.start += (oldest.end - oldest.start) * static_cast<double>(excess) / static_cast<double>(oldest.samples);
    oldest.samples -= excess;
    ahead -= excess;
  }
}

// Counts a side's last delivery once its samples are in. What the converter took in beyond what
// it handed out, it holds back; what it handed out ran from where its previous output ended to
// the end of the delivery less what it holds back now. Of that, the samples appended (the
// newest: those dropped on arrival were the oldest) that hold audio captured after the end of
// the partner's are ahead.
void settle(SampleQueue& side, const SampleQueue& partner, double rate) {
  Timeline& t = side.timeline();
  if (t.pending) {
    const CaptureSpan span = *t.pending;
    const auto out = static_cast<double>(side.offered() - t.offeredBefore);
    const std::size_t count = static_cast<std::size_t>(side.appended() - t.appendedBefore);
    const double heldBefore = t.held;
    if (t.pendingConverted) t.held = std::max(0.0, heldBefore + (span.end - span.start) * rate - out);
    const double end = span.end - t.held / rate;
    const double start = std::min(end, span.start - heldBefore / rate);
    const double first = out > 0 ? end - (end - start) * static_cast<double>(count) / out : end;
    const std::optional<double>& partnerUntil = partner.timeline().until;
    const Segment stretch{first, end, count};
    const double from = partnerUntil ? std::max(first, *partnerUntil) : first;
    const std::size_t ahead = end > first ? samplesAfter(stretch, from) : 0;
    if (ahead > 0) {
      if (!t.ahead.empty() && std::abs(from - t.ahead.back().end) <= kContiguous) {
        t.ahead.back().end = end;
        t.ahead.back().samples += ahead;
      } else {
        t.ahead.push_back({from, end, ahead});
      }
    }
    t.pending.reset();
  }
  forgetAheadBeyond(t, side.size());
}

}  // namespace

CaptureSpan spanEndingAt(double end, double frames, double rate) {
  const double length = rate > 0 ? frames / rate : 0.0;
  return {end - length, end};
}

CaptureSpan spanStartingAt(double start, double frames, double rate) {
  const double length = rate > 0 ? frames / rate : 0.0;
  return {start, start + length};
}

StallHealing healAfterStall(SampleQueue& arriving, SampleQueue& partner, CaptureSpan span, double sampleRate,
                            bool converted) {
  StallHealing healing;
  if (!(sampleRate > 0) || !(span.end >= span.start)) return healing;
  settle(arriving, partner, sampleRate);
  settle(partner, arriving, sampleRate);
  Timeline& mine = arriving.timeline();
  Timeline& theirs = partner.timeline();

  const std::optional<double> before = mine.until;
  healing.began = !mine.delivered;
  mine.until = before && mine.delivered ? std::max(*before, span.end) : span.end;
  mine.delivered = true;
  mine.pending = span;
  mine.pendingConverted = converted;
  mine.offeredBefore = arriving.offered();
  mine.appendedBefore = arriving.appended();
  if (!theirs.until) {
    // The partner has delivered nothing yet: it is due from this side's first audio on.
    theirs.until = span.start;
    theirs.delivered = false;
  }

  const double threshold = healing.began ? kLateStartSeconds : kStallSeconds;
  const bool stalled = before && span.start - *before > threshold;
  const std::optional<HealedStall> awaiting = std::exchange(mine.healAwaitingUs, std::nullopt);
  if (awaiting && !stalled) healing.partner = *awaiting;
  if (stalled) {
    healing.stalledSeconds = span.start - *before;
    // What the partner's heal set to go of this side's audio to come is audio of a time this
    // side did not deliver either.
    arriving.cancelUpcomingDrop();
    // This side's new audio comes after what its queue holds and what its converter holds
    // back; so many of the partner's oldest samples pair with those. The partner's samples
    // after them and before its audio of this buffer's time were captured while this side
    // delivered nothing. (Where the partner's limit took some of the former, the oldest of the
    // latter stand in for them.)
    std::size_t later = 0;
    for (const Segment& segment : theirs.ahead) later += samplesAfter(segment, span.start);
    const std::size_t earlier = partner.size() - later;
    const std::size_t keep = arriving.size() + static_cast<std::size_t>(std::llround(mine.held));
    if (earlier > keep) {
      healing.dropped = earlier - keep;
      partner.dropAfter(keep, healing.dropped);
    }
    forgetAheadUntil(theirs, span.start);
    // The partner's audio of that time that it has not handed out yet goes as it comes: its
    // next samples out were captured at `next`; those before the gap still pair with this
    // side's, those of the gap go. A partner further behind than a stall may be missing that
    // time itself: then its own heal takes this back, and this heal is told only once the
    // partner's next buffer shows its audio coming.
    if (theirs.delivered) {
      const double next = *theirs.until - theirs.held / sampleRate;
      const double from = std::max(*before, next);
      const std::size_t due = samplesFor(span.start - from, sampleRate);
      partner.dropUpcoming(due, samplesFor(from - next, sampleRate));
      if (span.start - *theirs.until <= kStallSeconds || healing.dropped > 0) {
        healing.dropped += due;
      } else if (due > 0) {
        theirs.healAwaitingUs = HealedStall{healing.stalledSeconds, healing.began, due};
      }
    }
  }
  // The partner's audio up to the end of this buffer is paired from now on.
  forgetAheadUntil(theirs, span.end);
  return healing;
}

namespace {

std::string micResumedWarning(const HealedStall& healing) {
  const std::string how = healing.began ? "began " + oneDecimal(healing.stalledSeconds) + "s after system audio"
                                        : "resumed after a " + oneDecimal(healing.stalledSeconds) + "s gap";
  return "[SystemAudioHealth] Microphone audio " + how + ". Dropped " + std::to_string(healing.dropped) +
         " system audio samples that had no microphone audio to pair with.";
}

std::string systemResumedWarning(const HealedStall& healing) {
  const std::string how = healing.began ? "began " + oneDecimal(healing.stalledSeconds) + "s after microphone audio"
                                        : "resumed after a " + oneDecimal(healing.stalledSeconds) + "s gap";
  return "[Mic] System audio " + how + ". Dropped " + std::to_string(healing.dropped) +
         " microphone samples that had no system audio to pair with.";
}

}  // namespace

std::vector<std::string> healWarnings(const StallHealing& healing, bool micArrived) {
  std::vector<std::string> lines;
  const HealedStall& mic = micArrived ? healing : healing.partner;
  const HealedStall& system = micArrived ? healing.partner : healing;
  if (mic.dropped > 0) lines.push_back(micResumedWarning(mic));
  if (system.dropped > 0) lines.push_back(systemResumedWarning(system));
  return lines;
}

}  // namespace kestrix
