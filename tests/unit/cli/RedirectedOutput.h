#pragma once
// Sends the process's standard output and standard error writers to temporary files for the
// life of the object, so that a test can read back exactly what was written.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/LineWriter.h"

namespace kestrix::testing {

class RedirectedOutput {
 public:
  RedirectedOutput() : outFd_(makeTempFile()), errFd_(makeTempFile()) {
    previousOut_ = standardOutput().redirectForTesting(outFd_);
    previousErr_ = standardError().redirectForTesting(errFd_);
  }
  ~RedirectedOutput() {
    standardOutput().redirectForTesting(previousOut_);
    standardError().redirectForTesting(previousErr_);
    ::close(outFd_);
    ::close(errFd_);
  }
  RedirectedOutput(const RedirectedOutput&) = delete;
  RedirectedOutput& operator=(const RedirectedOutput&) = delete;

  std::string out() const { return readAll(outFd_); }
  std::string err() const { return readAll(errFd_); }
  std::vector<std::string> outLines() const { return splitLines(out()); }
  std::vector<std::string> errLines() const { return splitLines(err()); }

  static std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) {
        lines.push_back(text.substr(start));  // a torn last line shows up as such
        break;
      }
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

 private:
  static int makeTempFile() {
    char pattern[] = "/tmp/kestrix-output-XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(pattern);
    return fd;
  }
  static std::string readAll(int fd) {
    std::string text;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
      ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return text;
  }

  int outFd_;
  int errFd_;
  int previousOut_ = -1;
  int previousErr_ = -1;
};

}  // namespace kestrix::testing
