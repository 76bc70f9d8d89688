#include "runtime/LineWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kestrix {
namespace {

// A pipe whose read end is drained by a thread into a string.
class CapturedPipe {
 public:
  // `chunk` is how many bytes the reader takes per read; a small value makes a slow reader.
  explicit CapturedPipe(size_t chunk = 64 * 1024) {
    EXPECT_EQ(::pipe(fds_), 0);
    reader_ = std::thread([this, chunk] {
      std::string buffer(chunk, '\0');
      for (;;) {
        const ssize_t n = ::read(fds_[0], buffer.data(), buffer.size());
        if (n <= 0) break;
        bytes_.append(buffer.data(), static_cast<size_t>(n));
        if (chunk < 1024) std::this_thread::yield();
      }
    });
  }
  ~CapturedPipe() {
    if (fds_[1] >= 0) finish();
    ::close(fds_[0]);
  }
  int writeEnd() const { return fds_[1]; }
  // Closes the write end and returns everything the reader received.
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

std::vector<std::string> splitLines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(bytes.substr(start, nl - start));
  }
  EXPECT_EQ(start, bytes.size()) << "output ends in the middle of a line";
  return lines;
}

// A line about as long as an audio line, whose every byte depends on its writer and index.
std::string makeLine(int thread, int index) {
  std::string line = std::to_string(thread) + ":" + std::to_string(index) + ":";
  line.reserve(5500);
  while (line.size() < 5500) line += static_cast<char>('A' + (thread * 7 + index + static_cast<int>(line.size())) % 26);
  return line;
}

TEST(LineWriter, WritesExactBytes) {
  CapturedPipe pipe;
  LineWriter writer(pipe.writeEnd());
  writer.writeLine("first");
  writer.writeLine("");
  writer.writeRaw("raw");
  writer.writeRaw("");
  writer.writeRaw(" end\n");
  EXPECT_EQ(pipe.finish(), "first\n\nraw end\n");
}

TEST(LineWriter, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  CapturedPipe pipe;
  LineWriter writer(pipe.writeEnd());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kLines; ++i) writer.writeLine(makeLine(t, i));
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = splitLines(pipe.finish());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const int t = std::atoi(line.c_str());
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    const int i = next[static_cast<size_t>(t)]++;
    ASSERT_EQ(line, makeLine(t, i)) << "torn or reordered line";
  }
}

TEST(LineWriter, PartialWritesToASlowNonBlockingReaderAreCompleted) {
  CapturedPipe pipe(/*chunk=*/512);
  // Non-blocking with a small pipe: writev returns short counts and EAGAIN, which the
  // writer must loop over (waiting for room) without losing or repeating bytes.
  const int flags = ::fcntl(pipe.writeEnd(), F_GETFL);
  ASSERT_EQ(::fcntl(pipe.writeEnd(), F_SETFL, flags | O_NONBLOCK), 0);
  (void)::fcntl(pipe.writeEnd(), F_SETPIPE_SZ, 4096);
  LineWriter writer(pipe.writeEnd());
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    const std::string line = makeLine(i % 3, i) + makeLine(i % 5, i);  // ~11 KB
    writer.writeLine(line);
    expected += line + "\n";
  }
  EXPECT_EQ(pipe.finish(), expected);
}

TEST(LineWriter, ClosedReaderCallsHandlerOnceAndLaterWritesAreDropped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody will ever read
  LineWriter writer(fds[1]);
  std::atomic<int> calls{0};
  writer.setOnClosed([&] { calls.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < 100; ++i) writer.writeLine(makeLine(t, i));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  writer.writeRaw("more");
  EXPECT_EQ(calls.load(), 1);

  // Pointed at a working descriptor again, the writer writes again.
  CapturedPipe pipe;
  EXPECT_EQ(writer.redirectForTesting(pipe.writeEnd()), fds[1]);
  writer.writeLine("back");
  EXPECT_EQ(pipe.finish(), "back\n");
  ::close(fds[1]);
}

using StandardOutputDeathTest = ::testing::Test;

// The host closing our standard output ends the process quietly with status 0.
TEST_F(StandardOutputDeathTest, ClosedStandardOutputEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(90);
        ::close(fds[0]);
        standardOutput().redirectForTesting(fds[1]);
        standardOutput().writeLine("nobody reads this");
        std::_Exit(91);  // not reached when the writer ends the process
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrix
