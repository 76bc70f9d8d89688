// Capture through the ScreenCaptureKit backend, end to end: forced on the default machine and
// chosen by the OS version on macOS 13.6, a stream stopped by the system, a stream that cannot
// start, and a microphone choice the host makes while a device-change restart is under way.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/CapturedAudio.h"
#include "support/PausableStdout.h"
#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

// The only sound the machine plays: a click of 25 samples every 1000 samples at 16 kHz (the
// interval and the length are chosen so that every sample's side of the edges is exact).
constexpr const char* kClicksProcess =
    R"("processes": [{"pid": 4242, "bundleId": "com.example.clicks", "runningOutput": true,
                      "sound": {"kind": "clicks", "interval": 0.0625, "amplitude": 0.9, "length": 0.00153}}])";
constexpr std::int16_t kClickLevel = 29491;  // 0.9 in 16-bit
constexpr std::size_t kClickPeriod = 1000;
// Sample `n` of the click track, counted from a click's first sample.
std::int16_t clickSample(std::size_t n) { return n % kClickPeriod <= 24 ? kClickLevel : 0; }

struct SckCase {
  std::string name;
  std::string osVersion;
  std::vector<std::string> args;
  std::string usingLine;
};

void PrintTo(const SckCase& c, std::ostream* os) { *os << c.name; }

class ScreenCaptureKitCaptureTest : public ::testing::TestWithParam<SckCase> {};

// The backend that ran is the stream one (its status lines, its stream and no process tap in
// the trace), and the audio is whole: as many chunks as the stream's machine time holds, and a
// right channel that is the click track sample for sample from its first sample on, wherever
// in the clicks' period the stream started.
TEST_P(ScreenCaptureKitCaptureTest, TheStreamBackendRunsAndItsAudioIsWhole) {
  const SckCase& c = GetParam();
  TempDir dir;
  const std::string tracePath = dir.file("trace.jsonl");

  RunOptions o;
  o.args = c.args;
  o.env["KESTRIX_SIM_SCENARIO"] =
      R"({"osVersion": ")" + c.osVersion + R"(", "clock": {"mode": "unpaced"}, )" + kClicksProcess + "}";
  o.env["KESTRIX_SIM_TRACE"] = tracePath;
  o.timeoutSeconds = 60;
  o.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands.")).writeLine(R"({"command":"start"})"),
      Step::whenOut([](const RunProgress& p) { return countOccurrences(p.out, R"("type":"audio")") >= 400; })
          .writeLine(R"({"command":"stop"})"),
      Step::whenOut(outContains("ScreenCaptureKit capture stopped.")).close(),
  };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;

  std::vector<std::string> statuses;
  for (const auto& line : r.outLines()) {
    if (line.rfind("{", 0) != 0) continue;  // the plain "[HFP Check]" lines
    const auto j = nlohmann::json::parse(line);
    if (j.value("type", "") != "audio") statuses.push_back(j.value("status", "") + ": " + j.value("message", ""));
  }
  const auto audio = audioChunks(r);
  for (std::size_t i = 0; i < audio.size(); ++i) ASSERT_EQ(audio[i].size(), 4092U) << "chunk " << i;
  const std::size_t chunks = audio.size();
  const std::vector<std::int16_t> right = chunkChannel(audio, 1);

  // The system converter's line comes with the stream's first buffer, wherever that falls.
  const std::string systemConverter =
      "status: SCK: System audio converter created (2 ch, 16000 Hz, Float32 -> 1 ch, 16000 Hz, Int16).";
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), systemConverter), 1);
  statuses.erase(std::remove(statuses.begin(), statuses.end(), systemConverter), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{
                          "status: " + c.usingLine,
                          "ready: Kestrix ready to receive commands.",
                          "info: Start command received without config, using default audio settings.",
                          "status: Initializing ScreenCaptureKit audio capture...",
                          "status: Microphone permission granted.",
                          "status: ScreenCaptureKit access verified.",
                          "status: Mic audio converter created (1 ch, 48000 Hz, Float32 -> 1 ch, 16000 Hz, Int16).",
                          "status: ScreenCaptureKit stream configured for audio output (macOS 13+).",
                          "status: ScreenCaptureKit stream and Mic engine started.",
                          "status: Stopping ScreenCaptureKit capture...",
                          "status: ScreenCaptureKit capture stopped.",
                      }));

  std::vector<std::string> streamEvents;
  double startedAt = -1;
  double stoppedAt = -1;
  bool contentRequested = false;
  for (const auto& j : readJsonLines(tracePath)) {
    const std::string event = j.value("event", "");
    EXPECT_NE(event.rfind("tap", 0), 0U) << "no process tap: " << event;
    EXPECT_NE(event.rfind("aggregate", 0), 0U) << "no aggregate device: " << event;
    EXPECT_NE(event.rfind("ioProc", 0), 0U) << "no I/O proc: " << event;
    if (event == "shareableContentRequested") contentRequested = true;
    if (event.rfind("stream", 0) != 0) continue;
    streamEvents.push_back(event);
    if (event == "streamStarted") startedAt = j["t"].get<double>();
    if (event == "streamStopped") stoppedAt = j["t"].get<double>();
  }
  EXPECT_TRUE(contentRequested);
  EXPECT_EQ(streamEvents,
            (std::vector<std::string>{"streamCreated", "streamOutputAdded", "streamStarted", "streamStopped"}));

  // Machine time between the stream's start and stop at 16 kHz, in chunks of 1023 frames: no
  // chunk beyond it (nothing repeated or made up). Fewer only by what was still on its way
  // when the stream stopped: the machine clock also runs on while a busy host keeps the
  // device scheduler waiting, so the margin is wide; the click track below finds any chunk
  // lost or repeated within the run.
  ASSERT_GT(stoppedAt, startedAt);
  const double expected = (stoppedAt - startedAt) * 16000.0 / 1023.0;
  EXPECT_LE(static_cast<double>(chunks), expected + 2.0);
  EXPECT_GE(static_cast<double>(chunks), 0.75 * expected - 3.0);

  // The process has played since the machine began, so the stream hears its clicks from
  // wherever in their period it started: the first click that begins in the capture fixes
  // that offset, and from there on every sample, the first one included, must be the click
  // track's.
  std::size_t firstRise = 0;
  for (std::size_t n = 1; n < right.size() && firstRise == 0; ++n) {
    if (right[n] != 0 && right[n - 1] == 0) firstRise = n;
  }
  ASSERT_NE(firstRise, 0U) << "no click begins in " << right.size() << " samples";
  const std::size_t offset = (kClickPeriod - firstRise % kClickPeriod) % kClickPeriod;
  std::size_t firstWrong = right.size();
  for (std::size_t n = 0; n < right.size() && firstWrong == right.size(); ++n) {
    if (right[n] != clickSample(n + offset)) firstWrong = n;
  }
  EXPECT_EQ(firstWrong, right.size()) << "the click track breaks at sample " << firstWrong << " of " << right.size()
                                      << " (clicks begin at " << firstRise << " modulo " << kClickPeriod << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Backends, ScreenCaptureKitCaptureTest,
    ::testing::Values(SckCase{"ForcedOnDefaultMachine", "14.5.0", {"capture", "--force-sck"},
                              "Using ScreenCaptureKit (Forced) backend."},
                      SckCase{"ChosenOnMacOS13", "13.6.0", {"capture"},
                              "Using ScreenCaptureKit (CoreAudio Unavailable, OS >= 13.0) backend."}),
    [](const ::testing::TestParamInfo<SckCase>& param) { return param.param.name; });

// The system stops the stream at 20 s of machine time. Before the capture runs, machine time
// passes at the wall clock's pace, which leaves a slow start-up twenty seconds; once the stream
// runs, the unpaced machine gets there at once.
TEST(ScreenCaptureKitCapture, AStreamStoppedByTheSystemEndsCaptureWithOneErrorLine) {
  RunOptions o;
  o.args = {"capture", "--force-sck"};
  o.env["KESTRIX_SIM_SCENARIO"] =
      R"({"clock": {"mode": "accelerated", "factor": 20},
          "faults": [{"operation": "streamError", "from": 40, "times": 1, "description": "The display went away."}]})";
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
  // The start has returned once the facade has reported its failure.
  const std::string startFailed =
      R"({"message":"Failed to start audio capture: The stream failed to start.","status":"error"})";
  o.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands.")).writeLine(R"({"command":"start"})"),
      Step::whenOut(hasLine(startFailed)).writeLine(R"({"command":"start"})"),
      Step::whenOut(outContains(R"("type":"audio")")).writeLine(R"({"command":"stop"})"),
      Step::whenOut(outContains("ScreenCaptureKit capture stopped.")).close(),
  };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = r.outLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), failed), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), startFailed), 1);
}

// The host asked for the built-in microphone (the user's default is a USB microphone). It then
// selects the USB microphone, which makes the backend restart, and, before the restart has
// got past its first report, the built-in microphone again. The restart must start from that
// last choice, not from the settings it saw when it began: it leaves the built-in microphone
// the default. The host stops reading standard output meanwhile, which holds the restart at
// its first report for as long as the test needs.
TEST(ScreenCaptureKitCapture, AMicrophoneChoiceMadeWhileARestartIsUnderWayIsKept) {
  TempDir dir;
  const std::string tracePath = dir.file("trace.jsonl");
  RunOptions o;
  o.args = {"--log-level", "debug", "capture", "--force-sck"};
  o.env["KESTRIX_SIM_SCENARIO"] = R"({
      "devices": [
        {"name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice", "transport": "bltn",
         "inputChannels": 1, "nominalRate": 48000, "signal": {"kind": "speech"}},
        {"name": "MacBook Pro Speakers", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
         "outputChannels": 2, "nominalRate": 48000},
        {"name": "Studio USB Microphone", "uid": "USB-MIC-0001", "transport": "usb ",
         "inputChannels": 1, "nominalRate": 48000, "signal": {"kind": "sine", "frequency": 440}}],
      "defaultInput": "USB-MIC-0001",
      "clock": {"mode": "accelerated", "factor": 4}})";
  o.env["KESTRIX_SIM_TRACE"] = tracePath;
  o.timeoutSeconds = 60;

  const std::string micGate = "[MicGate] level=";
  auto gateLinesAtPause = std::make_shared<std::size_t>(0);
  o.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands."))
          .writeLine(R"({"command":"start","config":{"sampleRate":16000,"channels":2,)"
                     R"("preferredInputDeviceUID":"BuiltInMicrophoneDevice"}})"),
      // The host stops reading.
      Step::whenOut([gateLinesAtPause, micGate](const RunProgress& p) {
        if (p.out.find("ScreenCaptureKit stream and Mic engine started.") == std::string::npos) return false;
        *gateLinesAtPause = countOccurrences(p.err, micGate);
        return true;
      }).kill(SIGSTOP),
      // A hundred microphone buffers later (4.3 s of audio, some 360 KB of audio lines, a
      // second of real time) the pipe is full and every writer of standard output waits.
      Step::whenOut([gateLinesAtPause, micGate](const RunProgress& p) {
        return countOccurrences(p.err, micGate) >= *gateLinesAtPause + 100;
      }).writeLine(R"({"command":"setInputDevice","uid":"USB-MIC-0001"})"),
      // The restart has taken its settings and waits to report that it restarts.
      Step::whenOut(errContains("Device change detected while capturing. Saving config for restart."))
          .writeLine(R"({"command":"setInputDevice","uid":"BuiltInMicrophoneDevice"})"),
      Step::whenOut(errContains("switched default input to user selection (uid: BuiltInMicrophoneDevice)."))
          .kill(SIGCONT),
      Step::whenOut(outContains("ScreenCaptureKit capture restarted successfully after device change (attempt 1\\/3)."))
          .writeLine(R"({"command":"stop"})"),
      Step::whenOut(outContains("ScreenCaptureKit capture stopped.")).close(),
  };
  const RunResult r = runKestrix(withPausableStdout(o, dir));
  ASSERT_FALSE(r.timedOut) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(hasLine(R"({"message":"ScreenCaptureKit capture stopped.","status":"status"})")(
      RunProgress{r.out, r.err, 0}))
      << "the run went through every step: " << r.err.substr(0, 2000);
  EXPECT_EQ(r.out.find(R"("status":"error")"), std::string::npos);

  // The default input device as it changed up to the host's stop (the last stream stop):
  // the host's three choices, and nothing from the restart.
  std::vector<std::string> inputs;
  std::vector<std::string> beforeStop;
  for (const auto& j : readJsonLines(tracePath)) {
    const std::string event = j.value("event", "");
    if (event == "defaultDeviceChanged" && j.value("which", "") == "input") inputs.push_back(j.value("uid", ""));
    if (event == "streamStopped") beforeStop = inputs;
  }
  EXPECT_EQ(beforeStop, (std::vector<std::string>{"BuiltInMicrophoneDevice", "USB-MIC-0001", "BuiltInMicrophoneDevice"}));
}

}  // namespace
}  // namespace kestrix::e2e
