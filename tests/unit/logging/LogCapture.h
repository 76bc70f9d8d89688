#pragma once
// Test helpers: capture what the process writes through standardError(), and a reporting
// client that spools events to a temporary directory.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/Logger.h"
#include "platform/crash/CrashReporter.h"
#include "runtime/LineWriter.h"

namespace kestrix::testing {

// Redirects standardError() into a pipe drained by a thread (so a writer never blocks on a
// full pipe) until text() is called or the object goes away.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    readFd_ = fds[0];
    writeFd_ = fds[1];
    previous_ = standardError().redirectForTesting(writeFd_);
    reader_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(readFd_, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<size_t>(n));
    });
  }
  ~StderrCapture() { finish(); }

  // Ends the capture and returns everything written.
  const std::string& text() {
    finish();
    return text_;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    const std::string& t = text();
    size_t start = 0;
    for (size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(t.substr(start, nl - start));
    if (start < t.size()) out.push_back(t.substr(start));
    return out;
  }

 private:
  void finish() {
    if (writeFd_ < 0) return;
    standardError().redirectForTesting(previous_);
    ::close(writeFd_);
    writeFd_ = -1;
    reader_.join();
    ::close(readFd_);
  }

  int readFd_ = -1;
  int writeFd_ = -1;
  int previous_ = -1;
  std::string text_;
  std::thread reader_;
};

// Starts the reporting client on a file spool in a fresh directory; events() waits for the
// queue to drain and reads what was sent.
class SpooledClient {
 public:
  SpooledClient() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrix-log-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    crash::start([this](crash::Options& o) { o.endpoint = "file://" + dir_.string(); });
  }
  ~SpooledClient() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::vector<nlohmann::json> events() const {
    if (!crash::flush(10.0)) throw std::runtime_error("events were not delivered");
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / ("events-" + std::to_string(::getpid()) + ".jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::filesystem::path dir_;
};

// Restores the logger's threshold when a test ends.
class LevelGuard {
 public:
  explicit LevelGuard(LogLevel level) : saved_(Logger::currentLevel()) { Logger::setLevel(level); }
  ~LevelGuard() { Logger::setLevel(saved_); }

 private:
  LogLevel saved_;
};

}  // namespace kestrix::testing
