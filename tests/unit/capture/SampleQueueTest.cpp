// The queue that holds one side's samples until they are paired into chunks: order kept through
// appends, takes and compaction; the limit that drops the oldest samples of a side whose
// partner stalls, with one warning per episode; storage that grows geometrically.

#include "capture/SampleQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kestrix {
namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Samples counting up from `first` (wrapping at 16 bits), so any loss or repeat shows.
std::vector<std::int16_t> ramp(std::size_t first, std::size_t count) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(first + i));
  return out;
}

std::vector<std::int16_t> held(const SampleQueue& q) { return {q.all().begin(), q.all().end()}; }

TEST(SampleQueue, TakesGiveEverySampleOnceInOrderWhateverTheBufferSizes) {
  // Appends of varying sizes against takes of a chunk's worth, so compaction happens at many
  // different fill levels; every sample must come out once, in order.
  SampleQueue q;
  std::size_t appended = 0;
  std::size_t taken = 0;
  const std::size_t sizes[] = {160, 171, 682, 1, 4800, 441, 0, 1023};
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = sizes[static_cast<std::size_t>(round) % std::size(sizes)];
    EXPECT_FALSE(q.append(ramp(appended, n), kNoLimit));
    appended += n;
    while (q.size() >= 1023) {
      ASSERT_EQ(std::vector<std::int16_t>(q.front(1023).begin(), q.front(1023).end()), ramp(taken, 1023))
          << "round " << round;
      q.dropFront(1023);
      taken += 1023;
    }
  }
  EXPECT_EQ(q.size(), appended - taken);
  EXPECT_EQ(held(q), ramp(taken, appended - taken));
}

TEST(SampleQueue, StridedAndSilentAppendsKeepTheirPlace) {
  SampleQueue q;
  const std::int16_t interleaved[] = {1, -1, 2, -2, 3, -3};
  q.appendStrided(interleaved, 3, 2, kNoLimit);
  q.appendZeros(2, kNoLimit);
  q.append(std::vector<std::int16_t>{7}, kNoLimit);
  EXPECT_EQ(held(q), (std::vector<std::int16_t>{1, 2, 3, 0, 0, 7}));
}

TEST(SampleQueue, BeyondTheLimitTheOldestSamplesGo) {
  SampleQueue q;
  std::size_t appended = 0;
  for (int i = 0; i < 50; ++i) {
    q.append(ramp(appended, 700), 5000);
    appended += 700;
    ASSERT_LE(q.size(), 5000U);
  }
  // The newest 5000, in order.
  EXPECT_EQ(held(q), ramp(appended - 5000, 5000));
  // One append larger than the limit keeps its own newest samples.
  q.append(ramp(appended, 12000), 5000);
  EXPECT_EQ(held(q), ramp(appended + 7000, 5000));
}

TEST(SampleQueue, DroppingIsAnnouncedOncePerEpisode) {
  SampleQueue q;
  // Filling up: quiet until the first drop, which alone says so.
  std::vector<bool> started;
  for (int i = 0; i < 30; ++i) started.push_back(q.append(ramp(0, 1000), 10000));
  EXPECT_EQ(std::count(started.begin(), started.end(), true), 1);
  EXPECT_TRUE(started[10]) << "the eleventh append is the first beyond 10000";
  EXPECT_TRUE(q.dropping());

  // The partner comes back for a while: taking down to just above half the limit keeps the
  // episode going, so a partner that keeps up only in part gives no line per buffer.
  q.dropFront(q.size() - 5001);
  EXPECT_TRUE(q.dropping());
  EXPECT_FALSE(q.append(ramp(0, 6000), 10000));

  // Drained to half the limit, the episode is over; the next overflow is a new one.
  q.dropFront(q.size() - 5000);
  EXPECT_FALSE(q.dropping());
  EXPECT_FALSE(q.append(ramp(0, 5000), 10000));
  EXPECT_TRUE(q.append(ramp(0, 1), 10000));

  // Clearing (a stop) ends an episode too.
  q.clear();
  EXPECT_FALSE(q.dropping());
  EXPECT_FALSE(q.append(ramp(0, 10000), 10000));
  EXPECT_TRUE(q.append(ramp(0, 1), 10000));
}

TEST(SampleQueue, StorageGrowsGeometricallyAndStaysBoundedAtTheLimit) {
  // Small appends with no take: the storage moves (a reallocation copying everything held)
  // only a logarithmic number of times, not once per append.
  SampleQueue q;
  const std::int16_t* at = nullptr;
  int moves = 0;
  for (int i = 0; i < 5000; ++i) {
    q.append(ramp(0, 160), kNoLimit);
    if (q.all().data() != at) ++moves;
    at = q.all().data();
  }
  EXPECT_EQ(q.size(), 5000U * 160U);
  EXPECT_LE(moves, 40) << "appends must not reallocate to the exact size each time";

  // At the limit, a side whose partner stalls for long holds no more storage than a small
  // multiple of the limit.
  SampleQueue capped;
  for (int i = 0; i < 20000; ++i) capped.append(ramp(0, 160), 160000);
  EXPECT_EQ(capped.size(), 160000U);
  EXPECT_LE(capped.capacity(), 4U * 160000U);
}

TEST(SampleQueue, ReplacingTheFrontShrinksItToTheReplacement) {
  SampleQueue q;
  q.append(ramp(0, 10), kNoLimit);
  q.replaceFront(6, std::vector<std::int16_t>{-1, -2});
  EXPECT_EQ(held(q), (std::vector<std::int16_t>{-1, -2, 6, 7, 8, 9}));
}

TEST(SampleQueue, ErasingARangeKeepsBothEnds) {
  SampleQueue q;
  q.append(ramp(0, 10), kNoLimit);
  q.dropFront(2);  // the oldest held is not the first in storage
  q.erase(3, 4);
  EXPECT_EQ(held(q), (std::vector<std::int16_t>{2, 3, 4, 9}));
  q.erase(2, 100);  // no more than there is
  EXPECT_EQ(held(q), (std::vector<std::int16_t>{2, 3}));
  q.erase(2, 1);  // nothing at that offset
  EXPECT_EQ(held(q), (std::vector<std::int16_t>{2, 3}));
  // Drained to half its limit by it, a side that was dropping its oldest samples is not any more.
  SampleQueue full;
  full.append(ramp(0, 12000), 10000);
  ASSERT_TRUE(full.dropping());
  full.erase(1000, 5000);
  EXPECT_FALSE(full.dropping());
}

struct RateCase {
  const char* name;
  double rate;
  std::size_t samples;
};

class MaxHeldSamples : public ::testing::TestWithParam<RateCase> {};

TEST_P(MaxHeldSamples, IsTenSecondsAtTheTargetRate) { EXPECT_EQ(maxHeldSamples(GetParam().rate), GetParam().samples); }

INSTANTIATE_TEST_SUITE_P(Rates, MaxHeldSamples,
                         ::testing::Values(RateCase{"At16kHz", 16000, 160000}, RateCase{"At44k1Hz", 44100, 441000},
                                           RateCase{"At384kHz", 384000, 3840000},
                                           RateCase{"NoRateNoLimit", 0, kNoLimit}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrix
