// The ScreenCaptureKit backend when the host stops it while a start waits for the platform
// (the screen-content request, the pause between permission polls), when a stop meets the end
// of a start, and which stream may feed a capture after a restart could not stop the old one.
//
// Machine time runs slowly in the waiting cases, so a wait that does not end at the stop
// would outlast the bound by far; nothing waits on wall time for the backend to reach a point.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ScreenCaptureKitTestSupport.h"
#include "platform/Clock.h"
#include "platform/sim/Machine.h"
#include "platform/sim/SimDeviceScheduler.h"
#include "platform/sim/SimScreenCapture.h"
#include "support/Eventually.h"

namespace kestrix::sck_test {
namespace {

using kestrix::testing::eventually;

constexpr const char* kWaitingForPermission =
    "Waiting for Screen & System Audio Recording permission... Please grant access in the dialog.";

// Counts the machine's screen-content requests through its trace.
class ContentRequests {
 public:
  ContentRequests() : path_("/tmp/kestrix-sck-host-stop-" + std::to_string(::getpid()) + ".jsonl") {
    std::remove(path_.c_str());
    sim::machine().setTraceFile(path_);
  }
  ~ContentRequests() {
    sim::machine().setTraceFile("");
    std::remove(path_.c_str());
  }
  ContentRequests(const ContentRequests&) = delete;
  ContentRequests& operator=(const ContentRequests&) = delete;

  std::size_t count() const {
    std::ifstream in(path_);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"shareableContentRequested\"") != std::string::npos) ++n;
    }
    return n;
  }

 private:
  std::string path_;
};

// ---- a stop while the start waits for the platform ----

struct PlatformWait {
  const char* name;
  sim::ScreenPermission::Result answer;
  double firstDelay;   // machine seconds until the first request is answered
  double laterDelay;   // the same for the requests of the permission wait
  std::size_t stopAtRequest;  // the stop comes once this many requests were made
  const char* heldAt;  // the report in which the start is held while the delay changes (or "")
};

void PrintTo(const PlatformWait& w, std::ostream* os) { *os << w.name; }

class StopDuringPlatformWaitTest : public ScreenCaptureKitTest, public ::testing::WithParamInterface<PlatformWait> {};

TEST_P(StopDuringPlatformWaitTest, TheStartGivesUpAtOnceAndReportsNothingMore) {
  const PlatformWait& w = GetParam();
  ContentRequests requests;
  // One machine second lasts twenty real ones.
  sim::machine().setClock(sim::ClockMode::accelerated, 0.05);
  sim::machine().setScreenPermission(sim::ScreenPermission{w.answer, -3802, "", w.firstDelay});

  if (*w.heldAt != '\0') delegate->holdAt(w.heldAt);
  std::optional<std::string> failure;
  std::thread starter = startInBackground(&failure);
  if (*w.heldAt != '\0') {
    const bool held = delegate->waitUntilHeld();
    sim::machine().setScreenPermission(sim::ScreenPermission{w.answer, -3802, "", w.laterDelay});
    delegate->release();
    ASSERT_TRUE(held);
  }
  const bool requested = eventually([&] { return requests.count() >= w.stopAtRequest; });
  const double stoppedAt = platform::monotonicNow();
  service->stop();
  starter.join();
  const double gaveUpAfter = platform::monotonicNow() - stoppedAt;
  ASSERT_TRUE(requested);

  EXPECT_LT(gaveUpAfter, 0.5) << "machine seconds the start went on waiting after the stop";
  ASSERT_TRUE(failure) << "the start gives up";
  EXPECT_TRUE(delegate->errors().empty()) << "a start the host stopped did not fail: " << delegate->errors().front();
  const auto statuses = delegate->statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), Status("status", "ScreenCaptureKit capture stopped."));
  for (const auto& s : statuses) {
    EXPECT_NE(s.first, "error") << s.second;
    EXPECT_NE(s.second, "ScreenCaptureKit access verified.");
    EXPECT_NE(s.second, "Screen & System Audio Recording permission granted.");
  }
  EXPECT_EQ(sim::screenCaptureCounters().created, 0U);
  EXPECT_FALSE(service->snapshot().isCapturing);

  // The host starts again and the machine answers at once: the new start captures, and no
  // late answer of the old requests reaches it.
  sim::machine().setClock(sim::ClockMode::unpaced);
  sim::machine().setScreenPermission(sim::ScreenPermission{});
  service->start(config());
  EXPECT_TRUE(service->snapshot().isCapturing);
  EXPECT_TRUE(delegate->waitForChunks(2));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StopDuringPlatformWaitTest,
    ::testing::Values(
        PlatformWait{"TheFirstRequestOfAGrantedAccess", sim::ScreenPermission::Result::granted, 2, 0, 1, ""},
        PlatformWait{"TheFirstRequestOfADeclinedAccess", sim::ScreenPermission::Result::declined, 2, 0, 1, ""},
        PlatformWait{"ThePauseBetweenPermissionPolls", sim::ScreenPermission::Result::declined, 0, 0, 2,
                     kWaitingForPermission},
        PlatformWait{"ARequestOfThePermissionWait", sim::ScreenPermission::Result::declined, 0, 2, 2,
                     kWaitingForPermission}),
    [](const ::testing::TestParamInfo<PlatformWait>& param) { return std::string(param.param.name); });

// ---- a stop meeting the end of a start ----

// The start has started its stream and writes its last report, about to hand the stream over
// as the running one, when the host stops. The stop comes a little before or after the report
// is out; whatever the order in which the two meet, no stream may be left running.
TEST_F(ScreenCaptureKitTest, AStopMeetingTheEndOfAStartLeavesNoStreamRunning) {
  std::mt19937 random(20260315);
  std::uniform_int_distribution<int> pause(0, 200);
  for (int round = 0; round < 200; ++round) {
    delegate->holdAt("ScreenCaptureKit stream and Mic engine started.");
    std::optional<std::string> failure;
    std::thread starter = startInBackground(&failure);
    const bool held = delegate->waitUntilHeld();
    std::thread stopper([this] { service->stop(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(pause(random));
    while (std::chrono::steady_clock::now() < until) {
    }
    delegate->release();
    starter.join();
    stopper.join();
    ASSERT_TRUE(held) << "round " << round;
    // A start that finished before the stop left its capture to that stop; one that did not
    // gave up. Either way nothing runs now.
    ASSERT_EQ(sim::screenCaptureCounters().running, 0U) << "a stream runs that nothing owns, round " << round;
    ASSERT_FALSE(service->snapshot().hasStream) << "round " << round;
  }
  EXPECT_TRUE(delegate->errors().empty());
}

// ---- the sample path after a restart that could not stop the old stream ----

TEST_F(ScreenCaptureKitTest, AStreamARestartCouldNotStopFeedsNothing) {
  service->start(config());
  ASSERT_TRUE(delegate->waitForChunks(2));
  sim::ScreenCaptureFaults faults;
  faults.stopFailures = 1;
  sim::setScreenCaptureFaults(faults);
  // The restart's attempt has claimed the capture and waits inside its first report: the old
  // stream runs on (its stop failed), the new one does not exist yet, and the microphone
  // engine is stopped.
  delegate->holdAt("Initializing ScreenCaptureKit audio capture...");
  const auto headphones = sim::machine().addDevice(sim::DeviceSpec::output("Headphones", "Headphones", 2));
  sim::machine().setDefaultOutput(headphones);
  ASSERT_TRUE(delegate->waitUntilHeld());
  EXPECT_TRUE(delegate->hasStatus("Failed to stop SCK stream during device change handling: The stream failed to stop."));
  ASSERT_EQ(sim::screenCaptureCounters().running, 1U) << "the old stream still delivers";

  // A second of machine time: some fifteen buffers of the old stream reach the backend.
  const double heldAt = platform::monotonicNow();
  const bool delivered = eventually([&] { return platform::monotonicNow() > heldAt + 1.0; });
  const auto state = service->snapshot();
  // The machine ends the old stream, which nothing else could stop now.
  sim::stopStreamsWithError(platform::PlatformError{platform::kSCStreamErrorDomain, -3821, "The display went away."});
  delegate->release();
  ASSERT_TRUE(delivered);
  EXPECT_TRUE(state.isCapturing);
  EXPECT_EQ(state.systemBuffered, 0U) << "the old stream's audio entered the new capture";

  ASSERT_TRUE(delegate->waitForStatus(
      "ScreenCaptureKit capture restarted successfully after device change (attempt 1/3)."));
  const std::size_t before = delegate->chunkCount();
  EXPECT_TRUE(delegate->waitForChunks(before + 2));
  EXPECT_TRUE(delegate->errors().empty()) << "the old stream's end is not the capture's: " << delegate->errors().front();
}

}  // namespace
}  // namespace kestrix::sck_test
