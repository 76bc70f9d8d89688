// Healing a stall, on two sample queues fed as the backends feed them: each side delivers
// buffers of its own length through a converter that holds some audio back, may miss stretches
// of time, and may be handed to the queue late. Every sample carries the instant it was captured
// (its index at 16 kHz), so a chunk's pairs show at once whether the two channels line up, and
// each heal's warning says how many samples went.

#include "capture/StallHeal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <span>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kestrix {
namespace {

constexpr double kRate = 16000.0;
constexpr std::size_t kChunk = 1023;
constexpr std::int64_t kWrap = 30000;  // sample values repeat after this many samples

struct Window {
  double from;
  double to;
};

struct Side {
  double bufferSeconds = 0;
  std::size_t converterHolds = 0;  // samples the converter keeps back
  std::vector<Window> missing;     // buffers beginning in these are lost (their conversion fails)
  double begins = 0;               // its first buffer's start
  double handedLate = 0;           // how long after its end a buffer reaches the queue
};

struct HealCase {
  const char* name;
  Side mic;
  Side system;
  // The samples each heal's warning says went: system samples where the microphone came back,
  // microphone samples where the system audio did (within a sample of rounding).
  std::vector<std::size_t> micHeals;
  std::vector<std::size_t> systemHeals;
  // Microphone minus system capture instant of the pairs at the end (0: the channels line up).
  std::int64_t offsetAtEnd = 0;
  double seconds = 20;
  double restartAt = 0;  // both sides stop here and start again 30 s later (0: no restart)
};

void PrintTo(const HealCase& c, std::ostream* os) { *os << c.name; }

std::int16_t valueAt(std::int64_t index) { return static_cast<std::int16_t>(index % kWrap); }

// A side's converter: it hands out what it took in but the newest `holds` samples.
struct Converter {
  std::size_t holds;
  std::deque<std::int16_t> inside;
  std::vector<std::int16_t> take(std::int64_t first, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) inside.push_back(valueAt(first + i));
    std::vector<std::int16_t> out;
    while (inside.size() > holds) {
      out.push_back(inside.front());
      inside.pop_front();
    }
    return out;
  }
};

struct Delivery {
  double handedAt;
  bool mic;
  CaptureSpan span;
};

struct Outcome {
  std::vector<std::size_t> micHeals;
  std::vector<std::size_t> systemHeals;
  std::vector<std::pair<std::int16_t, std::int16_t>> lastPairs;  // of the last chunk
  // The least and the most offset of the pairs of every chunk.
  std::vector<std::pair<std::int64_t, std::int64_t>> chunkOffsets;
  std::size_t mostHeld = 0;
};

// The number a heal's warning gives.
std::size_t droppedIn(const std::string& line) {
  const std::string marker = "Dropped ";
  return static_cast<std::size_t>(std::stoull(line.substr(line.find(marker) + marker.size())));
}

std::vector<Delivery> deliveries(const Side& side, bool mic, double from, double until) {
  std::vector<Delivery> out;
  for (double start = std::max(from, side.begins); start + side.bufferSeconds <= until + 1e-9;
       start += side.bufferSeconds) {
    const bool lost = std::any_of(side.missing.begin(), side.missing.end(),
                                  [&](const Window& w) { return start >= w.from - 1e-9 && start < w.to - 1e-9; });
    if (!lost) out.push_back({start + side.bufferSeconds + side.handedLate, mic, {start, start + side.bufferSeconds}});
  }
  return out;
}

// Microphone minus system capture instant of one pair.
std::int64_t offsetOf(const std::pair<std::int16_t, std::int16_t>& pair) {
  std::int64_t d = (static_cast<std::int64_t>(pair.first) - pair.second) % kWrap;
  if (d >= kWrap / 2) d -= kWrap;
  if (d < -kWrap / 2) d += kWrap;
  return d;
}

// The offset of every pair of the chunk, or kWrap when they differ (a sample lost or repeated
// inside).
std::int64_t offsetOf(const std::vector<std::pair<std::int16_t, std::int16_t>>& pairs) {
  const std::int64_t first = offsetOf(pairs.front());
  for (const auto& p : pairs) {
    if (offsetOf(p) != first) return kWrap;
  }
  return first;
}

Outcome run(const HealCase& c) {
  SampleQueue micQueue;
  SampleQueue systemQueue;
  StallHeal heal(micQueue, systemQueue);
  Converter micConverter{c.mic.converterHolds, {}};
  Converter systemConverter{c.system.converterHolds, {}};
  std::vector<Delivery> all;
  const auto stretch = [&](double from, double until) {
    for (auto& d : deliveries(c.mic, true, from, until)) all.push_back(d);
    for (auto& d : deliveries(c.system, false, from, until)) all.push_back(d);
  };
  if (c.restartAt > 0) {
    stretch(0, c.restartAt);
    stretch(c.restartAt + 30, c.seconds);
  } else {
    stretch(0, c.seconds);
  }
  std::stable_sort(all.begin(), all.end(), [](const Delivery& a, const Delivery& b) { return a.handedAt < b.handedAt; });

  Outcome result;
  bool restarted = false;
  for (const Delivery& d : all) {
    if (c.restartAt > 0 && !restarted && d.span.start >= c.restartAt) {
      // A stop empties both sides; the next start builds new converters.
      restarted = true;
      micQueue.clear();
      systemQueue.clear();
      heal.clear();
      micConverter.inside.clear();
      systemConverter.inside.clear();
    }
    SampleQueue& mine = d.mic ? micQueue : systemQueue;
    const auto first = static_cast<std::int64_t>(std::llround(d.span.start * kRate));
    const auto count = static_cast<std::int64_t>(std::llround(d.span.end * kRate)) - first;
    const std::vector<std::int16_t> out = (d.mic ? micConverter : systemConverter).take(first, count);
    const auto lines = heal.deliver(d.mic ? CaptureSide::mic : CaptureSide::system, d.span, kRate, out.size(), true,
                                    [&](std::size_t offset, std::size_t n) {
                                      mine.append(std::span(out).subspan(offset, n), maxHeldSamples(kRate));
                                    });
    for (const std::string& line : lines) {
      const bool micCameBack = line.find("Microphone audio") != std::string::npos;
      (micCameBack ? result.micHeals : result.systemHeals).push_back(droppedIn(line));
    }
    result.mostHeld = std::max({result.mostHeld, micQueue.size(), systemQueue.size()});
    while (micQueue.size() >= kChunk && systemQueue.size() >= kChunk) {
      result.lastPairs.clear();
      for (std::size_t k = 0; k < kChunk; ++k) {
        result.lastPairs.emplace_back(micQueue.front(kChunk)[k], systemQueue.front(kChunk)[k]);
      }
      std::int64_t least = kWrap;
      std::int64_t most = -kWrap;
      for (const auto& pair : result.lastPairs) {
        least = std::min(least, offsetOf(pair));
        most = std::max(most, offsetOf(pair));
      }
      result.chunkOffsets.emplace_back(least, most);
      micQueue.dropFront(kChunk);
      systemQueue.dropFront(kChunk);
    }
  }
  return result;
}

class StallHeal : public ::testing::TestWithParam<HealCase> {};

void expectDropped(const std::vector<std::size_t>& actual, const std::vector<std::size_t>& expected, const char* side) {
  ASSERT_EQ(actual.size(), expected.size()) << side;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(actual[i]), static_cast<double>(expected[i]), 1.0) << side << " heal " << i;
  }
}

TEST_P(StallHeal, TheChannelsLineUpAgainAfterTheSideThatMissedAudioDeliversAgain) {
  const HealCase& c = GetParam();
  const Outcome r = run(c);
  ASSERT_GT(r.chunkOffsets.size(), 100U);
  expectDropped(r.micHeals, c.micHeals, "microphone came back");
  expectDropped(r.systemHeals, c.systemHeals, "system audio came back");
  // A sample's worth of rounding where a converter's hold meets a buffer's edge.
  EXPECT_NEAR(static_cast<double>(offsetOf(r.lastPairs)), static_cast<double>(c.offsetAtEnd), 1.0);
  // Every chunk lines up as at the start or as at the end: a heal is one cut per channel, at the
  // same place, and nothing is paired with audio of another time in between. Where the channels
  // end up apart (no heal), one chunk holds the change.
  std::string mixed;
  std::size_t changes = 0;
  for (std::size_t i = 0; i < r.chunkOffsets.size(); ++i) {
    const auto [least, most] = r.chunkOffsets[i];
    const bool asAtStart = least >= -1 && most <= 1;
    const bool asAtEnd = least >= c.offsetAtEnd - 1 && most <= c.offsetAtEnd + 1;
    if (asAtStart || asAtEnd) continue;
    ++changes;
    mixed += " chunk " + std::to_string(i) + ": " + std::to_string(least) + " to " + std::to_string(most) + ";";
  }
  EXPECT_LE(changes, c.offsetAtEnd != 0 ? 1U : 0U) << r.chunkOffsets.size() << " chunks;" << mixed;
  EXPECT_LE(r.mostHeld, 160000U + 1600U);
}

Side side(double bufferSeconds) {
  Side s;
  s.bufferSeconds = bufferSeconds;
  return s;
}
const Side kMic = side(0.1);
const Side kSystem = side(0.01);

Side missing(Side side, std::vector<Window> windows) {
  side.missing = std::move(windows);
  return side;
}
Side holding(Side side, std::size_t samples) {
  side.converterHolds = samples;
  return side;
}
Side beginning(Side side, double at) {
  side.begins = at;
  return side;
}
Side late(Side side, double seconds) {
  side.handedLate = seconds;
  return side;
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, StallHeal,
    ::testing::Values(
        // Up to a quarter second nothing is taken for a stall: each microphone sample stays
        // paired with system audio captured 0.2 s before it.
        HealCase{"MicrophoneMissesAFifthOfASecond", missing(kMic, {{3.0, 3.2}}), kSystem, {}, {}, 3200},
        HealCase{"MicrophoneMissesAThirdOfASecond", missing(kMic, {{3.0, 3.3}}), kSystem, {4800}, {}},
        HealCase{"MicrophoneMissesMoreThanHalfASecond", missing(kMic, {{3.0, 3.6}}), kSystem, {9600}, {}},
        // The system side holds its newest ten seconds, [8.09, 18.09) when the microphone's next
        // buffer comes; all but its last 0.09 s are of the gap.
        HealCase{"MicrophoneMissesLongerThanTheSystemSideMayHold", missing(kMic, {{3.0, 18.0}}), kSystem, {158560}, {},
                 0, 30},
        HealCase{"SystemSideMissesTwoSeconds", kMic, missing(kSystem, {{3.0, 5.0}}), {}, {32000}},
        HealCase{"MicrophoneBeginsASecondLate", beginning(kMic, 1.0), kSystem, {16000}, {}},
        HealCase{"SystemSideBeginsASecondLate", kMic, beginning(kSystem, 1.0), {}, {16000}},
        // Devices start at somewhat different moments: a side that begins 0.4 s after the
        // other is no stall, and stays paired with what the other captured 0.4 s before.
        HealCase{"MicrophoneBeginsAlmostHalfASecondLate", beginning(kMic, 0.4), kSystem, {}, {}, 6400},
        // Each side loses the other's audio of the time only the other missed: the system side
        // [3.0, 3.5), the microphone [5.0, 6.7).
        HealCase{"OverlappingStalls", missing(kMic, {{3.0, 5.0}}), missing(kSystem, {{3.5, 6.7}}), {8000}, {27200}},
        // Nothing lost its partner: nothing goes, nothing is said.
        HealCase{"BothSidesStallTogether", missing(kMic, {{3.0, 6.0}}), missing(kSystem, {{3.0, 6.0}}), {}, {}},
        // What the microphone's converter held back when the gap began comes out first when it
        // resumes: audio of before the gap, which keeps its partner.
        HealCase{"BothSidesStallTogetherWhileTheirConvertersHoldAudioBack",
                 holding(missing(side(0.01), {{3.0, 6.0}}), 500), holding(missing(kSystem, {{3.0, 6.0}}), 50), {}, {}},
        // One side's stall inside the other's: only the audio of the time the inner one had goes,
        // and that is what the warning counts, though the system side hands its audio over late.
        HealCase{"SystemSideStallsInsideTheMicrophonesStall", missing(kMic, {{3.0, 5.0}}),
                 late(missing(kSystem, {{3.5, 4.5}}), 0.6), {16000}, {}},
        HealCase{"ConvertersHoldAudioBackWhenTheMicrophoneStalls", holding(missing(kMic, {{3.0, 4.0}}), 600),
                 holding(kSystem, 50), {16000}, {}},
        HealCase{"ConvertersHoldAudioBackWhenTheSystemSideStalls", holding(kMic, 600),
                 holding(missing(kSystem, {{3.0, 5.0}}), 50), {}, {32000}},
        // The system side's buffers reach the queue after the microphone's newer ones: what it
        // captured of the microphone's gap, and has not handed over yet, goes as it comes.
        HealCase{"SystemSideHandedOverLate", missing(kMic, {{3.0, 4.0}}), late(kSystem, 0.15), {16000}, {}},
        // Later than a stall lasts at least: when the microphone comes back, the system side has
        // not handed over all it captured before the gap began, or not all of the gap.
        HealCase{"SystemSideHandedOverLaterThanAStall", missing(kMic, {{3.0, 4.0}}), late(kSystem, 0.6), {16000}, {}},
        HealCase{"SystemSideHandedOverLaterThanTheGap", missing(kMic, {{3.0, 4.0}}), late(kSystem, 1.5), {16000}, {}},
        // Two gaps heal apart, each with its own count, though both are known before the system
        // side has handed over any of its audio of them.
        HealCase{"TwoMicrophoneStallsWhileTheSystemSideIsHandedOverLate", missing(kMic, {{3.0, 3.5}, {4.0, 4.5}}),
                 late(kSystem, 1.5), {8000, 8000}, {}},
        // The microphone's stall ends before the system side's first buffer reaches the queue:
        // the system audio of the gap goes as it comes, and its first buffer is no late start.
        HealCase{"MicrophoneStallEndsBeforeTheSystemSideHandsOverItsFirstBuffer", missing(kMic, {{0.2, 0.7}}),
                 late(kSystem, 1.0), {8000}, {}},
        // The side that began late is known whichever first buffer reaches the queue first.
        HealCase{"MicrophoneBeginsASecondLateButReachesTheQueueFirst", beginning(kMic, 1.0), late(kSystem, 2.0), {16000},
                 {}},
        HealCase{"StopAndStartAgain", kMic, kSystem, {}, {}, 0, 50, 10}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrix
