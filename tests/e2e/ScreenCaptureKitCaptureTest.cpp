// Capture through the ScreenCaptureKit backend, end to end: forced on the default machine and
// chosen by the OS version on macOS 13.6. Start, a few seconds of accelerated machine time,
// stop: audio lines that decode to 4092-byte chunks, the stream created, started and stopped,
// exit status 0.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/Base64Decode.h"
#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

bool hasAudioLines(const RunProgress& p, std::size_t count) {
  std::size_t n = 0;
  for (const auto& line : p.outLines()) if (line.find(R"("type":"audio")") != std::string::npos) ++n;
  return n >= count;
}

struct SckCase {
  std::string name;
  std::string scenario;
  std::vector<std::string> args;
  std::string usingLine;
};

class ScreenCaptureKitCaptureTest : public ::testing::TestWithParam<SckCase> {};

TEST_P(ScreenCaptureKitCaptureTest, StartsStreamsChunksAndStops) {
  const SckCase& c = GetParam();
  const std::string tracePath =
      ::testing::TempDir() + "kestrix-sck-e2e-" + c.name + "-" + std::to_string(::getpid()) + ".jsonl";
  std::remove(tracePath.c_str());

  RunOptions o;
  o.args = c.args;
  o.env["KESTRIX_SIM_SCENARIO"] = c.scenario;
  o.env["KESTRIX_SIM_TRACE"] = tracePath;
  o.timeoutSeconds = 60;
  o.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands.")).writeLine(R"({"command":"start"})"),
      Step::whenOut([](const RunProgress& p) { return hasAudioLines(p, 60); }).writeLine(R"({"command":"stop"})"),
      Step::whenOut(outContains("ScreenCaptureKit capture stopped.")).close(),
  };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.err;

  std::vector<std::string> statuses;
  std::size_t audio = 0;
  for (const auto& line : r.outLines()) {
    if (line.rfind("{", 0) != 0) continue;  // the plain "[HFP Check]" lines
    const auto j = nlohmann::json::parse(line);
    if (j.value("type", "") == "audio") {
      ++audio;
      EXPECT_EQ(j["channels"], "stereo");
      EXPECT_EQ(testing::decodeBase64(j["data"].get<std::string>()).value_or("").size(), 4092U) << line.substr(0, 80);
    } else if (j.contains("message")) {
      statuses.push_back(j["message"].get<std::string>());
    }
    EXPECT_FALSE(j.value("status", "") == "error") << line;
  }
  EXPECT_GE(audio, 60U);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), c.usingLine);
  for (const char* expected :
       {"Initializing ScreenCaptureKit audio capture...", "ScreenCaptureKit access verified.",
        "ScreenCaptureKit stream configured for audio output (macOS 13+).",
        "ScreenCaptureKit stream and Mic engine started.", "Stopping ScreenCaptureKit capture...",
        "ScreenCaptureKit capture stopped."}) {
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), expected), statuses.end()) << expected;
  }

  std::ifstream trace(tracePath);
  std::vector<std::string> events;
  for (std::string line; std::getline(trace, line);) {
    const auto j = nlohmann::json::parse(line);
    const std::string event = j.value("event", "");
    if (event.rfind("stream", 0) == 0) events.push_back(event);
  }
  std::remove(tracePath.c_str());
  EXPECT_EQ(events, (std::vector<std::string>{"streamCreated", "streamOutputAdded", "streamStarted", "streamStopped"}));
}

INSTANTIATE_TEST_SUITE_P(
    Backends, ScreenCaptureKitCaptureTest,
    ::testing::Values(SckCase{"ForcedOnDefaultMachine", R"({"clock": {"mode": "accelerated", "factor": 20}})",
                              {"capture", "--force-sck"}, "Using ScreenCaptureKit (Forced) backend."},
                      SckCase{"ChosenOnMacOS13", R"({"osVersion": "13.6.0", "clock": {"mode": "accelerated", "factor": 20}})",
                              {"capture"}, "Using ScreenCaptureKit (CoreAudio Unavailable, OS >= 13.0) backend."}),
    [](const ::testing::TestParamInfo<SckCase>& param) { return param.param.name; });

TEST(ScreenCaptureKitCapture, AStreamStoppedByTheSystemEndsCaptureWithOneErrorLine) {
  RunOptions o;
  o.args = {"capture", "--force-sck"};
  o.env["KESTRIX_SIM_SCENARIO"] =
      R"({"clock": {"mode": "accelerated", "factor": 20},
          "timeline": [{"at": 4, "event": "stopStreamWithError", "description": "The display went away."}]})";
  o.timeoutSeconds = 60;
  const std::string errorLine =
      R"({"message":"ScreenCaptureKit stream stopped with error: The display went away.","status":"error"})";
  o.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands.")).writeLine(R"({"command":"start"})"),
      Step::whenOut(hasLine(errorLine)).writeLine(R"({"command":"stop"})").close(),
  };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = r.outLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), errorLine), 1);
  EXPECT_EQ(r.out.find("Stopping ScreenCaptureKit capture..."), std::string::npos) << "nothing left to stop";
}

TEST(ScreenCaptureKitCapture, AStreamThatCannotStartFailsTheStartAndTheNextStartWorks) {
  RunOptions o;
  o.args = {"capture", "--force-sck"};
  o.env["KESTRIX_SIM_SCENARIO"] =
      R"({"clock": {"mode": "accelerated", "factor": 20},
          "timeline": [{"at": 0, "event": "screenCaptureFaults", "start": 1}]})";
  o.timeoutSeconds = 60;
  const std::string failed =
      R"({"message":"Failed to start ScreenCaptureKit capture: The stream failed to start.","status":"error"})";
  o.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands.")).writeLine(R"({"command":"start"})"),
      Step::whenOut(hasLine(failed)).writeLine(R"({"command":"start"})"),
      Step::whenOut(outContains(R"("type":"audio")")).writeLine(R"({"command":"stop"})"),
      Step::whenOut(outContains("ScreenCaptureKit capture stopped.")).close(),
  };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace kestrix::e2e
