// The device scheduler: streams paced by their own clocks on their own threads, overlapping or
// in strict order, skipping cycles that a callback overran, sizes that vary, short last cycles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "platform/sim/Machine.h"
#include "platform/sim/SimDeviceScheduler.h"
#include "support/Eventually.h"

namespace kestrix::sim {
namespace {

using kestrix::testing::eventually;

// The settings of one device stream for the scheduler.
DeviceStreamSpec device(const char* name, double rate, double ppm, std::vector<std::uint32_t> sizes,
                        std::optional<double> start = std::nullopt) {
  DeviceStreamSpec s;
  s.threadName = name;
  s.nominalRate = rate;
  s.clockSkewPpm = ppm;
  s.framesPerCycle = std::move(sizes);
  s.startTime = start;
  return s;
}

// Every cycle a stream delivered, in order, with the thread it came on.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<DeviceCycle> cycles;
  std::thread::id thread;
  bool sameThread = true;

  DeviceScheduler::Callback callback(std::function<void(const DeviceCycle&)> also = {}) {
    return [this, also](const DeviceCycle& c) {
      if (also) also(c);
      std::lock_guard lock(mutex);
      if (cycles.empty()) thread = std::this_thread::get_id();
      if (thread != std::this_thread::get_id()) sameThread = false;
      cycles.push_back(c);
      cv.notify_all();
    };
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(120), [&] { return cycles.size() >= n; });
  }
  std::vector<DeviceCycle> snapshot() {
    std::lock_guard lock(mutex);
    return cycles;
  }
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { machine().resetEmpty(); }
  void TearDown() override {
    machine().setTraceFile("");
    machine().resetEmpty();
  }
};

struct Pace {
  const char* name;
  ClockMode mode;
  double factor;
  bool ordered;
  double seconds;         // machine seconds to count over
  std::uint32_t frames;   // frames per cycle
};

void PrintTo(const Pace& p, std::ostream* os) { *os << p.name; }

class AudioScheduler : public ::testing::TestWithParam<Pace> {
 protected:
  void SetUp() override { machine().resetEmpty(); }
  void TearDown() override { machine().resetEmpty(); }
};

// Two microphones at the same nominal rate, one with +1000 ppm: over the same stretch of
// machine time the skewed one samples 1000 ppm more frames, whatever the pace and release
// mode. Ordered, cycles come one at a time in machine-time order.
TEST_P(AudioScheduler, SkewGivesExactlyThatManyMoreFramesOnOneMachineTime) {
  const Pace pace = GetParam();
  machine().setClock(pace.mode, pace.factor);
  machine().setOrderedDeviceCycles(pace.ordered);
  EXPECT_EQ(DeviceScheduler::instance().unpaced(), pace.mode == ClockMode::unpaced);
  EXPECT_EQ(DeviceScheduler::instance().ordered(), pace.ordered);

  std::mutex mutex;
  std::condition_variable cv;
  const double start = platform::monotonicNow() + 0.01;
  const double end = start + pace.seconds;
  std::uint64_t frames[2] = {0, 0};
  bool past[2] = {false, false};
  double lastHostTime = 0;
  bool ordered = true;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::map<int, std::thread::id> threads;

  auto makeCallback = [&](int which) {
    return [&, which](const DeviceCycle& cycle) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lock(mutex);
        if (cycle.hostTime < lastHostTime) ordered = false;
        lastHostTime = cycle.hostTime;
        threads.emplace(which, std::this_thread::get_id());
        if (cycle.hostTime > end && !past[which]) {
          // The stream's position at `end`, read off the first cycle that ends after it: its
          // own clock is linear, so skipped cycles on the way (a loaded machine) change nothing.
          frames[which] = static_cast<std::uint64_t>(
              std::llround(static_cast<double>(cycle.firstFrame) + (end - cycle.startTime) * cycle.actualRate));
          past[which] = true;
        }
      }
      inside.fetch_sub(1);
      cv.notify_all();
    };
  };
  const auto ids = DeviceScheduler::instance().addStreams(
      {{device("mic.plain", 48000.0, 0.0, {pace.frames}, start), makeCallback(0)},
       {device("mic.skewed", 48000.0, 1000.0, {pace.frames}, start), makeCallback(1)}});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return past[0] && past[1]; }));
  }
  DeviceScheduler::instance().removeStream(ids[0]);
  DeviceScheduler::instance().removeStream(ids[1]);

  const double expectedExtra = pace.seconds * 48000.0 * 1000e-6;
  const double extra = static_cast<double>(frames[1]) - static_cast<double>(frames[0]);
  // Paced and overlapping, a loaded machine may make a stream skip cycles right at the end.
  const double tolerance = pace.frames * (pace.mode == ClockMode::unpaced || pace.ordered ? 1.0 : 3.0);
  EXPECT_NEAR(extra, expectedExtra, tolerance);
  EXPECT_NEAR(static_cast<double>(frames[0]), pace.seconds * 48000.0, tolerance);
  if (pace.ordered) {
    EXPECT_TRUE(ordered);
    EXPECT_FALSE(overlapped.load());
  }
  ASSERT_EQ(threads.size(), 2U);
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(
    Paces, AudioScheduler,
    ::testing::Values(Pace{"realtime", ClockMode::realtime, 1.0, false, 1.0, 96},
                      Pace{"accelerated", ClockMode::accelerated, 20.0, false, 20.0, 480},
                      Pace{"unpaced", ClockMode::unpaced, 1.0, false, 100.0, 256},
                      Pace{"realtimeOrdered", ClockMode::realtime, 1.0, true, 1.0, 96},
                      Pace{"acceleratedOrdered", ClockMode::accelerated, 20.0, true, 20.0, 480},
                      Pace{"unpacedOrdered", ClockMode::unpaced, 1.0, true, 100.0, 256}),
    [](const auto& param) { return std::string(param.param.name); });

// Overlapping: a long cycle of one device does not hold back another device, whose callbacks
// run while the first is still inside its own. Ordered: the second waits for the first.
TEST_F(SchedulerTest, CallbacksOfTwoDevicesOverlapUnlessOrdered) {
  for (const bool ordered : {false, true}) {
    machine().setClock(ClockMode::unpaced);
    machine().setOrderedDeviceCycles(ordered);
    std::mutex mutex;
    std::condition_variable cv;
    bool slowInside = false;
    int fastWhileSlowInside = 0;
    int slowCycles = 0;
    auto slow = [&](const DeviceCycle&) {
      std::unique_lock lock(mutex);
      slowInside = true;
      // Overlapping, the fast device's cycles come meanwhile; ordered, none can.
      if (!ordered) cv.wait_for(lock, std::chrono::seconds(120), [&] { return fastWhileSlowInside > 0; });
      slowInside = false;
      ++slowCycles;
      cv.notify_all();
    };
    auto fast = [&](const DeviceCycle&) {
      std::lock_guard lock(mutex);
      if (slowInside) ++fastWhileSlowInside;
      cv.notify_all();
    };
    const auto ids = DeviceScheduler::instance().addStreams(
        {{device("mic.slow", 48000.0, 0.0, {4800}), slow}, {device("io.fast", 48000.0, 0.0, {480}), fast}});
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return slowCycles >= 3; }));
    }
    for (auto id : ids) DeviceScheduler::instance().removeStream(id);
    if (ordered) {
      EXPECT_EQ(fastWhileSlowInside, 0);
    } else {
      EXPECT_GT(fastWhileSlowInside, 0);
    }
  }
}

// Ordered, a stream removed while its callback runs still holds every other stream until that
// callback has returned: the removal takes it off the list of streams at once, but not out of
// the one-at-a-time order.
TEST_F(SchedulerTest, OrderedAStreamRemovedInItsCallbackHoldsTheOthersUntilItReturns) {
  machine().setClock(ClockMode::realtime);
  machine().setOrderedDeviceCycles(true);
  std::mutex mutex;
  std::condition_variable cv;
  bool holding = false;  // the first stream is inside its callback, held there
  bool release = false;
  int othersWhileHeld = 0;
  auto held = [&](const DeviceCycle&) {
    std::unique_lock lock(mutex);
    if (holding || release) return;
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    holding = false;
  };
  auto other = [&](const DeviceCycle&) {
    std::lock_guard lock(mutex);
    if (holding) ++othersWhileHeld;
  };
  const auto ids = DeviceScheduler::instance().addStreams(
      {{device("mic.held", 48000.0, 0.0, {480}), held}, {device("io.other", 48000.0, 0.0, {480}), other}});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return holding; }));
  }
  std::thread remover([&] { DeviceScheduler::instance().removeStream(ids[0]); });
  ASSERT_TRUE(eventually([] { return DeviceScheduler::instance().streamCount() == 1; }));
  // Ten of the other stream's 10 ms cycles fall due meanwhile; none may start.
  const double removedAt = platform::monotonicNow();
  ASSERT_TRUE(eventually([&] { return platform::monotonicNow() > removedAt + 0.1; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(othersWhileHeld, 0);
    release = true;
  }
  cv.notify_all();
  remover.join();
  DeviceScheduler::instance().removeStream(ids[1]);
}

struct Overrun {
  const char* name;
  ClockMode mode;
  bool skips;
};

void PrintTo(const Overrun& o, std::ostream* os) { *os << o.name; }

class AudioSchedulerOverrun : public ::testing::TestWithParam<Overrun> {
 protected:
  void SetUp() override {
    machine().resetEmpty();
    trace = "/tmp/kestrix-overrun-" + std::to_string(::getpid()) + ".jsonl";
    std::remove(trace.c_str());
    machine().setTraceFile(trace);
  }
  void TearDown() override {
    machine().setTraceFile("");
    std::remove(trace.c_str());
    machine().resetEmpty();
  }
  std::string trace;
};

// A callback that takes two and a half cycles makes a paced device skip the two cycles it
// swallowed whole: the next cycle starts that much later in the stream, and the skip is in
// the trace. Unpaced, time waits for the callback and nothing is skipped.
TEST_P(AudioSchedulerOverrun, ACallbackThatOverrunsItsCycleMakesThePacedDeviceSkip) {
  const Overrun o = GetParam();
  machine().setClock(o.mode, 1.0);
  constexpr std::uint32_t kFrames = 480;  // 10 ms
  Recorder recorder;
  // The second callback delivered overruns, whatever its cycle's index: on a loaded machine a
  // slow first callback may already have made the device skip cycles.
  std::atomic<int> delivered{0};
  const auto id = DeviceScheduler::instance().addStream(
      device("mic.overrun", 48000.0, 0.0, {kFrames}), recorder.callback([&delivered](const DeviceCycle&) {
        DeviceScheduler::markDelivery();
        if (++delivered == 2) platform::sleepFor(2.5 * kFrames / 48000.0);  // waits on the machine's clock
      }));
  ASSERT_TRUE(recorder.waitFor(4));
  DeviceScheduler::instance().removeStream(id);
  const auto cycles = recorder.snapshot();
  const std::uint64_t skipped = cycles[2].index - cycles[1].index - 1;
  if (o.skips) {
    EXPECT_GE(skipped, 2U);
  } else {
    EXPECT_EQ(skipped, 0U);
  }
  for (const auto& c : cycles) EXPECT_EQ(c.firstFrame, c.index * kFrames);
  // Every skip is traced (a loaded machine may add skips of its own to the one made here).
  std::uint64_t allSkipped = cycles.front().index;
  for (std::size_t i = 1; i < cycles.size(); ++i) allSkipped += cycles[i].index - cycles[i - 1].index - 1;

  std::uint64_t tracedCycles = 0;
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);
    if (j.value("event", "") != "deviceCyclesSkipped") continue;
    EXPECT_EQ(j.value("stream", ""), "mic.overrun");
    EXPECT_EQ(j.value("frames", 0U), j.value("cycles", 0U) * kFrames);
    tracedCycles += j.value("cycles", 0U);
  }
  EXPECT_GE(tracedCycles, allSkipped);  // a skip after the last cycle recorded is traced too
}

INSTANTIATE_TEST_SUITE_P(Paces, AudioSchedulerOverrun,
                         ::testing::Values(Overrun{"realtime", ClockMode::realtime, true},
                                           Overrun{"unpaced", ClockMode::unpaced, false}),
                         [](const auto& param) { return std::string(param.param.name); });

// Sizes given as a pattern come in turn, frame positions run on without a gap, and a change of
// rate continues from the instant the last cycle ended.
TEST_F(SchedulerTest, SizePatternsAndRateChangesKeepTheStreamContinuous) {
  machine().setClock(ClockMode::unpaced);
  Recorder recorder;
  const std::vector<std::uint32_t> sizes{480, 512, 544};
  const auto id = DeviceScheduler::instance().addStream(device("io.pattern", 48000.0, 0.0, sizes), recorder.callback());
  ASSERT_TRUE(recorder.waitFor(7));
  DeviceScheduler::instance().setStreamRate(id, 44100.0);
  const std::size_t before = recorder.snapshot().size();
  ASSERT_TRUE(recorder.waitFor(before + 4));
  DeviceScheduler::instance().removeStream(id);

  const auto cycles = recorder.snapshot();
  EXPECT_TRUE(recorder.sameThread);
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    EXPECT_EQ(cycles[i].frames, sizes[i % sizes.size()]) << i;
    EXPECT_FALSE(cycles[i].last);
    if (i == 0) continue;
    EXPECT_EQ(cycles[i].firstFrame, cycles[i - 1].firstFrame + cycles[i - 1].frames) << i;
    EXPECT_NEAR(cycles[i].startTime, cycles[i - 1].hostTime, 1e-9) << i;
  }
  EXPECT_EQ(cycles.front().sampleRate, 48000.0);
  EXPECT_EQ(cycles.back().sampleRate, 44100.0);
  EXPECT_NEAR(cycles.back().hostTime - cycles.back().startTime, cycles.back().frames / 44100.0, 1e-9);
}

// A device that delivers its last cycle short: removed early in a two-second cycle, it hands
// over the frames sampled so far, then nothing more.
TEST_F(SchedulerTest, AStoppedStreamDeliversItsLastCycleShort) {
  machine().setClock(ClockMode::realtime);
  Recorder recorder;
  auto s = device("mic.short", 48000.0, 0.0, {96000});
  s.shortLastCycle = true;
  const auto id = DeviceScheduler::instance().addStream(s, recorder.callback());
  ASSERT_TRUE(recorder.waitFor(1));
  platform::sleepFor(0.2);
  DeviceScheduler::instance().removeStream(id);
  const auto cycles = recorder.snapshot();
  ASSERT_EQ(cycles.size(), 2U);
  EXPECT_FALSE(cycles[0].last);
  EXPECT_TRUE(cycles[1].last);
  EXPECT_EQ(cycles[1].firstFrame, 96000U);
  EXPECT_GE(cycles[1].frames, 9600U);
  EXPECT_LT(cycles[1].frames, 96000U);
}

TEST_F(SchedulerTest, NoCallbackRunsOrStartsAfterRemoval) {
  machine().setClock(ClockMode::unpaced);
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  auto id = DeviceScheduler::instance().addStream(device("mic.slow", 48000.0, 0.0, {512}), [&](const DeviceCycle&) {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    calls.fetch_add(1);
    inside = false;
  });
  ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
  DeviceScheduler::instance().removeStream(id);
  EXPECT_FALSE(inside.load());
  const int after = calls.load();
  EXPECT_EQ(DeviceScheduler::instance().streamCount(), 0U);
  EXPECT_EQ(calls.load(), after);
}

TEST_F(SchedulerTest, AStreamCanRemoveItselfFromItsCallback) {
  machine().setClock(ClockMode::unpaced);
  std::atomic<int> calls{0};
  std::atomic<DeviceScheduler::StreamId> self{0};
  std::atomic<bool> registered{false};
  auto id = DeviceScheduler::instance().addStream(device("mic.self", 48000.0, 0.0, {512}), [&](const DeviceCycle&) {
    while (!registered.load()) std::this_thread::yield();
    if (calls.fetch_add(1) == 4) DeviceScheduler::instance().removeStream(self.load());
  });
  self = id;
  registered = true;
  ASSERT_TRUE(eventually([] { return DeviceScheduler::instance().streamCount() == 0; }));
  EXPECT_EQ(calls.load(), 5);
}

}  // namespace
}  // namespace kestrix::sim
