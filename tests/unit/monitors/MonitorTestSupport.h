/*
 * Points a LineWriter at an anonymous memory file while a CapturedStream lives, then hands the
 * writer back the descriptor it had before. Tests read everything written so far, either as raw
 * text or as lines.
 */
#pragma once
// Capture of a standard-stream writer for the monitor tests.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/LineWriter.h"

namespace kestrix::testing {

// Redirects one writer into an anonymous file while the object lives.
class CapturedStream {
 public:
  // previous_ keeps the descriptor returned by redirectForTesting, so the destructor can restore
  // it.
  explicit CapturedStream(LineWriter& writer) : writer_(writer) {
    fd_ = ::memfd_create("monitor-capture", 0);
    if (fd_ < 0) ADD_FAILURE() << "memfd_create failed";
    previous_ = writer_.redirectForTesting(fd_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  ~CapturedStream() {
    writer_.redirectForTesting(previous_);
    ::close(fd_);
  }

  std::string text() const {
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
      // pread reads from an explicit offset, so reading back never moves the file position the
      // writer appends at. The loop stops at end of file (0) or on an error (-1).
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return text;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string all = text();
    size_t start = 0;
    while (start < all.size()) {
      const size_t end = all.find('\n', start);
      if (end == std::string::npos) {
        // A final fragment with no newline gets the "<no line feed>" marker, so a missing
        // terminator shows in line comparisons.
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
