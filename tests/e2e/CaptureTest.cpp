// The capture command through pipes: the first lines, replies, a machine where capture
// cannot be set up, and the audio itself (continuous, and as much as the machine played).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/Base64Decode.h"
#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

const std::string kReady = R"({"message":"Kestrix ready to receive commands.","status":"ready"})";

RunOptions capture(const std::string& stdinData, const std::string& scenario = {}, std::vector<std::string> args = {"capture"}) {
  RunOptions o;
  o.args = std::move(args);
  o.stdinData = stdinData;
  if (!scenario.empty()) o.env["KESTRIX_SIM_SCENARIO"] = scenario;
  return o;
}

struct BackendCase {
  std::string name;
  std::string scenario;
  std::vector<std::string> args;
  std::string usingLine;
};

void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

class CaptureBackendLineTest : public ::testing::TestWithParam<BackendCase> {};

TEST_P(CaptureBackendLineTest, AnnouncesTheBackendThenReady) {
  const BackendCase& c = GetParam();
  RunResult r = runKestrix(capture("", c.scenario, c.args));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.outLines(), (std::vector<std::string>{c.usingLine, kReady}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureBackendLineTest,
    ::testing::Values(
        BackendCase{"DefaultMachine", "", {"capture"}, R"({"message":"Using CoreAudio backend.","status":"status"})"},
        BackendCase{"NoSubcommand", "", {}, R"({"message":"Using CoreAudio backend.","status":"status"})"},
        BackendCase{"MacOs13", R"({"osVersion":"13.6.0"})", {"capture"},
                    R"({"message":"Using ScreenCaptureKit (CoreAudio Unavailable, OS >= 13.0) backend.","status":"status"})"},
        BackendCase{"Forced", "", {"capture", "--force-sck"},
                    R"({"message":"Using ScreenCaptureKit (Forced) backend.","status":"status"})"}),
    [](const ::testing::TestParamInfo<BackendCase>& param) { return param.param.name; });

struct SetupFailureCase {
  std::string name;
  std::vector<std::string> args;
  std::string errorLine;
};

void PrintTo(const SetupFailureCase& c, std::ostream* os) { *os << c.name; }

class CaptureSetupFailureTest : public ::testing::TestWithParam<SetupFailureCase> {};

TEST_P(CaptureSetupFailureTest, WritesTheErrorOnStandardErrorAndEndsWithStatus1) {
  const SetupFailureCase& c = GetParam();
  RunResult r = runKestrix(capture("{\"command\":\"start\"}\n", R"({"osVersion":"12.6.0"})", c.args));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  auto err = r.errLines();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err[0], c.errorLine);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureSetupFailureTest,
    ::testing::Values(
        SetupFailureCase{"Os12", {"capture"},
                         R"j({"message":"AudioCaptureService initialization failed: Audio capture setup failed: Unsupported (OS < 13.0)","status":"error"})j"},
        SetupFailureCase{"ForcedOnOs12", {"capture", "--force-sck"},
                         R"j({"message":"AudioCaptureService initialization failed: Audio capture setup failed: Unsupported (SCK Forced but OS < 13.0)","status":"error"})j"}),
    [](const ::testing::TestParamInfo<SetupFailureCase>& param) { return param.param.name; });

TEST(CaptureCommand, AnswersCommandsInOrderAndEndsWithItsInput) {
  RunResult r = runKestrix(capture("{\"command\":\"Start\"}\n\xff\n{\"command\":\"stop\"}\n{\"command\":\"setInputDevice\"}\n\n"));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = r.outLines();
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[1], kReady);
  EXPECT_EQ(lines[2], R"({"message":"Unknown command received: Start","status":"error"})");
  EXPECT_EQ(lines[3], R"({"message":"Failed to decode stdin line to UTF8 data.","status":"error"})");
  EXPECT_EQ(lines[4].rfind(R"({"message":"Failed to decode command JSON: )", 0), 0u) << lines[4];
  EXPECT_NE(lines[4].find(R"(. Received: ","status":"error"})"), std::string::npos) << lines[4];
}

// The crash context names the backend actually chosen (spool build only).
TEST(CaptureCommand, CrashContextNamesTheChosenBackend) {
  if (std::string(kSpoolBinary).empty()) GTEST_SKIP() << "no spool build";
  struct Case {
    std::string scenario;
    std::vector<std::string> args;
    std::string backend;
    bool forced;
  };
  for (const Case& c : {Case{"", {"capture"}, "CoreAudio", false},
                        Case{R"({"osVersion":"13.6.0"})", {"capture"}, "ScreenCaptureKit", false},
                        Case{"", {"capture", "--force-sck"}, "ScreenCaptureKit (forced)", true}}) {
    RunOptions o = capture("not json\n", c.scenario, c.args);
    o.binary = kSpoolBinary;
    RunResult r = runKestrix(o);
    ASSERT_EQ(r.status, 0) << r.err;
    bool found = false;
    for (const auto& event : spoolEvents(r)) {
      if (!event.contains("contexts") || !event["contexts"].contains("audio_backend")) continue;
      const auto& context = event["contexts"]["audio_backend"];
      EXPECT_EQ(context["backend"], c.backend);
      EXPECT_EQ(context["force_sck_flag"], c.forced);
      EXPECT_TRUE(context["macos_version"].is_string());
      found = true;
    }
    EXPECT_TRUE(found) << "no event carried the audio_backend context for " << c.backend;
  }
}

// ---- the audio ----

// The microphone hears a click every 0.125 s and the playing process clicks every 0.25 s:
// at 16 kHz exactly 2000 and 4000 samples apart. The machine runs unpaced, so its time is the
// time the devices delivered, whatever the load.
// The microphone's clicks are long enough to keep its gate open with the tap's 100 ms buffers.
const std::string kClickingMachine =
    R"({"clock":{"mode":"unpaced"},)"
    R"("devices":[{"name":"MacBook Pro Microphone","uid":"BuiltInMicrophoneDevice","transport":"bltn","inputChannels":1,)"
    R"("signal":{"kind":"clicks","interval":0.125,"length":0.005}},)"
    R"({"name":"MacBook Pro Speakers","uid":"BuiltInSpeakerDevice","transport":"bltn","outputChannels":2}],)"
    R"("processes":[{"pid":4242,"bundleId":"com.example.player","runningInput":false,"runningOutput":true,)"
    R"("sound":{"kind":"clicks","interval":0.25}}]})";

// Where each click begins: a sample above half scale after at least 200 quiet samples. The
// start of the stream does not count as quiet: capture may begin in the middle of a click.
std::vector<std::size_t> clickOnsets(const std::vector<std::int16_t>& samples) {
  std::vector<std::size_t> onsets;
  std::size_t quiet = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) < 16000) {
      ++quiet;
      continue;
    }
    if (quiet > 200) onsets.push_back(i);
    quiet = 0;
  }
  return onsets;
}

TEST(CaptureAudio, ClicksArriveAtExactIntervalsAndTheChunksMatchTheMachineTime) {
  TempDir dir;
  RunOptions o = capture("", kClickingMachine);
  o.env["KESTRIX_SIM_TRACE"] = dir.file("trace.jsonl");
  o.timeoutSeconds = 60;
  o.steps = {
      Step::whenOut(hasLine(kReady)).writeLine(R"({"command":"start"})"),
      Step::whenOut([](const RunProgress& p) {
        std::size_t audio = 0;
        for (std::size_t at = p.out.find(R"("type":"audio")"); at != std::string::npos;
             at = p.out.find(R"("type":"audio")", at + 1)) {
          ++audio;
        }
        return audio >= 150;
      }).writeLine(R"({"command":"stop"})"),
      Step::whenOut(outContains("CoreAudio capture stopped.")).close(),
  };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<std::int16_t> microphone;
  std::vector<std::int16_t> system;
  std::size_t chunks = 0;
  for (const auto& line : r.outLines()) {
    if (line.rfind(R"({"channels":"stereo","data":")", 0) != 0) continue;
    const auto json = nlohmann::json::parse(line);
    const auto bytes = testing::decodeBase64(json["data"].get<std::string>());
    ASSERT_TRUE(bytes && bytes->size() == 4092) << line.substr(0, 80);
    auto sample = [&](std::size_t at) {
      return static_cast<std::int16_t>(static_cast<unsigned char>((*bytes)[at]) |
                                       (static_cast<unsigned char>((*bytes)[at + 1]) << 8));
    };
    for (std::size_t i = 0; i < bytes->size(); i += 4) {
      microphone.push_back(sample(i));
      system.push_back(sample(i + 2));
    }
    ++chunks;
  }

  // No sample lost or repeated anywhere on the way: every interval is exact.
  struct Side {
    const char* name;
    const std::vector<std::int16_t>& samples;
    std::size_t interval;
  };
  for (const Side& side : {Side{"microphone", microphone, 2000}, Side{"system", system, 4000}}) {
    const auto onsets = clickOnsets(side.samples);
    ASSERT_GE(onsets.size(), side.samples.size() / side.interval) << side.name;
    for (std::size_t i = 1; i < onsets.size(); ++i) {
      ASSERT_EQ(onsets[i] - onsets[i - 1], side.interval) << side.name << " click " << i;
    }
  }

  // As many chunks as the machine delivered between the start of the system-audio device and
  // the host's stop (when the listeners go), give or take what was still on its way then: the
  // microphone tap's 100 ms buffers that a busy consumer holds (the machine waits while it holds
  // more than 8, so 9 of them, the one being handed over included), and one more each time the
  // machine went on without a consumer that did not catch up.
  double started = -1, stopping = -1, stopped = -1;
  int tapBuffersOnTheirWay = 9;
  for (const auto& t : readJsonLines(dir.file("trace.jsonl"))) {
    const std::string event = t.value("event", "");
    if (event == "deviceStarted") started = t["t"].get<double>();
    if (event == "listenerRemoved" && started >= 0 && stopping < 0) stopping = t["t"].get<double>();
    if (event == "deviceStopped") stopped = t["t"].get<double>();
    if (event == "consumerBehind" && t.value("stream", "") == "AudioEngineTap") ++tapBuffersOnTheirWay;
  }
  ASSERT_TRUE(started >= 0 && stopping > started && stopped >= stopping);
  constexpr double kChunksPerSecond = 16000.0 / 1023.0;
  const double heldSeconds = tapBuffersOnTheirWay * 0.1;
  EXPECT_GE(static_cast<double>(chunks), (stopping - started - heldSeconds) * kChunksPerSecond - 2.0);
  EXPECT_LE(static_cast<double>(chunks), (stopped - started) * kChunksPerSecond + 1.0);
}

}  // namespace
}  // namespace kestrix::e2e
