// Where /proc/self/fd and inotify are missing, a pipe is written through the description the
// tool inherited (blocking here), only while the pipe is empty, looking at it again after
// pauses: a writer still never blocks, never cuts a line, and a reader gets everything.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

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

class InheritedPipeTest : public ::testing::TestWithParam<Mode> {
 protected:
  // A writer that cannot open a description of its own.
  std::unique_ptr<LineWriter> makeWriter(int fd) {
    return std::make_unique<LineWriter>(fd, LineWriter::Options{GetParam(), kRoomyQueue, /*ownDescription=*/false});
  }
};

TEST_P(InheritedPipeTest, ASlowReaderGetsEveryLineWhole) {
  CapturedPipe pipe(/*chunk=*/512);
  ASSERT_EQ(::fcntl(pipe.writeEnd(), F_SETPIPE_SZ, 16384), 16384);
  auto writer = makeWriter(pipe.writeEnd());
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    const std::string line = makeLine(i % 3, i, 100 + static_cast<std::size_t>(i) * 350);  // up to 13.7 KB
    writer->writeLine(line);
    expected += line + "\n";
  }
  if (GetParam() == Mode::queued) {
    const std::string longer = makeLine(9, 0, 40000);  // begun on the empty pipe, then in pieces
    writer->writeLine(longer);
    expected += longer + "\n";
  }
  EXPECT_TRUE(writer->waitUntilWritten());
  writer.reset();
  EXPECT_TRUE(pipe.finish() == expected) << "lines lost, repeated or cut";
}

TEST_P(InheritedPipeTest, APipeNobodyReadsHoldsNothingAndCutsNoLine) {
  UnreadPipe pipe(/*size=*/65536);
  const std::string fill(2999, '#');
  for (int i = 0; i < 15; ++i) ASSERT_EQ(::write(pipe.writeEnd(), (fill + "\n").data(), 3000), 3000);
  auto writer = makeWriter(pipe.writeEnd());
  const bool returned = returnsWithoutBlocking(
      [&] {
        for (int i = 0; i < 40; ++i) writer->writeLine(makeLine(1, i, 2000));
        writer->holdForExit(LineWriter::Clock::now() + std::chrono::milliseconds(100));
      },
      [&] { pipe.startReading(); });
  EXPECT_TRUE(returned) << "a write blocked on the pipe";
  writer.reset();
  std::string cut;
  const auto lines = splitLines(pipe.finish(), &cut);
  EXPECT_EQ(cut, "") << "a line was cut";
  ASSERT_GE(lines.size(), 15u);
  for (std::size_t i = 15; i < lines.size(); ++i) EXPECT_EQ(lines[i], makeLine(1, static_cast<int>(i - 15), 2000));
}

INSTANTIATE_TEST_SUITE_P(Modes, InheritedPipeTest, ::testing::Values(Mode::diagnostic, Mode::queued),
                         testing::modeName);

}  // namespace
}  // namespace kestrix
