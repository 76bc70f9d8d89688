#include "runtime/LineWriter.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "PipeFixtures.h"
#include "support/Eventually.h"

namespace kestrix {
namespace {

using testing::CapturedPipe;
using testing::makeLine;
using testing::splitLines;
using testing::UnreadPipe;
using Mode = LineWriter::Mode;

// Room for everything these tests write, so that a diagnostic writer keeps every line too.
using testing::kRoomyQueue;

class LineWriterTest : public ::testing::TestWithParam<Mode> {
 protected:
  std::unique_ptr<LineWriter> makeWriter(int fd) { return std::make_unique<LineWriter>(fd, GetParam(), kRoomyQueue); }
};

TEST_P(LineWriterTest, WritesExactBytes) {
  CapturedPipe pipe;
  auto writer = makeWriter(pipe.writeEnd());
  writer->writeLine("first");
  writer->writeLine("");
  writer->writeRaw("raw");
  writer->writeRaw("");
  writer->writeRaw(" end\n");
  EXPECT_TRUE(writer->waitUntilWritten());
  writer.reset();
  EXPECT_EQ(pipe.finish(), "first\n\nraw end\n");
}

TEST_P(LineWriterTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  CapturedPipe pipe;
  auto writer = makeWriter(pipe.writeEnd());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kLines; ++i) writer->writeLine(makeLine(t, i, 1000 + static_cast<std::size_t>(i % 7) * 1000));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(writer->waitUntilWritten());
  writer.reset();
  const auto lines = splitLines(pipe.finish());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const int t = std::atoi(line.c_str());
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    const int i = next[static_cast<size_t>(t)]++;
    ASSERT_EQ(line, makeLine(t, i, 1000 + static_cast<std::size_t>(i % 7) * 1000)) << "torn or reordered line";
  }
}

// A reader that takes a little at a time gets every line whole and once: the writer waits for
// it without losing or repeating bytes.
TEST_P(LineWriterTest, ASlowReaderGetsEveryLineWhole) {
  CapturedPipe pipe(/*chunk=*/512);
  ASSERT_EQ(::fcntl(pipe.writeEnd(), F_SETPIPE_SZ, 16384), 16384);
  auto writer = makeWriter(pipe.writeEnd());
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    const std::string line = makeLine(i % 3, i, 2000 + static_cast<std::size_t>(i) * 300);  // 2 to 14 KB
    writer->writeLine(line);
    expected += line + "\n";
  }
  EXPECT_TRUE(writer->waitUntilWritten());
  writer.reset();
  EXPECT_EQ(pipe.finish(), expected);
}

TEST_P(LineWriterTest, ClosedReaderCallsHandlerOnceAndLaterWritesAreDropped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody will ever read
  auto writer = makeWriter(fds[1]);
  std::atomic<int> calls{0};
  writer->setOnClosed([&] { calls.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < 100; ++i) writer->writeLine(makeLine(t, i));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(writer->waitUntilWritten());
  EXPECT_TRUE(writer->isClosed());
  // The handler runs on the thread that saw the reader go, outside every lock.
  EXPECT_TRUE(testing::eventually([&] { return calls.load() > 0; }));
  EXPECT_EQ(calls.load(), 1);
  writer->writeRaw("more");
  EXPECT_FALSE(writer->waitUntilWritten());
  EXPECT_EQ(calls.load(), 1);

  // Pointed at a working descriptor again, the writer writes again.
  CapturedPipe pipe;
  EXPECT_EQ(writer->redirectForTesting(pipe.writeEnd()), fds[1]);
  writer->writeLine("back");
  EXPECT_TRUE(writer->waitUntilWritten());
  writer.reset();
  EXPECT_EQ(pipe.finish(), "back\n");
  ::close(fds[1]);
}

// A reader that stopped reading holds a line only until the deadline, and no line is cut:
// the reader gets the lines that fitted whole, then nothing.
TEST_P(LineWriterTest, AWriteWaitingForAFullPipeGivesUpAtTheDeadlineWithoutCuttingALine) {
  UnreadPipe pipe;
  auto writer = makeWriter(pipe.writeEnd());
  const std::string shortLine(1000, 'x');
  for (int i = 0; i < 8; ++i) writer->writeLine(std::to_string(i) + shortLine);  // ~8 KB into a 4 KB pipe
  // A deadline set while a line already waits for room is seen by it.
  writer->setDeadline(LineWriter::Clock::now() + std::chrono::milliseconds(100));
  EXPECT_FALSE(writer->waitUntilWritten());
  EXPECT_TRUE(writer->isClosed());
  EXPECT_TRUE(writer->gaveUp());
  writer->writeLine("after the deadline");
  writer.reset();
  std::string cut;
  const auto lines = splitLines(pipe.finish(), &cut);
  EXPECT_EQ(cut, "") << "a line was cut";
  ASSERT_LT(lines.size(), 8u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], std::to_string(i) + shortLine);
}

TEST_P(LineWriterTest, HoldForExitWritesWhatWasHandedInAndNothingAfter) {
  CapturedPipe pipe;
  auto writer = makeWriter(pipe.writeEnd());
  for (int i = 0; i < 20; ++i) writer->writeLine(makeLine(2, i));
  writer->holdForExit(LineWriter::Clock::now() + std::chrono::seconds(30));
  writer->writeLine("after the hold");
  writer.reset();
  const auto lines = splitLines(pipe.finish());
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.back(), makeLine(2, 19));
}

INSTANTIATE_TEST_SUITE_P(Modes, LineWriterTest, ::testing::Values(Mode::diagnostic, Mode::queued),
                         testing::modeName);

TEST(QueuedLineWriter, NeverBlocksItsCallerAndWaitsForRoomOnlyWhenAsked) {
  UnreadPipe pipe;
  auto writer = std::make_unique<LineWriter>(pipe.writeEnd(), Mode::queued);
  // The pipe holds less than one line; every call returns although nobody reads.
  for (int i = 0; i < 50; ++i) writer->writeLine(makeLine(3, i));
  std::atomic<bool> roomFound{false};
  std::thread waiting([&] {
    writer->waitForRoom(16 * 1024);
    roomFound = true;
  });
  EXPECT_FALSE(roomFound.load());
  pipe.startReading();
  waiting.join();  // returns once the reader has taken enough
  EXPECT_TRUE(writer->waitUntilWritten());
  writer.reset();
  const auto lines = splitLines(pipe.finish());
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)], makeLine(3, i));
}

// Diagnostics never hold their writer: with nobody reading, every call returns, lines beyond
// the queue's bound are dropped and counted, and once the reader is back one line says how
// many were lost; every line that arrives is whole and in order.
TEST(DiagnosticLineWriter, NeverBlocksDropsWhatDoesNotFitAndSaysHowMany) {
  UnreadPipe pipe;
  constexpr std::size_t kBound = 16 * 1024;
  auto writer = std::make_unique<LineWriter>(pipe.writeEnd(), Mode::diagnostic, kBound);
  const bool returned = testing::returnsWithoutBlocking(
      [&] {
        for (int i = 0; i < 200; ++i) writer->writeLine("line " + std::to_string(i) + " " + std::string(200, '-'));
      },
      [&] { pipe.startReading(); });
  ASSERT_TRUE(returned) << "a diagnostic line waited for a reader";
  const std::size_t dropped = writer->droppedLines();
  EXPECT_GT(dropped, 0u);
  pipe.startReading();
  EXPECT_TRUE(writer->waitUntilWritten());
  writer.reset();
  const auto lines = splitLines(pipe.finish());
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
