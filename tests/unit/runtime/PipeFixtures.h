#pragma once
// Pipes for the line writer tests: one drained by a thread, one nobody reads until the test
// says so, lines whose every byte depends on who wrote them, the lines of two writers sharing
// one output, and the names of the writer modes the tests run with.
//
// A writer keeps a description of its own open on a pipe it writes, so the reader sees the end
// of the pipe only once the writer is gone (destroyed, or redirected elsewhere).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/LineWriter.h"

namespace kestrix {

// Found by argument-dependent lookup for the test parameter.
inline void PrintTo(LineWriter::Mode mode, std::ostream* os) {
  *os << (mode == LineWriter::Mode::queued ? "queued" : "diagnostic");
}

}  // namespace kestrix

namespace kestrix::testing {

// Names the cases of a test run with each writer mode.
inline std::string modeName(const ::testing::TestParamInfo<LineWriter::Mode>& info) {
  return info.param == LineWriter::Mode::queued ? "Queued" : "Diagnostic";
}

// A diagnostic writer's queue bound large enough that a test never drops for it.
constexpr std::size_t kRoomyQueue = 64 * 1024 * 1024;

// A pipe whose read end is drained by a thread into a string.
class CapturedPipe {
 public:
  // `chunk` is how many bytes the reader takes per read; a small value makes a slow reader.
  explicit CapturedPipe(std::size_t chunk = 64 * 1024) {
    EXPECT_EQ(::pipe(fds_), 0);
    reader_ = std::thread([this, chunk] {
      std::string buffer(chunk, '\0');
      for (;;) {
        const ssize_t n = ::read(fds_[0], buffer.data(), buffer.size());
        if (n <= 0) break;
        bytes_.append(buffer.data(), static_cast<std::size_t>(n));
        if (chunk < 1024) std::this_thread::yield();
      }
    });
  }
  ~CapturedPipe() {
    if (fds_[1] >= 0) finish();
    ::close(fds_[0]);
  }
  int writeEnd() const { return fds_[1]; }
  // Closes the write end and returns everything the reader received (once every writer of
  // the pipe is gone).
  const std::string& finish() {
    ::close(fds_[1]);
    fds_[1] = -1;
    reader_.join();
    return bytes_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string bytes_;
};

// A pipe that nobody reads until the test says so.
class UnreadPipe {
 public:
  // `size`: the pipe's size (0: the system's default).
  explicit UnreadPipe(int size = 4096) {
    EXPECT_EQ(::pipe(fds_), 0);
    if (size > 0) {
      EXPECT_EQ(::fcntl(fds_[1], F_SETPIPE_SZ, size), size);
    }
  }
  ~UnreadPipe() {
    closeWriteEnd();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  int writeEnd() const { return fds_[1]; }
  int readEnd() const { return fds_[0]; }
  // How many bytes the pipe holds.
  int holds() const {
    int n = 0;
    EXPECT_EQ(::ioctl(fds_[0], FIONREAD, &n), 0);
    return n;
  }
  // Reads exactly `n` bytes (waiting for them).
  std::string read(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t done = 0; done < n;) {
      const ssize_t got = ::read(fds_[0], bytes.data() + done, n - done);
      if (got <= 0) {
        bytes.resize(done);
        break;
      }
      done += static_cast<std::size_t>(got);
    }
    return bytes;
  }
  // Reads everything from now on on a thread, until every writer is gone; finish() returns it.
  void startReading() {
    if (reader_.joinable()) return;
    reader_ = std::thread([this] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) bytes_.append(buffer, static_cast<std::size_t>(n));
    });
  }
  const std::string& finish() {
    closeWriteEnd();
    startReading();
    reader_.join();
    return bytes_;
  }
  void closeWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string bytes_;
};

// Whole lines; `rest` receives what follows the last line feed.
inline std::vector<std::string> splitLines(const std::string& bytes, std::string* rest = nullptr) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(bytes.substr(start, nl - start));
  }
  if (rest != nullptr) {
    *rest = bytes.substr(start);
  } else {
    EXPECT_EQ(start, bytes.size()) << "output ends in the middle of a line";
  }
  return lines;
}

// A line of `length` bytes (without its line feed), whose every byte depends on its writer
// and index.
inline std::string makeLine(int writer, int index, std::size_t length = 5500) {
  std::string line = std::to_string(writer) + ":" + std::to_string(index) + ":";
  line.reserve(length);
  while (line.size() < length) line += static_cast<char>('A' + (writer * 7 + index + static_cast<int>(line.size())) % 26);
  line.resize(length);
  return line;
}

// Standard output and standard error sharing one output: `lines` lines of standard output
// written from one thread (up to nearly two 16 KB pipes long) and as many of standard error from
// each of two (up to 6 KB), each line naming its writer.
class SharedOutputLines {
 public:
  explicit SharedOutputLines(int lines) : lines_(lines) {}

  // Every byte all three threads write.
  std::size_t bytes() const {
    std::size_t total = 0;
    for (int i = 0; i < lines_; ++i) total += length(0, i) + 2 * length(1, i) + 3;
    return total;
  }
  // Writes them all, and waits until both writers have written them.
  void write(LineWriter& out, LineWriter& err) const {
    std::vector<std::thread> threads;
    for (int t = 0; t <= 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < lines_; ++i) (t == 0 ? out : err).writeLine(makeLine(t, i, length(t, i)));
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(out.waitUntilWritten());
    EXPECT_TRUE(err.waitUntilWritten());
  }
  // Each line arrived whole, once and in its writer's order.
  void expectWholeAndInOrder(const std::string& received) const {
    const auto lines = splitLines(received);
    ASSERT_EQ(lines.size(), 3u * static_cast<std::size_t>(lines_));
    int next[3] = {0, 0, 0};
    for (const auto& line : lines) {
      const int writer = std::atoi(line.c_str());
      ASSERT_TRUE(writer >= 0 && writer <= 2) << "a line begins with " << line.substr(0, 40);
      const int i = next[writer]++;
      ASSERT_TRUE(line == makeLine(writer, i, length(writer, i)))
          << "line " << i << " of writer " << writer << " is mixed with another or out of order";
    }
  }

 private:
  static std::size_t length(int writer, int i) {
    return static_cast<std::size_t>(writer == 0 ? 500 + (i * 2311) % 30000 : 50 + (i * 977) % 6000);
  }

  const int lines_;
};

// Runs `operation` on a thread and waits for it; a writer that blocks makes it fail here
// instead of hanging the test: then `unblock` (which lets a reader drain the pipe) is called
// before the thread is joined. True when it returned in time. The bound is far beyond what a
// writer that never blocks needs.
inline bool returnsWithoutBlocking(const std::function<void()>& operation, const std::function<void()>& unblock) {
  std::promise<void> returned;
  std::thread thread([&] {
    operation();
    returned.set_value();
  });
  const bool inTime = returned.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!inTime) unblock();
  thread.join();
  return inTime;
}

}  // namespace kestrix::testing
