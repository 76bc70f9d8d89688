#pragma once
// Sends the process's standard output and standard error writers to temporary files for the
// life of the object, so that a test can read back exactly what was written.

#include <string>
#include <vector>

#include "runtime/LineWriter.h"
#include "support/CapturedStream.h"

namespace kestrix::testing {

class RedirectedOutput {
 public:
  RedirectedOutput() = default;
  RedirectedOutput(const RedirectedOutput&) = delete;
  RedirectedOutput& operator=(const RedirectedOutput&) = delete;

  std::string out() const { return out_.text(); }
  std::string err() const { return err_.text(); }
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
  CapturedStream out_{standardOutput()};
  CapturedStream err_{standardError()};
};

}  // namespace kestrix::testing
