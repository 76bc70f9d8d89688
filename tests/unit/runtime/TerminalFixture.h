#pragma once
// A pseudo-terminal for the line writer tests: the writer gets the terminal, the test plays the
// user's side (the master), which can stop the terminal's output (as Ctrl-S does), leave it
// unread, or read it. The terminal is raw, so the bytes read are the bytes written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace kestrix::testing {

class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    EXPECT_TRUE(master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 &&
                ::ptsname_r(master_, name, sizeof name) == 0);
    terminal_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(terminal_, 0);
    termios mode{};
    EXPECT_EQ(::tcgetattr(terminal_, &mode), 0);
    ::cfmakeraw(&mode);
    EXPECT_EQ(::tcsetattr(terminal_, TCSANOW, &mode), 0);
  }
  // A reader still at work sees the end once no writer has the terminal open any more.
  ~Terminal() {
    ::close(terminal_);
    if (reader_.joinable()) reader_.join();
    ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The terminal, as a program's standard output or error.
  int fd() const { return terminal_; }
  void stopOutput() { EXPECT_EQ(::tcflow(terminal_, TCOOFF), 0); }
  void resumeOutput() { EXPECT_EQ(::tcflow(terminal_, TCOON), 0); }

  // Reads on a thread, `chunk` bytes at a time with `pause` between reads, until `bytes` bytes
  // have come; finish() returns them.
  void startReading(std::size_t bytes, std::size_t chunk = 65536,
                    std::chrono::microseconds pause = std::chrono::microseconds(0)) {
    reader_ = std::thread([this, bytes, chunk, pause] {
      std::string buffer(chunk, '\0');
      while (bytes_.size() < bytes) {
        const ssize_t n = ::read(master_, buffer.data(), std::min(chunk, bytes - bytes_.size()));
        if (n <= 0) break;
        bytes_.append(buffer.data(), static_cast<std::size_t>(n));
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    });
  }
  const std::string& finish() {
    if (reader_.joinable()) reader_.join();
    return bytes_;
  }
  // Everything the terminal holds for the master now (reads until a read would wait).
  std::string readWhatIsThere() {
    std::string bytes;
    char buffer[65536];
    const int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::fcntl(master_, F_SETFL, flags);
    return bytes;
  }

 private:
  int master_ = -1;
  int terminal_ = -1;
  std::thread reader_;
  std::string bytes_;
};

}  // namespace kestrix::testing
