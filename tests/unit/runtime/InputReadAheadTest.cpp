// The read-ahead of the capture command's input: the end of a pipe whose writer has gone is
// seen while the read-ahead holds all it may, every line written before is still handed out,
// and a stop ends a reader that waits for room.

#include "runtime/InputReadAhead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace kestrix {
namespace {

// Generous bound that only keeps a broken test from hanging.
constexpr std::chrono::seconds kHangGuard{30};

// More lines than the read-ahead holds, small enough together to sit in a pipe.
constexpr std::size_t kLines = InputReadAhead::kMaxLines + 100;

std::string numberedLine(std::size_t i) { return "line " + std::to_string(i); }

class FullReadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    std::string all;
    for (std::size_t i = 0; i < kLines; ++i) all += numberedLine(i) + "\n";
    ASSERT_EQ(::write(fds_[1], all.data(), all.size()), static_cast<ssize_t>(all.size()));
  }
  void TearDown() override {
    closeWriteEnd();
    ::close(fds_[0]);
  }
  void closeWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Waits until the reader has taken every byte written (it then holds all it may).
  void waitUntilDrained() const {
    int pending = 1;
    while (::ioctl(fds_[0], FIONREAD, &pending) == 0 && pending > 0) std::this_thread::yield();
  }

  int fds_[2] = {-1, -1};
};

TEST_F(FullReadAhead, SeesTheWriterGoWithoutALineTakenAndStillHandsOutEveryLine) {
  std::promise<void> endSeen;
  InputReadAhead input(fds_[0], [&] { endSeen.set_value(); });
  waitUntilDrained();
  closeWriteEnd();
  ASSERT_EQ(endSeen.get_future().wait_for(kHangGuard), std::future_status::ready)
      << "the end of the input was not seen while the read-ahead was full";
  for (std::size_t i = 0; i < kLines; ++i) {
    const auto line = input.next();
    ASSERT_TRUE(line.has_value()) << "line " << i;
    EXPECT_EQ(line->text, numberedLine(i));
  }
  EXPECT_FALSE(input.next().has_value());
  EXPECT_FALSE(input.failed());
}

TEST_F(FullReadAhead, AStopEndsAReaderThatWaitsForRoom) {
  std::promise<void> endSeen;
  auto input = std::make_unique<InputReadAhead>(fds_[0], [&] { endSeen.set_value(); });
  waitUntilDrained();
  // The writer's end is seen while the reader waits for room, which it then goes on doing.
  closeWriteEnd();
  ASSERT_EQ(endSeen.get_future().wait_for(kHangGuard), std::future_status::ready);
  input->stop();
  EXPECT_FALSE(input->next().has_value());
  // Joins the reading thread, which only the stop can end now.
  auto destroyed = std::async(std::launch::async, [&] { input.reset(); });
  EXPECT_EQ(destroyed.wait_for(kHangGuard), std::future_status::ready) << "the reader did not end";
}

}  // namespace
}  // namespace kestrix
