// The chunk queue and the flusher thread: order, drain on stop, a stop that does not wait,
// the reports for a chunk that cannot be rendered, and whole lines under load.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../capture/FakeCaptureBackends.h"
#include "RedirectedOutput.h"
#include "cli/Capture.h"
#include "protocol/Json.h"

namespace kestrix::cli {
namespace {

using testing::Counter;
using testing::Gate;
using testing::RedirectedOutput;

// Upper bound for each wait on the flusher thread. A test whose thread never ends fails here by
// time-out rather than hanging the run.
constexpr std::chrono::seconds kDrain{60};

// Builds a distinct 4092-byte chunk for each n. Byte i is byte (i % 4) of n plus i, kept to its
// low 8 bits, so chunks for different n differ in their first four bytes. For n = 2: byte 0 is 2 +
// 0 = 2, and byte 1 is (2 >> 8) + 1 = 1. The equality test in the render-failure case relies on
// this.
AudioData numberedChunk(std::uint32_t n) {
  AudioData chunk(4092);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((n >> (8 * (i % 4))) + i);
  return chunk;
}

// The line a chunk is expected to produce, made with the same renderAudioLine that the default
// path of makeCapture calls. Expectations therefore follow the renderer rather than fixed text.
std::string audioLine(const AudioData& chunk) {
  std::string line;
  renderAudioLine(chunk.data(), chunk.size(), line);
  return line;
}

// Each test gets its own redirected stdout and stderr, a gate and a counter. The capture created
// in a test body is destroyed before these fields, so the renderer's captured `this` stays valid
// while the thread runs.
class FlusherTest : public ::testing::Test {
 protected:
  // A command whose renderer first waits at `gate` (open unless a test closes it).
  std::shared_ptr<Capture> makeCapture(std::function<bool(const AudioData&, std::string&)> render = {}) {
    Capture::Options options;
    // Counts the call before blocking at the gate. `rendering.waitFor(1)` then proves the flusher
    // thread has taken a chunk off the queue and is held inside the renderer.
    options.renderAudioLine = [this, render](const AudioData& chunk, std::string& out) {
      rendering.add();
      gate.wait();
      // A custom renderer decides success. Returning false is how a test makes a chunk fail to
      // render; the default path always reports success.
      if (render) return render(chunk, out);
      renderAudioLine(chunk.data(), chunk.size(), out);
      return true;
    };
    return Capture::make(std::move(options));
  }

  RedirectedOutput output;
  Gate gate;
  Counter rendering;
};

TEST_F(FlusherTest, StopOnAnEmptyQueueEndsWithoutWriting) {
  auto capture = makeCapture();
  capture->startFlusherThread();
  capture->stopFlusherThread();
  EXPECT_TRUE(capture->waitForFlusherThread(kDrain));
  EXPECT_EQ(output.out(), "");
}

TEST_F(FlusherTest, QueuedChunksAreWrittenInOrderBeforeTheThreadEnds) {
  auto capture = makeCapture();
  // The gate is closed before the thread starts, so chunk 0 is held in the renderer. Chunks 1 to 4
  // and the one sent after the stop request must then wait in the queue, which tests that the
  // queue drains in order.
  gate.close();
  capture->startFlusherThread();
  capture->didOutputStereo(numberedChunk(0));
  ASSERT_TRUE(rendering.waitFor(1));  // the thread holds chunk 0; the rest wait in the queue
  for (std::uint32_t n = 1; n < 5; ++n) capture->didOutputStereo(numberedChunk(n));
  capture->stopFlusherThread();
  // Appended after the stop request, before the queue ran empty: still written.
  capture->didOutputStereo(numberedChunk(5));
  gate.open();
  ASSERT_TRUE(capture->waitForFlusherThread(kDrain));
  std::vector<std::string> expected;
  // Chunks 0 through 5 are expected in the order they were appended, including chunk 5, which was
  // appended after the stop.
  for (std::uint32_t n = 0; n < 6; ++n) expected.push_back(audioLine(numberedChunk(n)));
  EXPECT_EQ(output.outLines(), expected);
}

TEST_F(FlusherTest, StopReturnsWhileTheWriterIsBlocked) {
  auto capture = makeCapture();
  gate.close();
  capture->startFlusherThread();
  capture->didOutputStereo(numberedChunk(1));
  ASSERT_TRUE(rendering.waitFor(1));
  capture->stopFlusherThread();  // returns although the thread cannot finish
  // Nothing reaches stdout while the renderer is blocked, so the stop did not wait for the write.
  EXPECT_EQ(output.out(), "");
  gate.open();
  ASSERT_TRUE(capture->waitForFlusherThread(kDrain));
  EXPECT_EQ(output.outLines(), std::vector<std::string>{audioLine(numberedChunk(1))});
}

TEST_F(FlusherTest, AChunkThatCannotBeRenderedIsDroppedWithThreeReports) {
  // Only chunk 2 fails. Its stdout line is replaced by a JSON error message, chunks 1 and 3 still
  // appear around it, and stderr gets exactly two reports.
  auto capture = makeCapture([](const AudioData& chunk, std::string& out) {
    if (chunk == numberedChunk(2)) return false;
    renderAudioLine(chunk.data(), chunk.size(), out);
    return true;
  });
  capture->startFlusherThread();
  for (std::uint32_t n = 1; n <= 3; ++n) capture->didOutputStereo(numberedChunk(n));
  capture->stopFlusherThread();
  ASSERT_TRUE(capture->waitForFlusherThread(kDrain));
  EXPECT_EQ(output.outLines(),
            (std::vector<std::string>{
                audioLine(numberedChunk(1)),
                R"({"message":"CLI_ERROR in FlusherThread: Failed to encode audio data chunk to JSON. Data lost.","status":"error"})",
                audioLine(numberedChunk(3))}));
  auto err = output.errLines();
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0], "ERROR in FlusherThread: Failed to encode AudioDataMessage to JSON. Chunk dropped.");
  // `rfind(prefix, 0) == 0` checks only that the line starts with the prefix. The rest of the
  // logger line, after "flusherThreadLoop():", is not compared.
  EXPECT_EQ(err[1].rfind("[ERROR][Kestrix] ERROR in FlusherThread: Failed to encode AudioDataMessage to JSON. Chunk "
                         "dropped. - AudioDataMessage dropped. in: flusherThreadLoop():",
                         0),
            0u)
      << err[1];
}

TEST_F(FlusherTest, StartClearsAnEarlierStopRequest) {
  auto capture = makeCapture();
  // A stop request before start must be cleared by `startFlusherThread`. Otherwise the thread
  // could end on an empty queue before chunk 7 arrives, and `rendering` would never reach 1.
  capture->stopFlusherThread();  // before the thread exists
  capture->startFlusherThread();
  capture->didOutputStereo(numberedChunk(7));
  ASSERT_TRUE(rendering.waitFor(1));
  capture->stopFlusherThread();
  ASSERT_TRUE(capture->waitForFlusherThread(kDrain));
  EXPECT_EQ(output.outLines(), std::vector<std::string>{audioLine(numberedChunk(7))});
}

TEST_F(FlusherTest, TenThousandChunksBesideStatusLinesStayWholeAndInOrder) {
  constexpr std::uint32_t kChunks = 10000;
  constexpr int kStatusLines = 2000;
  Capture::Options options;  // the real renderer
  auto capture = Capture::make(std::move(options));
  capture->startFlusherThread();
  // Audio chunks and status lines are written from two threads at once. Every stdout line must
  // stay whole, and each kind keeps its own order.
  std::thread producer([&] {
    for (std::uint32_t n = 0; n < kChunks; ++n) capture->didOutputStereo(numberedChunk(n));
  });
  std::thread reporter([&] {
    for (int i = 0; i < kStatusLines; ++i) capture->didUpdate("debug", "status " + std::to_string(i));
  });
  producer.join();
  reporter.join();
  capture->stopFlusherThread();
  ASSERT_TRUE(capture->waitForFlusherThread(kDrain));

  const std::string text = output.out();
  ASSERT_FALSE(text.empty());
  // A final newline means the last line is whole; `splitLines` would otherwise return the torn
  // tail as a line.
  ASSERT_EQ(text.back(), '\n');
  std::uint32_t nextChunk = 0;
  int nextStatus = 0;
  for (const std::string& line : RedirectedOutput::splitLines(text)) {
    // With no callback and exceptions turned off, malformed text gives a discarded value instead
    // of throwing, so a torn line becomes an assertion failure that shows the line.
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << "torn line: " << line.substr(0, 120);
    // Audio lines are told apart by a "type" key. Any other line must be the next status message
    // in sequence.
    if (value.contains("type")) {
      // Checked before indexing, so an extra chunk line fails here instead of being compared
      // against a chunk that was never sent.
      ASSERT_LT(nextChunk, kChunks);
      ASSERT_EQ(line, audioLine(numberedChunk(nextChunk))) << "chunk " << nextChunk;
      ++nextChunk;
    } else {
      ASSERT_EQ(value["message"], "status " + std::to_string(nextStatus));
      ++nextStatus;
    }
  }
  // The final counts show that no chunk or status line was lost.
  EXPECT_EQ(nextChunk, kChunks);
  EXPECT_EQ(nextStatus, kStatusLines);
}

}  // namespace
}  // namespace kestrix::cli
