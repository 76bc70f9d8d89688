/*
 * Tests WorkerThreads using a Jobs helper whose jobs block on one condition variable until
 * release() is called, recording how many have started and the most running at once. One test
 * checks that submit waits while both workers are busy and that no more than two jobs ever run
 * together. The other checks that a throwing job leaves its single worker able to run the jobs
 * after it.
 */
#include "runtime/WorkerThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kestrix {
namespace {

// Jobs block until the test lets them go; counts how many run at once.
class Jobs {
 public:
  std::function<void()> job() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      ++running_;
      ++started_;
      // peak_ is the highest number of jobs running together, compared with the worker count.
      peak_ = std::max(peak_, running_);
      // Wakes waitForStarted; notify_all is needed because jobs waiting for release share this
      // variable.
      changed_.notify_all();
      // released_ is never reset, so after release every job, including later ones, passes
      // straight through.
      changed_.wait(lock, [&] { return released_; });
      --running_;
    };
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  bool waitForStarted(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Bounded at 30 seconds, so a stuck pool fails the ASSERT instead of hanging the test.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  int peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  int started_ = 0;
  int peak_ = 0;
  bool released_ = false;
};

TEST(WorkerThreads, SubmitWaitsWhileEveryWorkerIsBusy) {
  Jobs jobs;
  std::atomic<int> submitted{0};
  {
    WorkerThreads workers("test", 2);
    std::thread submitter([&] {
      for (int i = 0; i < 5; ++i) {
        workers.submit(jobs.job());
        submitted.fetch_add(1);
      }
    });
    ASSERT_TRUE(jobs.waitForStarted(2));
    // Both workers are busy: the third submit waits for one of them.
    EXPECT_LE(submitted.load(), 2);
    jobs.release();
    submitter.join();
  }  // the destructor waits for the jobs in hand
  EXPECT_EQ(jobs.started(), 5);
  EXPECT_EQ(jobs.peak(), 2);
}

TEST(WorkerThreads, AFailingJobLeavesItsWorkerAvailable) {
  std::atomic<int> ran{0};
  {
    WorkerThreads workers("test", 1);
    workers.submit([] { throw std::runtime_error("job failed"); });
    for (int i = 0; i < 3; ++i) workers.submit([&] { ran.fetch_add(1); });
  }
  // The destructor has run all three counting jobs queued behind the throwing one before ran is
  // read.
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace kestrix
