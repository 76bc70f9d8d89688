// A pipe whose reader raises no inotify event (as splice(2) readers before Linux 6.5 do),
// modelled by watches that never fire: the writer still looks at the pipe again after a short
// pause, so a reader that takes the lines at once or in bursts gets every line, whole and in
// order.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "PipeFixtures.h"
#include "runtime/LineWriter.h"
#include "support/DeafReadWatch.h"
#include "support/Eventually.h"

namespace kestrix {
namespace {

using testing::makeLine;
using testing::UnreadPipe;
using Mode = LineWriter::Mode;

struct SilentReaderCase {
  const char* name;
  Mode mode;
  std::chrono::milliseconds readEvery;  // 0: reads as soon as there is something
};

void PrintTo(const SilentReaderCase& c, std::ostream* os) { *os << c.name; }

class SilentReaderTest : public ::testing::TestWithParam<SilentReaderCase> {
 protected:
  void SetUp() override { testing::setDeafReadWatches(true); }
  void TearDown() override { testing::setDeafReadWatches(false); }
};

TEST_P(SilentReaderTest, GetsEveryLineWhole) {
  const SilentReaderCase& c = GetParam();
  UnreadPipe pipe(/*size=*/16384);
  // Lines longer than PIPE_BUF go only into an empty pipe, which only a look at it shows.
  auto writer = std::make_unique<LineWriter>(pipe.writeEnd(), c.mode, testing::kRoomyQueue);
  std::atomic<bool> stop{false};
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    while (!stop.load()) {
      if (c.readEvery.count() > 0) std::this_thread::sleep_for(c.readEvery);
      pollfd readable{pipe.readEnd(), POLLIN, 0};
      if (::poll(&readable, 1, 10) <= 0) continue;
      const ssize_t n = ::read(pipe.readEnd(), buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  std::string expected;
  for (int i = 0; i < 60; ++i) {
    const std::string line = makeLine(1, i, 5500);
    writer->writeLine(line);
    expected += line + "\n";
  }
  const bool written = writer->waitUntilWritten(LineWriter::Clock::now() + testing::kHangGuard);
  EXPECT_TRUE(written) << "the writer waited for an event that never came";
  if (!written) writer->setDeadline(LineWriter::Clock::now());  // lets the writer go
  writer.reset();
  EXPECT_TRUE(testing::eventually([&] { return pipe.holds() == 0; }));
  stop = true;
  reader.join();
  received += pipe.finish();
  EXPECT_TRUE(received == expected) << "lines lost, repeated or cut";
}

INSTANTIATE_TEST_SUITE_P(
    Readers, SilentReaderTest,
    ::testing::Values(SilentReaderCase{"QueuedReadAtOnce", Mode::queued, std::chrono::milliseconds(0)},
                      SilentReaderCase{"QueuedReadInBursts", Mode::queued, std::chrono::milliseconds(20)},
                      SilentReaderCase{"DiagnosticReadAtOnce", Mode::diagnostic, std::chrono::milliseconds(0)},
                      SilentReaderCase{"DiagnosticReadInBursts", Mode::diagnostic, std::chrono::milliseconds(20)}),
    [](const ::testing::TestParamInfo<SilentReaderCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kestrix
