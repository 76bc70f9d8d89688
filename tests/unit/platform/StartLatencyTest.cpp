// A device stream whose audio reaches its consumer late at the start: its first cycle is
// released that much machine time after it is due, still stamped with the time its frames were
// sampled, and the cycles that fell due meanwhile follow at once; another device's cycles do not
// wait for it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/sim/Machine.h"
#include "platform/sim/SimDeviceScheduler.h"

namespace kestrix::sim {
namespace {

constexpr double kCycleSeconds = 0.01;  // 480 frames at 48 kHz
constexpr double kLatency = 0.5;

struct Delivered {
  double hostTime;
  double releasedAt;  // machine time when the callback ran
};

struct Recorder {
  std::mutex& mutex;
  std::condition_variable& cv;
  std::vector<Delivered> cycles;
  DeviceScheduler::Callback callback() {
    return [this](const DeviceCycle& c) {
      std::lock_guard lock(mutex);
      cycles.push_back({c.hostTime, platform::monotonicNow()});
      cv.notify_all();
    };
  }
};

DeviceStreamSpec stream(const char* name, double start, double latency) {
  DeviceStreamSpec s;
  s.threadName = name;
  s.nominalRate = 48000.0;
  s.framesPerCycle = {480};
  s.startTime = start;
  s.firstCycleDelay = latency;
  return s;
}

class StartLatency : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { machine().resetEmpty(); }
  void TearDown() override { machine().resetEmpty(); }
};

TEST_P(StartLatency, TheFirstCycleComesLateWithItsOwnTimeAndTheCyclesDueMeanwhileRightAfterIt) {
  machine().setClock(ClockMode::unpaced);
  machine().setOrderedDeviceCycles(GetParam());
  std::mutex mutex;
  std::condition_variable cv;
  Recorder prompt{mutex, cv, {}};
  Recorder late{mutex, cv, {}};
  const double start = platform::monotonicNow() + 0.01;
  const auto ids = DeviceScheduler::instance().addStreams(
      {{stream("io.prompt", start, 0), prompt.callback()}, {stream("io.late", start, kLatency), late.callback()}});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return late.cycles.size() >= 80; }));
  }
  for (const auto id : ids) DeviceScheduler::instance().removeStream(id);

  std::lock_guard lock(mutex);
  const double firstDue = start + kCycleSeconds;
  // Every cycle keeps the time its frames were sampled.
  for (std::size_t i = 0; i < late.cycles.size(); ++i) {
    EXPECT_NEAR(late.cycles[i].hostTime, firstDue + static_cast<double>(i) * kCycleSeconds, 1e-9) << "cycle " << i;
  }
  const double release = late.cycles[0].releasedAt;
  EXPECT_GE(release, firstDue + kLatency - 1e-9);
  EXPECT_LT(release, firstDue + kLatency + kCycleSeconds);
  // The cycles due by then come right after the first, before machine time moves on a cycle.
  for (std::size_t i = 1; i < late.cycles.size() && late.cycles[i].hostTime < release - kCycleSeconds / 2; ++i) {
    EXPECT_LT(late.cycles[i].releasedAt, release + kCycleSeconds) << "cycle " << i;
  }
  // The other device went on meanwhile.
  ASSERT_GE(prompt.cycles.size(), 50U);
  for (std::size_t i = 0; i < 49; ++i) EXPECT_LT(prompt.cycles[i].releasedAt, release) << "cycle " << i;
}

INSTANTIATE_TEST_SUITE_P(Release, StartLatency, ::testing::Values(false, true),
                         [](const auto& row) { return std::string(row.param ? "Ordered" : "Overlapping"); });

}  // namespace
}  // namespace kestrix::sim
