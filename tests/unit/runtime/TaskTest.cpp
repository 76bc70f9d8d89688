/*
 * Tests spawnTask and TaskHandle. A task's result or exception can be read by await any number of
 * times, and also through a copy of the handle. Tasks run on a thread other than the caller's, and
 * dozens of tasks can block on one another without deadlock. A callable that owns a move-only
 * value is accepted.
 */
#include "runtime/Task.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrix {
namespace {

TEST(Task, AwaitReturnsTheValueAnyNumberOfTimes) {
  TaskHandle<std::string> handle = spawnTask([] { return std::string("result"); });
  ASSERT_TRUE(handle.valid());
  EXPECT_EQ(handle.await(), "result");
  EXPECT_EQ(handle.await(), "result");
  EXPECT_TRUE(handle.isDone());
  // The copy is made after the task has finished and still yields the same stored value.
  const TaskHandle<std::string> copy = handle;
  EXPECT_EQ(copy.await(), "result");
}

TEST(Task, ExceptionIsCapturedAndRethrownOnEveryAwait) {
  auto handle = spawnTask([]() -> int { throw std::runtime_error("task failed"); });
  for (int i = 0; i < 2; ++i) {
    try {
      handle.await();
      // Reached only if await returns normally; the second pass checks that the stored exception
      // is thrown again rather than consumed.
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task failed");
    }
  }
}

TEST(Task, VoidTaskRunsOnAnotherThreadAndCanBlock) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::thread::id ranOn;
  auto handle = spawnTask([&ranOn, released] {
    released.wait();
    ranOn = std::this_thread::get_id();
  });
  // Cannot race: the task is parked on released until set_value below, so it cannot have finished
  // yet.
  EXPECT_FALSE(handle.isDone());  // it is still waiting for the release
  release.set_value();
  handle.await();
  EXPECT_TRUE(handle.isDone());
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(Task, ManyTasksBlockingOnEachOtherAllFinish) {
  // Every task waits for the last one to start: with a bounded pool this would deadlock.
  constexpr int kTasks = 64;
  std::promise<void> lastStarted;
  auto started = lastStarted.get_future().share();
  std::vector<TaskHandle<int>> handles;
  for (int i = 0; i < kTasks - 1; ++i) {
    // started is a shared_future captured by value, so each of the 63 waiting tasks holds its own
    // copy of one shared state.
    handles.push_back(spawnTask([started, i] {
      started.wait();
      return i;
    }));
  }
  auto last = spawnTask([&lastStarted] {
    lastStarted.set_value();
    return kTasks - 1;
  });
  for (int i = 0; i < kTasks - 1; ++i) EXPECT_EQ(handles[static_cast<size_t>(i)].await(), i);
  EXPECT_EQ(last.await(), kTasks - 1);
}

TEST(Task, MoveOnlyCapturesAreAccepted) {
  auto value = std::make_unique<int>(11);
  // The lambda owns a unique_ptr and so cannot be copied; spawnTask must move it into the task.
  auto handle = spawnTask([v = std::move(value)] { return *v; });
  EXPECT_EQ(handle.await(), 11);
}

}  // namespace
}  // namespace kestrix
