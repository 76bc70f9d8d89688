// Two starts in one write, through the binary: the start read first captures with its
// settings, and the later one is answered that capture is already in progress. The machine
// plays a click every 0.0625 s, so the distance between clicks in the system channel tells the
// rate the audio was converted to (1000 samples at 16 kHz, 3000 at 48 kHz).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/CapturedAudio.h"
#include "support/PausableStdout.h"
#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

constexpr const char* kClicksProcess =
    R"("processes": [{"pid": 4242, "bundleId": "com.example.clicks", "runningOutput": true,
                      "sound": {"kind": "clicks", "interval": 0.0625, "amplitude": 0.9, "length": 0.00153}}])";
constexpr std::size_t kClickDistanceAt16k = 1000;
constexpr int kCycles = 8;
constexpr std::size_t kAudioLinesPerCycle = 60;
constexpr const char* kAudio = R"("type":"audio")";

const std::string kTwoStarts =
    R"({"command":"start","config":{"sampleRate":16000,"channels":2}})"
    "\n"
    R"({"command":"start","config":{"sampleRate":48000,"channels":2}})"
    "\n";

struct StartOrderCase {
  std::string name;
  std::vector<std::string> args;
  std::string backend;  // as its status lines name it
  std::string running;  // its status line once capture runs
};

void PrintTo(const StartOrderCase& c, std::ostream* os) { *os << c.name; }

class StartOrder : public ::testing::TestWithParam<StartOrderCase> {};

TEST_P(StartOrder, TheStartReadFirstCapturesWithItsSettings) {
  const StartOrderCase& c = GetParam();
  const std::string inProgress =
      R"({"message":")" + c.backend + R"( capture already in progress.","status":"warning"})";
  const std::string stopped = c.backend + " capture stopped.";

  RunOptions o;
  o.args = c.args;
  o.env["KESTRIX_SIM_SCENARIO"] = std::string(R"({"clock": {"mode": "unpaced"}, )") + kClicksProcess + "}";
  o.timeoutSeconds = 60;
  // Each cycle: both starts in one write; once the later one is answered, capture runs and
  // the cycle's audio flows, stop; once stopped, the next cycle.
  auto audioAtCycleStart = std::make_shared<std::vector<std::size_t>>(static_cast<std::size_t>(kCycles), 0);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const auto n = static_cast<std::size_t>(cycle);
    o.steps.push_back(Step::whenOut([=](const RunProgress& p) {
                        const bool ready = p.out.find("Kestrix ready to receive commands.") != std::string::npos &&
                                           countOccurrences(p.out, stopped) >= n;
                        if (ready) (*audioAtCycleStart)[n] = countOccurrences(p.out, kAudio);
                        return ready;
                      }).write(kTwoStarts));
    o.steps.push_back(Step::whenOut([=](const RunProgress& p) {
                        return countOccurrences(p.out, inProgress) >= n + 1 &&
                               countOccurrences(p.out, c.running) >= n + 1 &&
                               countOccurrences(p.out, kAudio) >= (*audioAtCycleStart)[n] + kAudioLinesPerCycle;
                      }).writeLine(R"({"command":"stop"})"));
  }
  o.steps.push_back(Step::whenOut([=](const RunProgress& p) {
                      return countOccurrences(p.out, stopped) >= static_cast<std::size_t>(kCycles);
                    }).close());
  const RunResult r = runKestrix(o);
  std::string replies;  // what the tool wrote besides audio
  for (const auto& line : r.outLines()) {
    if (line.find(R"("type":"audio")") == std::string::npos) replies += line + "\n";
  }
  ASSERT_FALSE(r.timedOut) << replies << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lineCount(r, inProgress), static_cast<std::size_t>(kCycles));

  // Every distance between clicks is the one at 16 kHz, except across each stop and start (two
  // there when a capture began in the middle of a click, whose onset then comes late), and where
  // a drift fix dropped samples. A capture at another rate would put some 60 distances off.
  const auto distances = intervals(clickStarts(chunkChannel(audioChunks(r), 1)));
  ASSERT_GE(distances.size(), 20u);
  const auto off = static_cast<std::size_t>(std::count_if(
      distances.begin(), distances.end(), [](std::size_t d) { return d != kClickDistanceAt16k; }));
  const std::size_t driftFixes = countOccurrences(r.err, "Drift fix:");
  std::string offDistances;  // where the distance is not the one at 16 kHz
  for (std::size_t i = 0; i < distances.size(); ++i) {
    if (distances[i] != kClickDistanceAt16k) offDistances += " #" + std::to_string(i) + "=" + std::to_string(distances[i]);
  }
  EXPECT_LE(off, 2 * static_cast<std::size_t>(kCycles) + driftFixes) << offDistances << "\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Backends, StartOrder,
    ::testing::Values(StartOrderCase{"CoreAudio", {"capture"}, "CoreAudio", "CoreAudio mic engine and system IO started."},
                      StartOrderCase{"ScreenCaptureKit", {"capture", "--force-sck"}, "ScreenCaptureKit",
                                     "ScreenCaptureKit stream and Mic engine started."}),
    [](const ::testing::TestParamInfo<StartOrderCase>& p) { return p.param.name; });

}  // namespace
}  // namespace kestrix::e2e
