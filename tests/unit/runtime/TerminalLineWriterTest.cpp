// Lines onto a terminal: one whose output is stopped (Ctrl-S) never holds a writer, one that
// takes part of a line gets the rest as it frees room, and standard output and standard error
// on one terminal take turns.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PipeFixtures.h"
#include "TerminalFixture.h"
#include "runtime/LineWriter.h"

namespace kestrix {
namespace {

using testing::makeLine;
using testing::returnsWithoutBlocking;
using testing::splitLines;
using testing::Terminal;
using Mode = LineWriter::Mode;

using testing::kRoomyQueue;

// Diagnostics to a stopped terminal: every call returns at once, what does not fit the queue
// is dropped and counted, and once the terminal goes on it gets the lines kept, whole and in
// order, and the count.
TEST(TerminalLineWriter, DiagnosticsToAStoppedTerminalNeverWaitAndSayHowManyWereDropped) {
  Terminal terminal;
  terminal.stopOutput();
  auto writer = std::make_unique<LineWriter>(terminal.fd(), Mode::diagnostic, /*diagnosticQueueBytes=*/16 * 1024);
  constexpr int kLines = 200;
  auto line = [](int i) { return "line " + std::to_string(i) + " " + std::string(200, '-'); };
  const bool returned = returnsWithoutBlocking(
      [&] {
        for (int i = 0; i < kLines; ++i) writer->writeLine(line(i));
      },
      [&] {
        terminal.resumeOutput();
        terminal.startReading(std::numeric_limits<std::size_t>::max());
      });
  ASSERT_TRUE(returned) << "a diagnostic line waited for the terminal";
  const std::size_t dropped = writer->droppedLines();
  ASSERT_GT(dropped, 1u);
  std::string expected;
  for (int i = 0; i < kLines - static_cast<int>(dropped); ++i) expected += line(i) + "\n";
  expected += "Kestrix: " + std::to_string(dropped) + " diagnostic lines dropped while standard error was full.\n";
  terminal.resumeOutput();
  terminal.startReading(expected.size());
  EXPECT_TRUE(writer->waitUntilWritten());
  writer.reset();
  EXPECT_TRUE(terminal.finish() == expected) << "lines lost, repeated, cut or out of order";
}

// Standard output to a stopped terminal waits only until its deadline, and nothing of the
// writer waits past it.
TEST(TerminalLineWriter, OutputToAStoppedTerminalEndsByItsDeadline) {
  Terminal terminal;
  terminal.stopOutput();
  auto writer = std::make_unique<LineWriter>(terminal.fd(), Mode::queued);
  for (int i = 0; i < 20; ++i) writer->writeLine(makeLine(1, i));
  const bool returned = returnsWithoutBlocking(
      [&] {
        writer->holdForExit(LineWriter::Clock::now() + std::chrono::milliseconds(100));
        writer.reset();
      },
      [&] {
        terminal.resumeOutput();
        terminal.startReading(std::numeric_limits<std::size_t>::max());
      });
  EXPECT_TRUE(returned) << "a write to the stopped terminal blocked";
}

class PartialTerminalTest : public ::testing::TestWithParam<Mode> {};

// A terminal nobody reads for a while takes part of a long line and then nothing; once it is
// read, slowly, the begun line is finished and every line arrives whole and once.
TEST_P(PartialTerminalTest, ALineTheTerminalTookPartOfIsFinished) {
  Terminal terminal;
  auto writer = std::make_unique<LineWriter>(terminal.fd(), GetParam(), kRoomyQueue);
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    const std::string line = makeLine(2, i, 30000);  // more than the terminal holds
    writer->writeLine(line);
    expected += line + "\n";
  }
  terminal.startReading(expected.size(), /*chunk=*/1000, std::chrono::microseconds(100));
  EXPECT_TRUE(writer->waitUntilWritten());
  writer.reset();
  EXPECT_TRUE(terminal.finish() == expected) << "lines lost, repeated or cut";
}

INSTANTIATE_TEST_SUITE_P(Modes, PartialTerminalTest, ::testing::Values(Mode::diagnostic, Mode::queued),
                         testing::modeName);

// Standard output and standard error on one terminal take turns: a line one of them has begun
// is finished before the other writes, however the terminal takes them.
TEST(TerminalLineWriter, TwoWritersOfOneTerminalNeverMixTheirLines) {
  Terminal terminal;
  auto out = std::make_unique<LineWriter>(terminal.fd(), Mode::queued);
  auto err = std::make_unique<LineWriter>(terminal.fd(), Mode::diagnostic, kRoomyQueue);
  const testing::SharedOutputLines lines(150);
  terminal.startReading(lines.bytes(), /*chunk=*/700);
  lines.write(*out, *err);
  out.reset();
  err.reset();
  lines.expectWholeAndInOrder(terminal.finish());
}

}  // namespace
}  // namespace kestrix
