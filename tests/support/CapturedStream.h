#pragma once
// Test support: sends one standard-stream writer into an anonymous file while the object
// lives, so a test can read back exactly what was written (a file never fills up, so a chatty
// test cannot block on its own output).

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/LineWriter.h"

namespace kestrix::testing {

class CapturedStream {
 public:
  explicit CapturedStream(LineWriter& writer) : writer_(writer) {
    fd_ = ::memfd_create("captured-stream", 0);
    if (fd_ < 0) ADD_FAILURE() << "memfd_create failed";
    previous_ = writer_.redirectForTesting(fd_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  ~CapturedStream() {
    writer_.redirectForTesting(previous_);
    ::close(fd_);
  }

  // Everything written so far (lines handed to a queued writer are waited for).
  std::string text() const {
    writer_.waitUntilWritten();
    std::string text;
    char buffer[65536];
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return text;
  }

  // Every line written so far, without its line feed; a last unterminated piece is kept with
  // the marker "<no line feed>" so that a torn line shows up as such.
  std::vector<std::string> lines() const {
    const std::string all = text();
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
      const std::size_t end = all.find('\n', start);
      if (end == std::string::npos) {
        out.push_back(all.substr(start) + "<no line feed>");
        break;
      }
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

 private:
  LineWriter& writer_;
  int fd_ = -1;
  int previous_ = -1;
};

}  // namespace kestrix::testing
