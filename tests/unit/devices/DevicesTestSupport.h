#pragma once
// Shared set-up for the device-function tests: an empty simulated machine per test, and
// capture of what a call writes on standard output and standard error.

#include <gtest/gtest.h>

#include "platform/sim/Machine.h"
#include "support/CapturedStream.h"

namespace kestrix::testing {

class SimMachineTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::machine().resetEmpty(); }
  void TearDown() override { sim::machine().resetEmpty(); }
  sim::Machine& machine() { return sim::machine(); }
};

}  // namespace kestrix::testing
