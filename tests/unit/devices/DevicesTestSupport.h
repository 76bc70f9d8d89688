#pragma once
// Shared set-up for the device-function tests: an empty simulated machine per test, and
// capture of what a call writes on standard output and standard error.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/sim/Machine.h"
#include "runtime/LineWriter.h"

namespace kestrix::testing {

// Collects the lines a LineWriter writes while it lives.
class CapturedStream {
 public:
  explicit CapturedStream(LineWriter& writer) : writer_(writer) {
    file_ = std::tmpfile();
    previous_ = writer_.redirectForTesting(fileno(file_));
  }
  ~CapturedStream() {
    writer_.redirectForTesting(previous_);
    std::fclose(file_);
  }
  std::string text() const {
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  LineWriter& writer_;
  std::FILE* file_;
  int previous_;
};

class SimMachineTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::machine().resetEmpty(); }
  void TearDown() override { sim::machine().resetEmpty(); }
  sim::Machine& machine() { return sim::machine(); }
};

}  // namespace kestrix::testing
