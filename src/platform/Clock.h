#pragma once
// The platform clock. Every wait, sleep, poll and timer in the system goes through it, so the
// simulated machine can run in real time or faster (accelerated by a factor).

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrix::platform {

// Machine time in seconds (monotonic, never steps back).
double monotonicNow();
// Wall-clock time in seconds since 1970 (may step when the machine says so).
double wallClockNow();
// Sleeps for `seconds` of machine time (nothing for 0, negative or non-finite values).
void sleepFor(double seconds);

// The real (host) duration that `machineSeconds` of machine time takes now.
std::chrono::nanoseconds realDurationFor(double machineSeconds);

// Waits on `cv` (with `lock` held) until `predicate` is true or the machine-time `deadline`
// (a monotonicNow() value) has passed. Returns the predicate's last value.
template <class Predicate>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double deadline,
               Predicate predicate) {
  while (!predicate()) {
    const double remaining = deadline - monotonicNow();
    if (!(remaining > 0)) return predicate();
    // Wait in slices so a change of pace (or a step of machine time) is noticed.
    auto slice = realDurationFor(remaining);
    if (slice > std::chrono::milliseconds(50)) slice = std::chrono::milliseconds(50);
    if (slice < std::chrono::microseconds(50)) slice = std::chrono::microseconds(50);
    cv.wait_for(lock, slice);
  }
  return true;
}

// Waits on `cv` for at most `seconds` of machine time; see waitUntil.
template <class Predicate>
bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double seconds,
             Predicate predicate) {
  return waitUntil(cv, lock, monotonicNow() + seconds, std::move(predicate));
}

}  // namespace kestrix::platform
