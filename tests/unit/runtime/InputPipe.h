#pragma once
// Test support: a pipe whose write end the test feeds and whose read end the code under test
// reads as its input; or, in its place, a connected pair of stream sockets (as hosts built on
// libuv give their child), whose write end is closed by shutting down its writing side only.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>

namespace kestrix::testing {

class InputPipe {
 public:
  enum class Kind { pipe, socket };

  explicit InputPipe(Kind kind = Kind::pipe) : kind_(kind) {
    if (kind == Kind::pipe) {
      EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    } else {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    }
  }
  ~InputPipe() {
    closeWriteEnd();
    if (fds_[1] >= 0) ::close(fds_[1]);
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
  // A socket's write end stays open with its writing side shut down: the reader then sees
  // no hang-up, only the end of what it reads.
  void closeWriteEnd() {
    if (fds_[1] < 0 || writeEndClosed_) return;
    writeEndClosed_ = true;
    if (kind_ == Kind::socket) {
      ::shutdown(fds_[1], SHUT_WR);
      return;
    }
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Waits until the reader has taken every byte written so far.
  void waitUntilDrained() const {
    int pending = 1;
    while (::ioctl(fds_[0], FIONREAD, &pending) == 0 && pending > 0) std::this_thread::yield();
  }

 private:
  const Kind kind_;
  int fds_[2] = {-1, -1};
  bool writeEndClosed_ = false;
};

}  // namespace kestrix::testing
