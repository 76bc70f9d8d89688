// Lines to a local stream socket, as a host that starts the tool with socket pairs for its
// standard streams gives it: whole lines to a slow reader, nothing held by a socket nobody
// reads, and a peer that goes away.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PipeFixtures.h"
#include "support/Eventually.h"
#include "runtime/LineWriter.h"

namespace kestrix {
namespace {

using testing::makeLine;
using testing::returnsWithoutBlocking;
using testing::splitLines;
using Mode = LineWriter::Mode;

using testing::kRoomyQueue;

// A connected pair of local stream sockets: the writer gets one end, the test reads the other.
class SocketPair {
 public:
  explicit SocketPair(int sendBuffer = 0) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    if (sendBuffer > 0) {
      EXPECT_EQ(::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    }
  }
  ~SocketPair() {
    closePeer();
    if (reader_.joinable()) reader_.join();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  int writeEnd() const { return fds_[0]; }
  // Reads on a thread, `chunk` bytes at a time, until the writer's end is closed.
  void startReading(std::size_t chunk = 65536) {
    if (reader_.joinable()) return;
    reader_ = std::thread([this, chunk] {
      std::string buffer(chunk, '\0');
      for (ssize_t n; (n = ::read(fds_[1], buffer.data(), buffer.size())) > 0;) {
        bytes_.append(buffer.data(), static_cast<std::size_t>(n));
      }
    });
  }
  // Closes the writer's end and returns everything read.
  const std::string& finish() {
    ::shutdown(fds_[0], SHUT_WR);
    startReading();
    reader_.join();
    return bytes_;
  }
  void closePeer() {
    if (fds_[1] >= 0 && !reader_.joinable()) {
      ::close(fds_[1]);
      fds_[1] = -1;
    }
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string bytes_;
};

class SocketLineWriterTest : public ::testing::TestWithParam<Mode> {};

TEST_P(SocketLineWriterTest, ASlowReaderGetsEveryLineWhole) {
  SocketPair socket(/*sendBuffer=*/32768);
  auto writer = std::make_unique<LineWriter>(socket.writeEnd(), GetParam(), kRoomyQueue);
  socket.startReading(/*chunk=*/700);
  std::string expected;
  for (int i = 0; i < 60; ++i) {
    const std::string line = makeLine(i % 3, i, 100 + static_cast<std::size_t>(i) * 197);  // up to 11.7 KB
    writer->writeLine(line);
    expected += line + "\n";
  }
  EXPECT_TRUE(writer->waitUntilWritten());
  writer.reset();
  EXPECT_EQ(socket.finish(), expected);
}

// Nobody reads: every call returns, the end of the process is not held, and what the reader
// finds later is whole lines.
TEST_P(SocketLineWriterTest, ASocketNobodyReadsHoldsNothingAndCutsNoLine) {
  SocketPair socket(/*sendBuffer=*/16384);
  auto writer = std::make_unique<LineWriter>(socket.writeEnd(), GetParam(), kRoomyQueue);
  const bool returned = returnsWithoutBlocking(
      [&] {
        for (int i = 0; i < 100; ++i) writer->writeLine(makeLine(7, i, 3000));
        writer->holdForExit(LineWriter::Clock::now() + std::chrono::milliseconds(100));
      },
      [&] { socket.startReading(); });
  EXPECT_TRUE(returned) << "a write blocked on the socket";
  writer.reset();
  std::string cut;
  const auto lines = splitLines(socket.finish(), &cut);
  EXPECT_EQ(cut, "") << "a line was cut";
  EXPECT_LT(lines.size(), 100u);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], makeLine(7, static_cast<int>(i), 3000));
}

TEST_P(SocketLineWriterTest, APeerThatWentAwayClosesTheStreamOnce) {
  SocketPair socket;
  socket.closePeer();
  auto writer = std::make_unique<LineWriter>(socket.writeEnd(), GetParam(), kRoomyQueue);
  std::atomic<int> calls{0};
  writer->setOnClosed([&] { calls.fetch_add(1); });
  for (int i = 0; i < 20; ++i) writer->writeLine(makeLine(8, i, 2000));
  EXPECT_FALSE(writer->waitUntilWritten());
  EXPECT_TRUE(writer->isClosed());
  // The handler runs on the thread that saw the peer go, outside every lock.
  EXPECT_TRUE(testing::eventually([&] { return calls.load() > 0; }));
  EXPECT_EQ(calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, SocketLineWriterTest, ::testing::Values(Mode::diagnostic, Mode::queued),
                         testing::modeName);

}  // namespace
}  // namespace kestrix
