#include "capture/StallHeal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "capture/DecimalText.h"

namespace kestrix {

namespace {

// Consecutive stretches of audio that meet within this are one.
constexpr double kContiguous = 0.001;
// A converter holds back a few milliseconds of audio; what it has taken in beyond this and not
// handed out, it has lost.
constexpr double kConverterHoldsAtMostSeconds = 1.0;

// The first of `samples` samples captured evenly over [start, end) whose audio was captured at
// or after `time`.
std::size_t firstAtOrAfter(double start, double end, std::size_t samples, double time) {
  if (time <= start) return 0;
  if (time >= end) return samples;
  const double position = (time - start) / (end - start) * static_cast<double>(samples);
  return std::min(samples, static_cast<std::size_t>(std::max(0.0, std::ceil(position - 1e-6))));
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

std::vector<std::string> StallHeal::arrive(CaptureSide side, CaptureSpan span, double sampleRate) {
  std::vector<std::string> lines;
  rate_ = sampleRate;
  Track& mine = track(side);
  Track& theirs = partnerOf(side);
  mine.arriving = span;
  if (!mine.until) {
    mine.first = span.start;
    if (theirs.first) {
      // Whichever side began later: the other's audio from its start to then has no partner.
      if (span.start - *theirs.first > kLateStartSeconds) {
        missed(mine, theirs, {.from = *theirs.first, .to = span.start, .began = true}, lines);
      } else if (*theirs.first - span.start > kLateStartSeconds) {
        missed(theirs, mine, {.from = span.start, .to = *theirs.first, .began = true}, lines);
      }
    }
  } else if (span.start - *mine.until > kStallSeconds) {
    missed(mine, theirs, {.from = *mine.until, .to = span.start}, lines);
  }
  mine.until = mine.until ? std::max(*mine.until, span.end) : span.end;
  finishDone(theirs, lines);
  return lines;
}

void StallHeal::missed(Track& resumed, Track& partner, Drop drop, std::vector<std::string>& lines) {
  followFront(resumed);
  followFront(partner);
  if (partner.queue->dropping() && !partner.map.empty() && partner.mapped == partner.queue->size()) {
    // The partner's limit took the oldest of what it held while waiting, down to its audio of
    // the gap: what the resumed side captured before that has no partner any more either, so
    // it goes too, and each channel is cut once, at the same place.
    const Drop unpaired{
        .from = std::numeric_limits<double>::lowest(), .to = partner.map.front().start, .reported = false};
    dropStretch(resumed, unpaired, lines);
  } else if (resumed.lastTaken && partner.lastTaken) {
    // The two channels were this far apart in time at the last chunk: a sliver of the partner's
    // audio that long is no more than that.
    const double apart = std::abs(*partner.lastTaken - *resumed.lastTaken);
    if (apart <= kStallSeconds) drop.unreported = apart * rate_;
  }
  drop.unreported += kUnreportedSeconds * rate_;
  dropStretch(partner, drop, lines);
}

void StallHeal::dropStretch(Track& t, Drop drop, std::vector<std::string>& lines) {
  eraseQueued(t, drop);
  const std::optional<double> next = nextSampleTime(t);
  if (next && *next >= drop.to) {
    if (auto line = report(t, drop)) lines.push_back(std::move(*line));
    return;
  }
  const auto at = std::find_if(t.drops.begin(), t.drops.end(), [&](const Drop& d) { return d.from > drop.from; });
  t.drops.insert(at, drop);
}

void StallHeal::followFront(Track& t) {
  const std::size_t held = t.queue->size();
  while (t.mapped > held && !t.map.empty()) {
    Segment& oldest = t.map.front();
    const std::size_t taken = t.mapped - held;
    if (oldest.samples <= taken) {
      t.mapped -= oldest.samples;
      t.lastTaken = oldest.end;
      t.map.pop_front();
      continue;
    }
    oldest.start += (oldest.end - oldest.start) * static_cast<double>(taken) / static_cast<double>(oldest.samples);
    oldest.samples -= taken;
    t.mapped = held;
    t.lastTaken = oldest.start;
  }
}

std::optional<double> StallHeal::nextSampleTime(const Track& t) {
  if (!t.converter.empty()) return t.converter.front().start;
  return t.until;
}

void StallHeal::eraseQueued(Track& t, Drop& drop) {
  followFront(t);
  // Samples the heal has no time for (appended without it) are older than any it has.
  std::size_t offset = t.queue->size() > t.mapped ? t.queue->size() - t.mapped : 0;
  std::deque<Segment> kept;
  bool erased = false;
  for (const Segment& s : t.map) {
    const std::size_t from = firstAtOrAfter(s.start, s.end, s.samples, drop.from);
    const std::size_t to = firstAtOrAfter(s.start, s.end, s.samples, drop.to);
    if (to <= from) {
      kept.push_back(s);
      offset += s.samples;
      continue;
    }
    erased = true;
    t.queue->erase(offset + from, to - from);
    drop.dropped += to - from;
    t.mapped -= to - from;
    const double perSample = (s.end - s.start) / static_cast<double>(s.samples);
    if (from > 0) kept.push_back({s.start, s.start + perSample * static_cast<double>(from), from});
    if (to < s.samples) kept.push_back({s.start + perSample * static_cast<double>(to), s.end, s.samples - to});
    offset += from + (s.samples - to);
  }
  t.map.swap(kept);
  if (erased) t.newest = t.map.empty() ? std::min(t.newest.value_or(drop.from), drop.from) : t.map.back().end;
}

const std::vector<StallHeal::Run>& StallHeal::plan(CaptureSide side, std::size_t count, bool converted) {
  Track& t = track(side);
  runs_.clear();
  followFront(t);  // keeps the map as short as the queue
  arrivingTimes(t, count, converted);
  std::size_t offset = 0;
  for (const Segment& piece : pieces_) {
    std::size_t next = 0;
    for (Drop& drop : t.drops) {
      const std::size_t from = std::max(next, firstAtOrAfter(piece.start, piece.end, piece.samples, drop.from));
      const std::size_t to = firstAtOrAfter(piece.start, piece.end, piece.samples, drop.to);
      if (to <= from) continue;
      keepRun(t, piece, next, from, offset);
      drop.dropped += to - from;
      next = to;
    }
    keepRun(t, piece, next, piece.samples, offset);
    offset += piece.samples;
  }
  return runs_;
}

void StallHeal::arrivingTimes(Track& t, std::size_t count, bool converted) {
  pieces_.clear();
  const CaptureSpan span = t.arriving;
  if (!converted) {
    // Silence standing in for the buffer: its time, however many samples it has.
    if (count > 0) pieces_.push_back({span.start, span.end, count});
    return;
  }
  const double taken = std::max(0.0, (span.end - span.start) * rate_);
  if (taken > 0) t.converter.push_back({span.start, span.end, taken});
  double need = static_cast<double>(count);
  double handedOut = 0;
  std::size_t placed = 0;
  while (need > 1e-9 && !t.converter.empty()) {
    Held& held = t.converter.front();
    const double share = std::min(need, held.samples);
    const double until = held.start + (held.end - held.start) * share / held.samples;
    handedOut += share;
    const auto upTo = static_cast<std::size_t>(std::llround(handedOut));
    if (upTo > placed) pieces_.push_back({held.start, until, upTo - placed});
    placed = std::max(placed, upTo);
    need -= share;
    held.samples -= share;
    held.start = until;
    if (held.samples <= 1e-6) t.converter.pop_front();
  }
  if (placed < count) {
    // More than the converter was given, by this count: the rest ends where the buffer ends.
    if (pieces_.empty()) pieces_.push_back({span.end, span.end, 0});
    pieces_.back().samples += count - placed;
  }
  double holds = 0;
  for (const Held& held : t.converter) holds += held.samples;
  while (holds > kConverterHoldsAtMostSeconds * rate_ && !t.converter.empty()) {
    holds -= t.converter.front().samples;
    t.converter.pop_front();
  }
}

void StallHeal::keepRun(Track& t, const Segment& piece, std::size_t from, std::size_t to, std::size_t offset) {
  if (to <= from) return;
  runs_.push_back({offset + from, to - from});
  const double perSample = (piece.end - piece.start) / static_cast<double>(piece.samples);
  const double start = piece.start + perSample * static_cast<double>(from);
  appendToMap(t, {start, piece.start + perSample * static_cast<double>(to), to - from});
}

void StallHeal::appendToMap(Track& t, const Segment& segment) {
  t.mapped += segment.samples;
  t.newest = segment.end;
  if (!t.map.empty()) {
    Segment& last = t.map.back();
    const double lastLength = last.end - last.start;
    const double length = segment.end - segment.start;
    if (lastLength > 0 && length > 0 && std::abs(segment.start - last.end) <= kContiguous) {
      // As dense as the stretch before it (within rounding): one stretch.
      const double expected = length * static_cast<double>(last.samples) / lastLength;
      const auto samples = static_cast<double>(segment.samples);
      if (std::abs(expected - samples) <= 1.5 + 0.01 * samples) {
        last.end = segment.end;
        last.samples += segment.samples;
        return;
      }
    }
  }
  t.map.push_back(segment);
}

std::vector<std::string> StallHeal::settle(CaptureSide side) {
  std::vector<std::string> lines;
  finishDone(track(side), lines);
  return lines;
}

void StallHeal::finishDone(Track& t, std::vector<std::string>& lines) {
  if (t.drops.empty()) return;
  const std::optional<double> next = nextSampleTime(t);
  const std::optional<double> partnerUntil = partnerOf(t.side).until;
  const auto done = [&](const Drop& drop) {
    return (next && *next >= drop.to) || (partnerUntil && drop.to < *partnerUntil - kMaxHeldSeconds);
  };
  for (const Drop& drop : t.drops) {
    if (!done(drop)) continue;
    if (auto line = report(t, drop)) lines.push_back(std::move(*line));
  }
  std::erase_if(t.drops, done);
}

std::optional<std::string> StallHeal::report(const Track& t, const Drop& drop) const {
  if (!drop.reported || static_cast<double>(drop.dropped) <= drop.unreported) return std::nullopt;
  const CaptureSide resumed = t.side == CaptureSide::mic ? CaptureSide::system : CaptureSide::mic;
  return healWarning(resumed, drop.began, drop.to - drop.from, drop.dropped);
}

double StallHeal::aheadByDelivery() const {
  if (!micTrack_.newest || !systemTrack_.newest) return 0;
  const double mic = *micTrack_.newest;
  const double system = *systemTrack_.newest;
  if (mic >= system) return (mic - system - dropsWithin(systemTrack_, system, mic)) * rate_;
  return -(system - mic - dropsWithin(micTrack_, mic, system)) * rate_;
}

double StallHeal::dropsWithin(const Track& t, double from, double to) {
  double covered = 0;
  for (const Drop& drop : t.drops) covered += std::max(0.0, std::min(to, drop.to) - std::max(from, drop.from));
  return covered;
}

void StallHeal::clear() {
  for (Track* t : {&micTrack_, &systemTrack_}) *t = Track(*t->queue, t->side);
  pieces_.clear();
  runs_.clear();
}

std::string healWarning(CaptureSide resumed, bool began, double seconds, std::size_t dropped) {
  struct Words {
    const char* topic;
    const char* who;      // the side that missed audio
    const char* whoLower;
    const char* partner;  // the side whose samples went
    const char* partnerSamples;
  };
  static constexpr Words kMic{"[SystemAudioHealth]", "Microphone audio", "microphone audio", "system audio",
                              "system audio samples"};
  static constexpr Words kSystem{"[Mic]", "System audio", "system audio", "microphone audio", "microphone samples"};
  const Words& w = resumed == CaptureSide::mic ? kMic : kSystem;
  const std::string how = began ? "began " + oneDecimal(seconds) + "s after " + w.partner
                                : "resumed after a " + oneDecimal(seconds) + "s gap";
  return std::string(w.topic) + " " + w.who + " " + how + ". Dropped " + std::to_string(dropped) + " " +
         w.partnerSamples + " that had no " + w.whoLower + " to pair with.";
}

}  // namespace kestrix
