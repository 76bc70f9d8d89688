#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/sim/Machine.h"
#include "platform/sim/SimDeviceScheduler.h"

namespace kestrix::sim {
namespace {

struct Pace {
  const char* name;
  ClockMode mode;
  double factor;
  double seconds;         // machine seconds to count over
  std::uint32_t frames;   // frames per cycle
};

class AudioScheduler : public ::testing::TestWithParam<Pace> {
 protected:
  void SetUp() override { machine().resetEmpty(); }
  void TearDown() override { machine().resetEmpty(); }
};

// Two microphones at the same nominal rate, one with +1000 ppm: over the same stretch of
// machine time the skewed one delivers 1000 ppm more frames, whatever the pace.
TEST_P(AudioScheduler, SkewGivesExactlyThatManyMoreFrames) {
  const Pace pace = GetParam();
  machine().setClock(pace.mode, pace.factor);
  EXPECT_EQ(DeviceScheduler::instance().unpaced(), pace.mode == ClockMode::unpaced);

  std::mutex mutex;
  std::condition_variable cv;
  const double start = platform::monotonicNow() + 0.01;
  const double end = start + pace.seconds;
  std::uint64_t frames[2] = {0, 0};
  bool past[2] = {false, false};
  double lastHostTime = 0;
  bool ordered = true;
  std::atomic<int> inside{0};
  bool overlapped = false;
  std::map<int, std::thread::id> threads;
  bool sameThread = true;

  auto makeCallback = [&](int which) {
    return [&, which](const DeviceCycle& cycle) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lock(mutex);
        if (cycle.hostTime < lastHostTime) ordered = false;
        lastHostTime = cycle.hostTime;
        auto [it, added] = threads.emplace(which, std::this_thread::get_id());
        if (!added && it->second != std::this_thread::get_id()) sameThread = false;
        if (cycle.hostTime <= end) {
          frames[which] += cycle.frames;
        } else {
          past[which] = true;
        }
      }
      inside.fetch_sub(1);
      cv.notify_all();
    };
  };
  DeviceStreamSpec plain{"mic.plain", 48000.0, 0.0, pace.frames, start};
  DeviceStreamSpec skewed{"mic.skewed", 48000.0, 1000.0, pace.frames, start};
  const auto ids = DeviceScheduler::instance().addStreams({{plain, makeCallback(0)}, {skewed, makeCallback(1)}});
  const auto a = ids[0];
  const auto b = ids[1];
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return past[0] && past[1]; }));
  }
  DeviceScheduler::instance().removeStream(a);
  DeviceScheduler::instance().removeStream(b);

  const double expectedExtra = pace.seconds * 48000.0 * 1000e-6;
  const double extra = static_cast<double>(frames[1]) - static_cast<double>(frames[0]);
  EXPECT_NEAR(extra, expectedExtra, pace.frames) << pace.name;
  EXPECT_NEAR(static_cast<double>(frames[0]), pace.seconds * 48000.0, pace.frames) << pace.name;
  EXPECT_TRUE(ordered);
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(sameThread);
  ASSERT_EQ(threads.size(), 2U);
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(Paces, AudioScheduler,
                         ::testing::Values(Pace{"realtime", ClockMode::realtime, 1.0, 1.0, 8},
                                           Pace{"accelerated", ClockMode::accelerated, 20.0, 20.0, 64},
                                           Pace{"unpaced", ClockMode::unpaced, 1.0, 100.0, 256}),
                         [](const auto& paceInfo) { return std::string(paceInfo.param.name); });

TEST(AudioSchedulerRemoval, NoCallbackRunsOrStartsAfterRemoval) {
  machine().resetEmpty();
  machine().setClock(ClockMode::unpaced);
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  auto id = DeviceScheduler::instance().addStream({"mic.slow", 48000.0, 0.0, 512, std::nullopt}, [&](const DeviceCycle&) {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    calls.fetch_add(1);
    inside = false;
  });
  while (calls.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  DeviceScheduler::instance().removeStream(id);
  EXPECT_FALSE(inside.load());
  const int after = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls.load(), after);
  machine().resetEmpty();
}

TEST(AudioSchedulerRemoval, AStreamCanRemoveItselfFromItsCallback) {
  machine().resetEmpty();
  machine().setClock(ClockMode::unpaced);
  std::atomic<int> calls{0};
  std::atomic<DeviceScheduler::StreamId> self{0};
  std::atomic<bool> registered{false};
  auto id = DeviceScheduler::instance().addStream({"mic.self", 48000.0, 0.0, 512, std::nullopt}, [&](const DeviceCycle&) {
    while (!registered.load()) std::this_thread::yield();
    if (calls.fetch_add(1) == 4) DeviceScheduler::instance().removeStream(self.load());
  });
  self = id;
  registered = true;
  while (DeviceScheduler::instance().streamCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 5);
  machine().resetEmpty();
}

}  // namespace
}  // namespace kestrix::sim
