#include "runtime/LineWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kestrix {

// Found by argument-dependent lookup for the test parameter.
void PrintTo(LineWriter::Mode mode, std::ostream* os);
void PrintTo(LineWriter::Mode mode, std::ostream* os) {
  *os << (mode == LineWriter::Mode::queued ? "queued" : "diagnostic");
}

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

// Whole lines; `rest` receives what follows the last line feed.
std::vector<std::string> splitLines(const std::string& bytes, std::string* rest = nullptr) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(bytes.substr(start, nl - start));
  }
  if (rest != nullptr) {
    *rest = bytes.substr(start);
  } else {
    EXPECT_EQ(start, bytes.size()) << "output ends in the middle of a line";
  }
  return lines;
}

// A pipe that nobody reads until the test says so.
class UnreadPipe {
 public:
  UnreadPipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    (void)::fcntl(fds_[1], F_SETPIPE_SZ, 4096);  // fills after a line or two
  }
  ~UnreadPipe() {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }
  int readEnd() const { return fds_[0]; }
  // Closes the write end and reads everything that is in the pipe.
  std::string closeAndReadAll() {
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
  }
  // Reads everything from now on into `bytes` on a thread that ends with the write end.
  std::thread startReading(std::string& bytes) {
    return std::thread([this, &bytes] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
    });
  }
  void closeWriteEnd() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Waits at most `millis` for `fd` to become readable.
bool becomesReadable(int fd, int millis) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, millis) == 1 && (entry.revents & POLLIN) != 0;
}

using Mode = LineWriter::Mode;

std::string modeName(const ::testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::queued ? "Queued" : "Diagnostic";
}

// A line about as long as an audio line, whose every byte depends on its writer and index.
std::string makeLine(int thread, int index) {
  std::string line = std::to_string(thread) + ":" + std::to_string(index) + ":";
  line.reserve(5500);
  while (line.size() < 5500) line += static_cast<char>('A' + (thread * 7 + index + static_cast<int>(line.size())) % 26);
  return line;
}

// Room for everything these tests write, so that a diagnostic writer keeps every line too.
constexpr std::size_t kRoomyQueue = 64 * 1024 * 1024;

class LineWriterTest : public ::testing::TestWithParam<Mode> {};

TEST_P(LineWriterTest, WritesExactBytes) {
  CapturedPipe pipe;
  LineWriter writer(pipe.writeEnd(), GetParam(), kRoomyQueue);
  writer.writeLine("first");
  writer.writeLine("");
  writer.writeRaw("raw");
  writer.writeRaw("");
  writer.writeRaw(" end\n");
  EXPECT_TRUE(writer.waitUntilWritten());
  EXPECT_EQ(pipe.finish(), "first\n\nraw end\n");
}

TEST_P(LineWriterTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  CapturedPipe pipe;
  LineWriter writer(pipe.writeEnd(), GetParam(), kRoomyQueue);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kLines; ++i) writer.writeLine(makeLine(t, i));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(writer.waitUntilWritten());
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

TEST_P(LineWriterTest, PartialWritesToASlowNonBlockingReaderAreCompleted) {
  CapturedPipe pipe(/*chunk=*/512);
  // Non-blocking with a small pipe: writes return short counts and EAGAIN, which the writer
  // must loop over (waiting for room) without losing or repeating bytes.
  const int flags = ::fcntl(pipe.writeEnd(), F_GETFL);
  ASSERT_EQ(::fcntl(pipe.writeEnd(), F_SETFL, flags | O_NONBLOCK), 0);
  (void)::fcntl(pipe.writeEnd(), F_SETPIPE_SZ, 4096);
  LineWriter writer(pipe.writeEnd(), GetParam(), kRoomyQueue);
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    const std::string line = makeLine(i % 3, i) + makeLine(i % 5, i);  // ~11 KB
    writer.writeLine(line);
    expected += line + "\n";
  }
  EXPECT_TRUE(writer.waitUntilWritten());
  EXPECT_EQ(pipe.finish(), expected);
}

TEST_P(LineWriterTest, ClosedReaderCallsHandlerOnceAndLaterWritesAreDropped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody will ever read
  LineWriter writer(fds[1], GetParam(), kRoomyQueue);
  std::atomic<int> calls{0};
  writer.setOnClosed([&] { calls.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < 100; ++i) writer.writeLine(makeLine(t, i));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(writer.waitUntilWritten());
  EXPECT_TRUE(writer.isClosed());
  EXPECT_EQ(calls.load(), 1);
  writer.writeRaw("more");
  EXPECT_FALSE(writer.waitUntilWritten());
  EXPECT_EQ(calls.load(), 1);

  // Pointed at a working descriptor again, the writer writes again.
  CapturedPipe pipe;
  EXPECT_EQ(writer.redirectForTesting(pipe.writeEnd()), fds[1]);
  writer.writeLine("back");
  EXPECT_TRUE(writer.waitUntilWritten());
  EXPECT_EQ(pipe.finish(), "back\n");
  ::close(fds[1]);
}

// A reader that stopped reading holds a line only until the deadline, and no line is cut:
// the reader gets the lines that fitted whole, then nothing.
TEST_P(LineWriterTest, AWriteWaitingForAFullPipeGivesUpAtTheDeadlineWithoutCuttingALine) {
  UnreadPipe pipe;
  LineWriter writer(pipe.writeEnd(), GetParam(), kRoomyQueue);
  const std::string shortLine(1000, 'x');
  for (int i = 0; i < 8; ++i) writer.writeLine(std::to_string(i) + shortLine);  // ~8 KB into a 4 KB pipe
  // A deadline set while a line already waits for room is seen by it.
  writer.setDeadline(LineWriter::Clock::now() + std::chrono::milliseconds(100));
  EXPECT_FALSE(writer.waitUntilWritten());
  EXPECT_TRUE(writer.isClosed());
  EXPECT_TRUE(writer.gaveUp());
  writer.writeLine("after the deadline");
  std::string cut;
  const auto lines = splitLines(pipe.closeAndReadAll(), &cut);
  EXPECT_EQ(cut, "") << "a line was cut";
  ASSERT_LT(lines.size(), 8u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], std::to_string(i) + shortLine);
}

// A line larger than the pipe can ever hold goes out in pieces; once begun it is finished,
// also when the deadline passes before the reader comes back.
TEST_P(LineWriterTest, ALineLargerThanThePipeIsFinishedOnceBegun) {
  UnreadPipe pipe;
  LineWriter writer(pipe.writeEnd(), GetParam(), kRoomyQueue);
  const std::string line = makeLine(4, 0) + makeLine(4, 1);  // 11 KB into a 4 KB pipe
  writer.writeLine(line);
  writer.writeLine("not begun");
  std::string bytes;
  // The line has begun once the pipe holds part of it.
  ASSERT_TRUE(becomesReadable(pipe.readEnd(), 30000));
  writer.setDeadline(LineWriter::Clock::now());
  std::thread reader = pipe.startReading(bytes);
  writer.holdForExit(LineWriter::Clock::now());
  pipe.closeWriteEnd();
  reader.join();
  EXPECT_EQ(bytes, line + "\n");
}

TEST_P(LineWriterTest, HoldForExitWritesWhatWasHandedInAndNothingAfter) {
  CapturedPipe pipe;
  LineWriter writer(pipe.writeEnd(), GetParam(), kRoomyQueue);
  for (int i = 0; i < 20; ++i) writer.writeLine(makeLine(2, i));
  writer.holdForExit(LineWriter::Clock::now() + std::chrono::seconds(30));
  writer.writeLine("after the hold");
  const auto lines = splitLines(pipe.finish());
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.back(), makeLine(2, 19));
}

INSTANTIATE_TEST_SUITE_P(Modes, LineWriterTest, ::testing::Values(Mode::diagnostic, Mode::queued), modeName);

TEST(QueuedLineWriter, NeverBlocksItsCallerAndWaitsForRoomOnlyWhenAsked) {
  UnreadPipe pipe;
  LineWriter writer(pipe.writeEnd(), Mode::queued);
  // The pipe holds about one line; every call returns although nobody reads.
  for (int i = 0; i < 50; ++i) writer.writeLine(makeLine(3, i));
  std::atomic<bool> roomFound{false};
  std::thread waiting([&] {
    writer.waitForRoom(16 * 1024);
    roomFound = true;
  });
  EXPECT_FALSE(roomFound.load());
  std::string bytes;
  std::thread reader = pipe.startReading(bytes);
  waiting.join();  // returns once the reader has taken enough
  EXPECT_TRUE(writer.waitUntilWritten());
  pipe.closeWriteEnd();
  reader.join();
  const auto lines = splitLines(bytes);
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)], makeLine(3, i));
}

// Diagnostics never hold their writer: with nobody reading, every call returns, lines beyond
// the queue's bound are dropped and counted, and once the reader is back one line says how
// many were lost; every line that arrives is whole and in order.
TEST(DiagnosticLineWriter, NeverBlocksDropsWhatDoesNotFitAndSaysHowMany) {
  UnreadPipe pipe;
  constexpr std::size_t kBound = 16 * 1024;
  LineWriter writer(pipe.writeEnd(), Mode::diagnostic, kBound);
  std::promise<void> returned;
  std::thread writing([&] {
    for (int i = 0; i < 200; ++i) writer.writeLine("line " + std::to_string(i) + " " + std::string(200, '-'));
    returned.set_value();
  });
  // Bounded only so that a writer that blocks fails here instead of hanging the test.
  const bool wroteAll = returned.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!wroteAll) {
    std::string ignored;
    std::thread drain = pipe.startReading(ignored);  // lets the stuck writer end
    writing.join();
    pipe.closeWriteEnd();
    drain.join();
    FAIL() << "a diagnostic line waited for a reader";
  }
  writing.join();
  const std::size_t dropped = writer.droppedLines();
  EXPECT_GT(dropped, 0u);
  std::string bytes;
  std::thread reader = pipe.startReading(bytes);
  EXPECT_TRUE(writer.waitUntilWritten());
  pipe.closeWriteEnd();
  reader.join();
  const auto lines = splitLines(bytes);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Kestrix: " + std::to_string(dropped) + " diagnostic lines dropped while standard error was full.");
  EXPECT_EQ(lines.size() - 1 + dropped, 200u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "line " + std::to_string(i) + " " + std::string(200, '-'));
  }
}

// A writer told what to do when its reader goes away notices it while nothing is written.
TEST(QueuedLineWriter, NoticesAReaderThatWentAwayWhileIdle) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineWriter writer(fds[1], Mode::queued);
  std::promise<void> closed;
  writer.setOnClosed([&closed] { closed.set_value(); });
  writer.writeLine("ready");
  EXPECT_TRUE(writer.waitUntilWritten());
  ::close(fds[0]);  // the reader goes away; nothing more is written
  EXPECT_EQ(closed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(writer.isClosed());
  writer.setOnClosed({});
  ::close(fds[1]);
}

using StandardOutputDeathTest = ::testing::Test;

// The host closing our standard output ends the process quietly with status 0 (the capture
// command replaces this with its teardown).
TEST_F(StandardOutputDeathTest, ClosedStandardOutputEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(90);
        ::close(fds[0]);
        standardOutput().redirectForTesting(fds[1]);
        standardOutput().writeLine("nobody reads this");
        // The writer thread ends the process; this only keeps a broken writer from hanging.
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(91);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrix
