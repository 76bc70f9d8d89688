#include "runtime/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/NamedThread.h"

namespace kestrix {
namespace {

TEST(SerialQueue, RunsBlocksOneAtATimeInSubmissionOrder) {
  std::vector<int> order;  // touched only on the queue
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  {
    SerialQueue queue("test.order");
    // Several submitters at once: each one's blocks must keep their relative order.
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          queue.async([&, value = t * 1000 + i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(value);
            running.fetch_sub(1);
          });
        }
      });
    }
    for (auto& s : submitters) s.join();
  }  // the destructor runs everything still queued
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 2000U);
  std::vector<int> last(4, -1);
  for (int value : order) {
    const int t = value / 1000;
    EXPECT_LT(last[static_cast<size_t>(t)], value % 1000);
    last[static_cast<size_t>(t)] = value % 1000;
  }
}

TEST(SerialQueue, SyncReturnsAfterTheBlockAndAfterEverythingQueuedBefore) {
  SerialQueue queue("test.sync");
  int counter = 0;  // only touched on the queue, read after sync
  for (int i = 0; i < 100; ++i) queue.async([&] { ++counter; });
  int seen = -1;
  queue.sync([&] { seen = counter; });
  EXPECT_EQ(seen, 100);
  EXPECT_EQ(counter, 100);
}

TEST(SerialQueue, QueryReturnsTheValueAndRethrows) {
  SerialQueue queue("test.query");
  EXPECT_EQ(queue.query([] { return std::string("value"); }), "value");
  auto moveOnly = queue.query([] { return std::make_unique<int>(7); });
  ASSERT_TRUE(moveOnly);
  EXPECT_EQ(*moveOnly, 7);
  bool ran = false;
  queue.query([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_THROW(queue.query([]() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // The queue keeps working after a block threw.
  EXPECT_EQ(queue.query([] { return 3; }), 3);
}

TEST(SerialQueue, IsCurrentOnlyInsideItsOwnBlocksAndThreadIsNamed) {
  SerialQueue queue("com.example.test.labelQueue");
  SerialQueue other("test.other");
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_TRUE(queue.query([&] { return queue.isCurrent(); }));
  EXPECT_FALSE(other.query([&] { return queue.isCurrent(); }));
  EXPECT_EQ(queue.query([] { return currentThreadName(); }), "com.example.test.labelQueue");
  EXPECT_EQ(queue.label(), "com.example.test.labelQueue");
}

TEST(SerialQueue, DestructorDrainsQueuedBlocks) {
  std::atomic<int> ran{0};
  {
    SerialQueue queue("test.drain");
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    queue.async([opened] { opened.wait(); });
    for (int i = 0; i < 50; ++i) queue.async([&] { ran.fetch_add(1); });
    gate.set_value();
  }
  EXPECT_EQ(ran.load(), 50);
}

// An owner whose last reference is dropped on its own queue must not make the thread join
// itself, and the blocks queued after that still run.
TEST(SerialQueue, DestroyedFromItsOwnBlockDetachesAndFinishesQueuedWork) {
  struct Owner {
    SerialQueue queue{"test.selfDestroy"};
  };
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> watch = owner;
  // Shared with the blocks: the detached thread may still be inside set_value() when the
  // waiting test returns.
  auto laterRan = std::make_shared<std::promise<void>>();
  auto ranFuture = laterRan->get_future();
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  // The first block holds the last reference and drops it on the queue thread.
  owner->queue.async([keep = owner, releaseFuture]() mutable {
    releaseFuture.wait();
    keep.reset();  // ~Owner -> ~SerialQueue on its own thread
  });
  owner->queue.async([laterRan] { laterRan->set_value(); });
  owner.reset();
  release.set_value();
  // The detached thread still served the queued block (bounded: a thread that joined itself
  // or lost the block fails here instead of hanging).
  ASSERT_EQ(ranFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(watch.expired()) << "the owner was not destroyed by its own block";
}

TEST(SerialQueue, BlocksCanQueueMoreWork) {
  std::promise<int> result;  // outlives the queue's thread
  SerialQueue queue("test.nested");
  queue.async([&] { queue.async([&] { result.set_value(42); }); });
  EXPECT_EQ(result.get_future().get(), 42);
}

using SerialQueueDeathTest = ::testing::Test;

TEST_F(SerialQueueDeathTest, SyncOntoItsOwnQueueAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SerialQueue queue("test.selfSync");
        queue.sync([&] { queue.sync([] {}); });
      },
      "test.selfSync.*sync called from a block running on the same queue");
}

}  // namespace
}  // namespace kestrix
