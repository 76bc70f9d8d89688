#include "runtime/MainExecutor.h"
#include "runtime/StopRequest.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrix {
namespace {

// Serves the main executor on a thread of its own for the length of a test; the test body
// then plays the part of a worker thread.
class MainExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::thread([] { serveMainExecutorForTesting(); });
    // A posted block runs only once the serving thread has become the main thread.
    auto serving = std::make_shared<std::promise<void>>();
    auto served = serving->get_future();
    postToMain([serving] { serving->set_value(); });
    served.wait();
  }
  void TearDown() override {
    stopMainExecutorForTesting();
    server_.join();
  }

 private:
  std::thread server_;
};

TEST_F(MainExecutorTest, RunOnMainRunsOnTheServingThreadAndReturnsTheValue) {
  EXPECT_FALSE(isMainThread());
  const std::thread::id caller = std::this_thread::get_id();
  const std::thread::id ranOn = runOnMain([] { return std::this_thread::get_id(); });
  EXPECT_NE(ranOn, caller);
  EXPECT_EQ(runOnMain([] { return std::string("on main"); }), "on main");
  bool ran = false;
  runOnMain([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(MainExecutorTest, RunOnMainRethrowsTheBlocksException) {
  EXPECT_THROW(runOnMain([]() -> int { throw std::runtime_error("on main"); }),
               std::runtime_error);
  EXPECT_EQ(runOnMain([] { return 5; }), 5);  // the executor keeps serving
}

TEST_F(MainExecutorTest, RunOnMainFromTheMainThreadRunsDirectly) {
  // A nested runOnMain would deadlock if it queued itself behind the running block.
  EXPECT_EQ(runOnMain([] { return runOnMain([] { return 9; }); }), 9);
}

TEST_F(MainExecutorTest, PostedBlocksRunInOrderFromManyThreads) {
  std::vector<int> seen;  // touched only on the main thread
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&seen, t] {
      for (int i = 0; i < 200; ++i) postToMain([&seen, v = t * 1000 + i] { seen.push_back(v); });
    });
  }
  for (auto& p : posters) p.join();
  // runOnMain queues behind everything already posted.
  const std::vector<int> result = runOnMain([&] { return seen; });
  ASSERT_EQ(result.size(), 800U);
  std::vector<int> last(4, -1);
  for (int v : result) {
    EXPECT_LT(last[static_cast<size_t>(v / 1000)], v % 1000);
    last[static_cast<size_t>(v / 1000)] = v % 1000;
  }
}

TEST(MainExecutorStop, BlocksPostedBeforeTheStopRunBeforeServingReturns) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) postToMain([&] { ran.fetch_add(1); });
  stopMainExecutorForTesting();
  std::thread([] { serveMainExecutorForTesting(); }).join();
  EXPECT_EQ(ran.load(), 10);
}

using ExitProcessDeathTest = ::testing::Test;

TEST_F(ExitProcessDeathTest, EndsWithTheFirstStatusWhenCalledConcurrently) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> go{false};
        std::vector<std::thread> callers;
        for (int status = 3; status < 7; ++status) {
          callers.emplace_back([&go, status] {
            while (!go.load()) {
            }
            exitProcess(status);
          });
        }
        go = true;
        for (auto& c : callers) c.join();
      },
      [](int status) {
        return WIFEXITED(status) && WEXITSTATUS(status) >= 3 && WEXITSTATUS(status) < 7;
      },
      "");
  EXPECT_EXIT(exitProcess(0), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exitProcess(64), ::testing::ExitedWithCode(64), "");
}

// The end of the process by a stop signal, and the watchdog of the teardown. Each case runs in
// a process of its own: a stop signal, once received, stays recorded for the process.
using ProcessEndDeathTest = ::testing::Test;

TEST_F(ProcessEndDeathTest, ExitProcessEndsByTheStopSignalReceived) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StopRequest request;
        installStopSignalHandlers(request);
        ::raise(SIGHUP);
        if (!request.raised() || receivedStopSignal() != SIGHUP) std::_Exit(90);
        exitProcess(0);
      },
      ::testing::KilledBySignal(SIGHUP), "");
}

TEST_F(ProcessEndDeathTest, ASecondStopSignalEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StopRequest request;
        installStopSignalHandlers(request);
        ::raise(SIGTERM);  // recorded: the command would now tear down
        ::raise(SIGINT);   // the host insists
        std::_Exit(91);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(ProcessEndDeathTest, TheWatchdogEndsATeardownThatHangs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        beginProcessTeardown(7, std::chrono::milliseconds(10), std::chrono::milliseconds(100));
        for (;;) ::pause();  // a teardown step that never returns
      },
      ::testing::ExitedWithCode(7), "teardown did not finish in time");
  EXPECT_EXIT(
      {
        StopRequest request;
        installStopSignalHandlers(request);
        ::raise(SIGTERM);
        beginProcessTeardown(0, std::chrono::milliseconds(10), std::chrono::milliseconds(100));
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace kestrix
