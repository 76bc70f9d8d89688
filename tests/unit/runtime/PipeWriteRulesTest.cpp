// How lines reach a pipe whose room cannot be counted in bytes: a pipe with few bytes in many
// page slots, lines of PIPE_BUF and around it, lines longer than the pipe, the end of the
// process while a line is begun, and two writers sharing one pipe.

#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PipeFixtures.h"
#include "runtime/LineWriter.h"

namespace kestrix {
namespace {

using testing::CapturedPipe;
using testing::makeLine;
using testing::returnsWithoutBlocking;
using testing::splitLines;
using testing::UnreadPipe;
using Mode = LineWriter::Mode;

using testing::kRoomyQueue;

const std::string kOneTooLong =
    "Kestrix: 1 diagnostic line dropped because it was longer than standard error can take at once.";

// ---- a pipe whose free room is smaller than its free bytes ----

struct PartialRoomCase {
  const char* name;
  std::size_t slotFill;    // bytes of each of the 15 writes that take 15 of the pipe's 16 slots
  Mode mode;
  std::size_t lineLength;  // with its line feed
  bool oneFitsAtOnce;      // the free slot takes at least one line whole
};

void PrintTo(const PartialRoomCase& c, std::ostream* os) { *os << c.name; }

std::string partialRoomName(const ::testing::TestParamInfo<PartialRoomCase>& param) { return param.param.name; }

class PartialRoomPipeTest : public ::testing::TestWithParam<PartialRoomCase> {};

// The pipe holds far fewer bytes than its size, yet only one page slot is free. Lines that the
// free slot takes whole go out at once; the others wait for the reader without blocking anyone,
// and at the deadline they are abandoned whole: the reader finds no cut line.
TEST_P(PartialRoomPipeTest, NeitherBlocksNorCutsALine) {
  const PartialRoomCase& c = GetParam();
  UnreadPipe pipe(/*size=*/65536);
  const std::string fill = std::string(c.slotFill - 1, '#') + "\n";
  for (int i = 0; i < 15; ++i) ASSERT_EQ(::write(pipe.writeEnd(), fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
  const int held = pipe.holds();
  auto writer = std::make_unique<LineWriter>(pipe.writeEnd(), c.mode, kRoomyQueue);
  constexpr int kLines = 40;
  const bool returned = returnsWithoutBlocking(
      [&] {
        for (int i = 0; i < kLines; ++i) writer->writeLine(makeLine(1, i, c.lineLength - 1));
        writer->holdForExit(LineWriter::Clock::now() + std::chrono::milliseconds(100));
      },
      [&] { pipe.startReading(); });
  EXPECT_TRUE(returned) << "a write blocked on the pipe";
  const int heldAtTheEnd = pipe.holds();
  writer.reset();
  std::string cut;
  const auto lines = splitLines(pipe.finish(), &cut);
  EXPECT_EQ(cut, "") << "a line was cut";
  ASSERT_GE(lines.size(), 15u);
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(lines[i] + "\n", fill);
  for (std::size_t i = 15; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], makeLine(1, static_cast<int>(i - 15), c.lineLength - 1)) << "line " << i;
  }
  if (returned && c.oneFitsAtOnce) {
    EXPECT_GT(heldAtTheEnd, held) << "a line that fitted waited for the reader";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PartialRoomPipeTest,
    ::testing::Values(PartialRoomCase{"DiagnosticLinesOf2000Bytes", 3000, Mode::diagnostic, 2000, true},
                      PartialRoomCase{"DiagnosticLinesOfPipeBuf", 4096, Mode::diagnostic, PIPE_BUF, true},
                      PartialRoomCase{"DiagnosticLinesOfPipeBufAndOne", 4096, Mode::diagnostic, PIPE_BUF + 1, false},
                      PartialRoomCase{"QueuedLinesOf2000Bytes", 3000, Mode::queued, 2000, true},
                      PartialRoomCase{"QueuedLinesOfPipeBufAndOne", 4096, Mode::queued, PIPE_BUF + 1, false},
                      PartialRoomCase{"QueuedAudioSizedLines", 3000, Mode::queued, 5500, false}),
    partialRoomName);

// ---- lines longer than the pipe ----

// Standard output begins a line longer than the pipe once the pipe is empty and finishes it as
// the reader takes it, also past the deadline; a line not begun by the deadline is abandoned.
TEST(PipeWriteRules, AQueuedLineLongerThanThePipeIsFinishedPastTheDeadline) {
  UnreadPipe pipe(/*size=*/4096);
  ASSERT_EQ(::write(pipe.writeEnd(), "held\n", 5), 5);
  auto writer = std::make_unique<LineWriter>(pipe.writeEnd(), Mode::queued);
  const std::string line = makeLine(4, 0, 11000);
  writer->writeLine(line);
  writer->writeLine("not begun");
  EXPECT_EQ(pipe.read(5), "held\n");
  EXPECT_EQ(pipe.read(4096), line.substr(0, 4096));  // begun on the emptied pipe
  writer->setDeadline(LineWriter::Clock::now());
  EXPECT_FALSE(writer->waitUntilWritten());
  // The reader comes back: the rest of the begun line comes, and nothing after it.
  const std::string rest = pipe.read(line.size() + 1 - 4096);
  EXPECT_TRUE(rest == line.substr(4096) + "\n") << "the begun line was not finished";
  writer.reset();
  EXPECT_EQ(pipe.finish(), "");
}

// Standard error never begins a line it cannot finish at once: one longer than the pipe is
// dropped, and the lines around it still come. The notice says why it was dropped: the pipe was
// empty, not full.
TEST(PipeWriteRules, ADiagnosticLineLongerThanThePipeIsDroppedAndCountedAsTooLong) {
  CapturedPipe pipe;
  ASSERT_EQ(::fcntl(pipe.writeEnd(), F_SETPIPE_SZ, 4096), 4096);
  auto writer = std::make_unique<LineWriter>(pipe.writeEnd(), Mode::diagnostic);
  writer->writeLine("before");
  writer->writeLine(std::string(5000, 'L'));
  writer->writeLine("after");
  EXPECT_TRUE(writer->waitUntilWritten());
  EXPECT_EQ(writer->droppedLines(), 1u);
  writer.reset();
  EXPECT_EQ(splitLines(pipe.finish()),
            (std::vector<std::string>{"before", kOneTooLong, "after"}));
}

// Lines dropped because they are too long and lines dropped because nobody read are counted
// apart, each with a notice of its own. A full-queue notice stands where its lines went: before
// the next line that found room (the writer may free some while lines still come), or last.
TEST(PipeWriteRules, DiagnosticsDroppedForEachReasonAreCountedApart) {
  UnreadPipe pipe(/*size=*/4096);
  auto writer = std::make_unique<LineWriter>(pipe.writeEnd(), Mode::diagnostic, /*diagnosticQueueBytes=*/8 * 1024);
  writer->writeLine(std::string(5000, 'L'));  // the pipe is empty, and still cannot take it whole
  constexpr int kLines = 40;
  auto line = [](int i) { return "line " + std::to_string(i) + " " + std::string(500, '-'); };
  for (int i = 0; i < kLines; ++i) writer->writeLine(line(i));
  const std::size_t dropped = writer->droppedLines();
  ASSERT_GT(dropped, 2u) << "nothing was dropped for a full pipe; nothing was tested";
  pipe.startReading();
  EXPECT_TRUE(writer->waitUntilWritten());
  writer.reset();
  const auto lines = splitLines(pipe.finish());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), kOneTooLong);
  const std::string full = " diagnostic lines dropped while standard error was full.";
  int next = 0;  // the line expected next, once the notices before it are counted
  std::size_t droppedWhileFull = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& text = lines[i];
    if (text.rfind("Kestrix: ", 0) == 0) {
      ASSERT_TRUE(text.size() > full.size() && text.compare(text.size() - full.size(), full.size(), full) == 0)
          << text;
      const std::size_t n = std::stoul(text.substr(9));
      droppedWhileFull += n;
      next += static_cast<int>(n);
      continue;
    }
    EXPECT_EQ(text, line(next)) << "line " << i << " of the output";
    ++next;
  }
  EXPECT_EQ(next, kLines) << "every line came or was counted";
  EXPECT_EQ(droppedWhileFull, dropped - 1);
}

// The end of the process does not wait for a line the reader left half read: holdForExit()
// returns by its deadline.
TEST(PipeWriteRules, HoldForExitReturnsByItsDeadlineWhileALineIsBegun) {
  UnreadPipe pipe(/*size=*/4096);
  auto writer = std::make_unique<LineWriter>(pipe.writeEnd(), Mode::queued);
  writer->writeLine(makeLine(5, 0, 11000));
  pollfd readable{pipe.readEnd(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 30000), 1) << "the line was never begun";
  const bool returned = returnsWithoutBlocking(
      [&] { writer->holdForExit(LineWriter::Clock::now() + std::chrono::milliseconds(250)); },
      [&] { pipe.startReading(); });
  EXPECT_TRUE(returned) << "the end of the process waited for a begun line";
}

// ---- two writers on one pipe ----

// Standard output and standard error sent to the same pipe take turns: a line one of them has
// begun (longer than the pipe) is finished before the other writes, and no line is mixed into
// another however the reader takes them.
TEST(PipeWriteRules, TwoWritersOfOnePipeNeverMixTheirLines) {
  CapturedPipe pipe(/*chunk=*/700);
  ASSERT_EQ(::fcntl(pipe.writeEnd(), F_SETPIPE_SZ, 16384), 16384);
  auto out = std::make_unique<LineWriter>(pipe.writeEnd(), Mode::queued);
  auto err = std::make_unique<LineWriter>(pipe.writeEnd(), Mode::diagnostic, kRoomyQueue);
  const testing::SharedOutputLines lines(300);
  lines.write(*out, *err);
  out.reset();
  err.reset();
  lines.expectWholeAndInOrder(pipe.finish());
}

// The last words of a process that is ending go out only in their turn and only if the pipe
// takes them at once: a line the other writer has begun is not cut, and nothing waits.
TEST(PipeWriteRules, ALineWrittenAtOnceWaitsForNoTurnAndCutsNoLine) {
  UnreadPipe pipe(/*size=*/4096);
  auto out = std::make_unique<LineWriter>(pipe.writeEnd(), Mode::queued);
  auto err = std::make_unique<LineWriter>(pipe.writeEnd(), Mode::diagnostic);
  const std::string line = makeLine(6, 0, 11000);
  out->writeLine(line);
  EXPECT_EQ(pipe.read(4096), line.substr(0, 4096));  // begun on the empty pipe
  bool written = true;
  EXPECT_TRUE(returnsWithoutBlocking([&] { written = err->writeLineAtOnce("last words"); }, [&] { pipe.startReading(); }));
  EXPECT_FALSE(written) << "written into the middle of a begun line";
  EXPECT_EQ(pipe.read(line.size() + 1 - 4096), line.substr(4096) + "\n");
  EXPECT_TRUE(out->waitUntilWritten());
  EXPECT_TRUE(err->writeLineAtOnce("last words"));
  out.reset();
  err.reset();
  EXPECT_EQ(pipe.finish(), "last words\n");
}

}  // namespace
}  // namespace kestrix
