#pragma once
// Captures what the protocol code writes to standard output and standard error.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "runtime/LineWriter.h"

namespace kestrix::testing {

// Redirects one standard-stream writer into a pipe for the lifetime of the object.
class CapturedStream {
 public:
  explicit CapturedStream(LineWriter& writer) : writer_(writer) {
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe() failed";
    readFd_ = fds[0];
    writeFd_ = fds[1];
    ::fcntl(readFd_, F_SETFL, O_NONBLOCK);
    previous_ = writer_.redirectForTesting(writeFd_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  ~CapturedStream() {
    writer_.redirectForTesting(previous_);
    ::close(readFd_);
    ::close(writeFd_);
  }

  // Everything written so far (small amounts only: the pipe is not drained concurrently).
  std::string text() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(readFd_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  LineWriter& writer_;
  int readFd_ = -1;
  int writeFd_ = -1;
  int previous_ = -1;
};

}  // namespace kestrix::testing
