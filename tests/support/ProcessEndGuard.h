#pragma once
// Test support: a unit test binary whose code reaches the end of the process (exitProcess(),
// the teardown watchdog) outside a death test fails loudly instead of ending with that status,
// which could be 0 and make the interrupted test look passed. Include this header from one
// source file of a test binary.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "runtime/MainExecutor.h"

namespace kestrix::testing {

// The status a test binary ends with when its code reached the end of the process.
inline constexpr int kProcessEndReachedStatus = 86;

inline void failOnProcessEnd(int status) {
  if (::testing::internal::InDeathTestChild()) return;  // the death test expects the real end
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string text = std::string("\nThe code under test ended the process with status ") +
                           std::to_string(status) + " in " +
                           (test != nullptr ? std::string(test->test_suite_name()) + "." + test->name()
                                            : std::string("no test")) +
                           "; failing the test binary.\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(kProcessEndReachedStatus);
}

inline const bool kProcessEndGuardInstalled = [] {
  setProcessEndHookForTesting(failOnProcessEnd);
  return true;
}();

}  // namespace kestrix::testing
