// Healing a stall, on two sample queues fed as the backends feed them: each side delivers
// buffers of its own length through a converter that holds some audio back, may miss stretches
// of time, and may be handed to the queue late. Every sample carries the instant it was captured
// (its index at 16 kHz), so a chunk's pairs show at once whether the two channels line up.

#include "capture/StallHeal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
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
  std::size_t micHeals;     // heals that dropped system samples when the microphone came back
  std::size_t systemHeals;  // heals that dropped microphone samples when the system came back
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
  std::size_t micHeals = 0;
  std::size_t systemHeals = 0;
  std::vector<std::pair<std::int16_t, std::int16_t>> lastPairs;  // of the last chunk
  std::size_t chunks = 0;
  std::size_t mostHeld = 0;
};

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

Outcome run(const HealCase& c) {
  SampleQueue micQueue;
  SampleQueue systemQueue;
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
      micConverter.inside.clear();
      systemConverter.inside.clear();
    }
    SampleQueue& mine = d.mic ? micQueue : systemQueue;
    SampleQueue& partner = d.mic ? systemQueue : micQueue;
    const StallHealing healing = healAfterStall(mine, partner, d.span, kRate);
    if (healing.dropped > 0) ++(d.mic ? result.micHeals : result.systemHeals);
    if (healing.partner.dropped > 0) ++(d.mic ? result.systemHeals : result.micHeals);  // confirmed now
    const auto first = static_cast<std::int64_t>(std::llround(d.span.start * kRate));
    const auto count = static_cast<std::int64_t>(std::llround(d.span.end * kRate)) - first;
    mine.append((d.mic ? micConverter : systemConverter).take(first, count), maxHeldSamples(kRate));
    result.mostHeld = std::max({result.mostHeld, micQueue.size(), systemQueue.size()});
    while (micQueue.size() >= kChunk && systemQueue.size() >= kChunk) {
      result.lastPairs.clear();
      for (std::size_t k = 0; k < kChunk; ++k) result.lastPairs.emplace_back(micQueue.front(kChunk)[k], systemQueue.front(kChunk)[k]);
      micQueue.dropFront(kChunk);
      systemQueue.dropFront(kChunk);
      ++result.chunks;
    }
  }
  return result;
}

// Microphone minus system capture instant, the same for every pair of the chunk, or a text
// that says it is not.
std::int64_t offsetOf(const std::vector<std::pair<std::int16_t, std::int16_t>>& pairs) {
  const auto offset = [](const std::pair<std::int16_t, std::int16_t>& p) {
    std::int64_t d = (static_cast<std::int64_t>(p.first) - p.second) % kWrap;
    if (d >= kWrap / 2) d -= kWrap;
    if (d < -kWrap / 2) d += kWrap;
    return d;
  };
  const std::int64_t first = offset(pairs.front());
  for (const auto& p : pairs) {
    if (offset(p) != first) return kWrap;  // no one offset: a sample lost or repeated inside
  }
  return first;
}

class StallHeal : public ::testing::TestWithParam<HealCase> {};

TEST_P(StallHeal, TheChannelsLineUpAgainAfterTheSideThatMissedAudioDeliversAgain) {
  const HealCase& c = GetParam();
  const Outcome r = run(c);
  ASSERT_GT(r.chunks, 100U);
  EXPECT_EQ(r.micHeals, c.micHeals);
  EXPECT_EQ(r.systemHeals, c.systemHeals);
  // A sample's worth of rounding where a converter's hold meets a buffer's edge.
  EXPECT_NEAR(static_cast<double>(offsetOf(r.lastPairs)), static_cast<double>(c.offsetAtEnd), 1.0);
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
        HealCase{"MicrophoneMissesAFifthOfASecond", missing(kMic, {{3.0, 3.2}}), kSystem, 0, 0, 3200},
        HealCase{"MicrophoneMissesAThirdOfASecond", missing(kMic, {{3.0, 3.3}}), kSystem, 1, 0},
        HealCase{"MicrophoneMissesMoreThanHalfASecond", missing(kMic, {{3.0, 3.6}}), kSystem, 1, 0},
        HealCase{"MicrophoneMissesLongerThanTheSystemSideMayHold", missing(kMic, {{3.0, 18.0}}), kSystem, 1, 0, 0,
                 30},
        HealCase{"SystemSideMissesTwoSeconds", kMic, missing(kSystem, {{3.0, 5.0}}), 0, 1},
        HealCase{"MicrophoneBeginsASecondLate", beginning(kMic, 1.0), kSystem, 1, 0},
        HealCase{"SystemSideBeginsASecondLate", kMic, beginning(kSystem, 1.0), 0, 1},
        // Devices start at somewhat different moments: a side that begins 0.4 s after the
        // other is no stall, and stays paired with what the other captured 0.4 s before.
        HealCase{"MicrophoneBeginsAlmostHalfASecondLate", beginning(kMic, 0.4), kSystem, 0, 0, 6400},
        HealCase{"OverlappingStalls", missing(kMic, {{3.0, 5.0}}), missing(kSystem, {{3.5, 6.7}}), 1, 1},
        HealCase{"BothSidesStallTogether", missing(kMic, {{3.0, 6.0}}), missing(kSystem, {{3.0, 6.0}}), 0, 0},
        HealCase{"ConvertersHoldAudioBackWhenTheMicrophoneStalls", holding(missing(kMic, {{3.0, 4.0}}), 600),
                 holding(kSystem, 50), 1, 0},
        HealCase{"ConvertersHoldAudioBackWhenTheSystemSideStalls", holding(kMic, 600),
                 holding(missing(kSystem, {{3.0, 5.0}}), 50), 0, 1},
        // The system side's buffers reach the queue after the microphone's newer ones: what it
        // captured of the microphone's gap, and has not handed over yet, goes as it comes.
        HealCase{"SystemSideHandedOverLate", missing(kMic, {{3.0, 4.0}}), late(kSystem, 0.15), 1, 0},
        // Later than a stall lasts at least: when the microphone comes back, the system side has
        // not handed over all it captured before the gap began, or not all of the gap.
        HealCase{"SystemSideHandedOverLaterThanAStall", missing(kMic, {{3.0, 4.0}}), late(kSystem, 0.6), 1, 0},
        HealCase{"SystemSideHandedOverLaterThanTheGap", missing(kMic, {{3.0, 4.0}}), late(kSystem, 1.5), 1, 0},
        HealCase{"StopAndStartAgain", kMic, kSystem, 0, 0, 0, 50, 10}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrix
