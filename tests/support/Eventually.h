#pragma once
// Test support: waits, bounded, until a condition holds (for effects that arrive on other
// threads). The limit only matters when the test is about to fail.

#include <chrono>
#include <thread>

namespace kestrix::testing {

// Generous bound for waits that only keep a broken test from hanging; never a timing check.
inline constexpr std::chrono::seconds kHangGuard{30};

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kestrix::testing
