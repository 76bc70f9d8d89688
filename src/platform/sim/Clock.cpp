// The platform clock of the simulated machine: machine time runs at real pace or faster by a
// factor; the wall clock follows machine time and may be stepped.
#include "platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "platform/sim/Internal.h"
#include "platform/sim/SimDeviceScheduler.h"

namespace kestrix::sim::detail {
namespace {

using Steady = std::chrono::steady_clock;

double secondsOf(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Machine time is anchored: machineAnchor plus the real time since realAnchor, times factor. Every
// change of pace first re-anchors at the current machine time, so machine time goes on from where
// it was instead of jumping.
struct ClockState {
  std::mutex mutex;
  Steady::time_point realAnchor = Steady::now();
  // Machine time starts at the steady clock's own reading, not at zero.
  double machineAnchor = secondsOf(Steady::now().time_since_epoch());
  double factor = 1.0;
  double wallAtMachineZero = 0;  // wall = wallAtMachineZero + machine time + step
  double wallStep = 0;
  bool wallInitialised = false;

  double nowLocked() const { return machineAnchor + secondsOf(Steady::now() - realAnchor) * factor; }
  void initWall(std::optional<double> start) {
    const double now = nowLocked();
    const double wallNow =
        start ? *start : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Stores the offset so that wallClockNow returns wallNow at this instant; e.g. a start of 1000
    // at machine time 40 stores 960.
    wallAtMachineZero = wallNow - now;
    wallStep = 0;
    wallInitialised = true;
  }
};

ClockState& clockState() {
  // Never deleted, so the state outlives static destruction.
  static auto* c = new ClockState();
  return *c;
}

}  // namespace

void configureClock(ClockMode mode, double factor, std::optional<double> wallClockStart) {
  DeviceScheduler::instance().setPace(mode == ClockMode::unpaced      ? DevicePace::unpaced
                                      : mode == ClockMode::accelerated ? DevicePace::accelerated
                                                                       : DevicePace::realtime,
                                      factor);
  auto& c = clockState();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Re-anchors before the factor changes, so the new pace applies only from now on.
  const double now = c.nowLocked();
  c.machineAnchor = now;
  c.realAnchor = Steady::now();
  // A factor is used only in accelerated mode; a non-finite, zero or negative factor falls back to
  // real pace.
  c.factor = (mode == ClockMode::accelerated && std::isfinite(factor) && factor > 0) ? factor : 1.0;
  // A given start resets the wall clock and drops any step; without one, an initialised wall clock
  // keeps its offset.
  if (wallClockStart || !c.wallInitialised) c.initWall(wallClockStart);
}

void stepWallClock(double seconds) {
  auto& c = clockState();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Steps add up; a non-finite step is ignored.
  if (std::isfinite(seconds)) c.wallStep += seconds;
}

void resetClock() {
  DeviceScheduler::instance().setPace(DevicePace::realtime);
  DeviceScheduler::instance().setOrdered(false);
  auto& c = clockState();
  std::lock_guard<std::mutex> lock(c.mutex);
  const double now = c.nowLocked();
  c.machineAnchor = now;
  c.realAnchor = Steady::now();
  c.factor = 1.0;
  c.initWall(std::nullopt);
}

void advanceClockTo(double machineTime) {
  auto& c = clockState();
  std::lock_guard<std::mutex> lock(c.mutex);
  const double now = c.nowLocked();
  // Only moves forward: shifting the anchor by the difference makes machine time equal machineTime
  // now. Earlier or non-finite targets are ignored.
  if (std::isfinite(machineTime) && machineTime > now) c.machineAnchor += machineTime - now;
}

}  // namespace kestrix::sim::detail

namespace kestrix::platform {

using kestrix::sim::detail::clockState;

double monotonicNow() {
  auto& c = clockState();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.nowLocked();
}

double wallClockNow() {
  auto& c = clockState();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Initialised from the system clock on first read when configureClock has not done it.
  if (!c.wallInitialised) c.initWall(std::nullopt);
  return c.wallAtMachineZero + c.nowLocked() + c.wallStep;
}

std::chrono::nanoseconds realDurationFor(double machineSeconds) {
  double factor;
  {
    auto& c = clockState();
    std::lock_guard<std::mutex> lock(c.mutex);
    factor = c.factor;
  }
  // Zero, negative and NaN durations give no wait.
  if (!(machineSeconds > 0)) return std::chrono::nanoseconds(0);
  // Capped at 1e7 real seconds so the nanosecond count fits in int64; e.g. 10 machine seconds at
  // factor 4 gives 2.5 real seconds.
  const double real = std::min(machineSeconds / factor, 1.0e7);  // at most about 115 days
  return std::chrono::nanoseconds(static_cast<std::int64_t>(real * 1e9));
}

void sleepFor(double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return;
  // The deadline is in machine time, so advanceClockTo or a change of pace during the sleep
  // changes how long it really lasts.
  const double deadline = monotonicNow() + seconds;
  for (;;) {
    const double remaining = deadline - monotonicNow();
    if (!(remaining > 0)) return;
    auto slice = realDurationFor(remaining);
    // Sleep in slices so that a change of pace takes effect.
    if (slice > std::chrono::milliseconds(100)) slice = std::chrono::milliseconds(100);
    // A floor of 20 microseconds keeps the loop from spinning on tiny remainders.
    if (slice < std::chrono::microseconds(20)) slice = std::chrono::microseconds(20);
    std::this_thread::sleep_for(slice);
  }
}

}  // namespace kestrix::platform
