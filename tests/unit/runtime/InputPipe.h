#pragma once
// Test support: a pipe whose write end the test feeds and whose read end the code under test
// reads as its input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>

namespace kestrix::testing {

class InputPipe {
 public:
  InputPipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~InputPipe() {
    closeWriteEnd();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;

  int readEnd() const { return fds_[0]; }
  void write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fds_[1], bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  void closeWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Waits until the reader has taken every byte written so far.
  void waitUntilDrained() const {
    int pending = 1;
    while (::ioctl(fds_[0], FIONREAD, &pending) == 0 && pending > 0) std::this_thread::yield();
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace kestrix::testing
