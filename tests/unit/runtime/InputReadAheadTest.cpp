// The read-ahead of the capture command's input: the end of a pipe whose writer has gone, or
// of a socket whose peer has shut down its writing side, is seen while the read-ahead holds
// all it may, every line written before is still handed out, and a stop ends a reader that
// waits for room.

#include "runtime/InputReadAhead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "InputPipe.h"
#include "support/Eventually.h"

namespace kestrix {
namespace {

using testing::kHangGuard;

// More lines than the read-ahead holds, small enough together to sit in a pipe.
constexpr std::size_t kLines = InputReadAhead::kMaxLines + 100;

std::string numberedLine(std::size_t i) { return "line " + std::to_string(i); }

using Kind = testing::InputPipe::Kind;

class FullReadAhead : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    std::string all;
    for (std::size_t i = 0; i < kLines; ++i) all += numberedLine(i) + "\n";
    pipe_.write(all);
  }

  testing::InputPipe pipe_{GetParam()};
};

TEST_P(FullReadAhead, SeesTheWriterGoWithoutALineTakenAndStillHandsOutEveryLine) {
  std::promise<void> endSeen;
  InputReadAhead input(pipe_.readEnd(), [&] { endSeen.set_value(); });
  pipe_.waitUntilDrained();
  pipe_.closeWriteEnd();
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

TEST_P(FullReadAhead, AStopEndsAReaderThatWaitsForRoom) {
  std::promise<void> endSeen;
  auto input = std::make_unique<InputReadAhead>(pipe_.readEnd(), [&] { endSeen.set_value(); });
  pipe_.waitUntilDrained();
  // The writer's end is seen while the reader waits for room, which it then goes on doing.
  pipe_.closeWriteEnd();
  ASSERT_EQ(endSeen.get_future().wait_for(kHangGuard), std::future_status::ready);
  input->stop();
  EXPECT_FALSE(input->next().has_value());
  // Joins the reading thread, which only the stop can end now.
  auto destroyed = std::async(std::launch::async, [&] { input.reset(); });
  EXPECT_EQ(destroyed.wait_for(kHangGuard), std::future_status::ready) << "the reader did not end";
}

INSTANTIATE_TEST_SUITE_P(Inputs, FullReadAhead, ::testing::Values(Kind::pipe, Kind::socket),
                         [](const ::testing::TestParamInfo<Kind>& input) {
                           return input.param == Kind::pipe ? "Pipe" : "Socket";
                         });

}  // namespace
}  // namespace kestrix
