/*
 * Checks ReportQueue's bounds through push, bytes, takeDropped, pop and setLimits. Each table case
 * pushes reports that carry only JSON text, then compares the byte total, the dropped count and
 * the reports popped oldest first. In TooManyBytes, with a 6-byte bound, "aaa" and "bbb" fill it
 * exactly; adding "ccc" would make 9, so "aaa" goes, leaving 6 bytes and a count of 1. The last
 * case keeps a single report larger than the bound once everything older is dropped.
 */
#include "platform/crash/ReportQueue.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrix::crash {
namespace {

struct BoundCase {
  const char* name;
  std::size_t maxReports;
  std::size_t maxBytes;
  std::vector<std::string> pushed;
  std::vector<std::string> kept;  // oldest first
  std::size_t dropped;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class ReportQueueBounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ReportQueueBounds, DropsTheOldestAndCountsThem) {
  const BoundCase& c = GetParam();
  ReportQueue queue(c.maxReports, c.maxBytes);
  std::size_t keptBytes = 0;
  for (const auto& json : c.pushed) queue.push(QueuedReport{nullptr, json, nullptr});
  for (const auto& json : c.kept) keptBytes += json.size();
  // The queue counts bytes as the JSON string lengths, so {"bbb","ccc"} must total 6.
  EXPECT_EQ(queue.bytes(), keptBytes);
  EXPECT_EQ(queue.takeDropped(), c.dropped);
  EXPECT_EQ(queue.takeDropped(), 0u);  // taking the count resets it
  std::vector<std::string> kept;
  while (auto r = queue.pop()) kept.push_back(r->json);
  EXPECT_EQ(kept, c.kept);
  EXPECT_EQ(queue.bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportQueueBounds,
    ::testing::Values(
        BoundCase{"WithinBothBounds", 3, 100, {"a", "b", "c"}, {"a", "b", "c"}, 0},
        BoundCase{"TooManyEvents", 2, 100, {"a", "b", "c", "d", "e"}, {"d", "e"}, 3},
        BoundCase{"TooManyBytes", 10, 6, {"aaa", "bbb", "ccc"}, {"bbb", "ccc"}, 1},
        BoundCase{"BytesExactlyAtTheBound", 10, 6, {"aaa", "bbb"}, {"aaa", "bbb"}, 0},
        BoundCase{"ANewEventLargerThanTheBoundStaysAlone", 10, 4, {"a", "b", "cccccc"}, {"cccccc"}, 2}),
    [](const ::testing::TestParamInfo<BoundCase>& p) { return std::string(p.param.name); });

TEST(ReportQueue, LoweringTheLimitsDropsAtOnce) {
  ReportQueue queue(10, 100);
  for (const char* json : {"a", "b", "c", "d"}) queue.push(QueuedReport{nullptr, json, nullptr});
  // Lowering the count bound trims at once, without waiting for a push, and keeps only the newest
  // report, "d".
  queue.setLimits(1, 100);
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.takeDropped(), 3u);
  EXPECT_EQ(queue.pop()->json, "d");
}

}  // namespace
}  // namespace kestrix::crash
