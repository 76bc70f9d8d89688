// How `capture` ends, through the binary: a stop or the end of input while a start still
// waits for the screen-recording permission, a second start meanwhile, a host that closes
// standard output or stops reading it, stop signals, a NUL byte in a command line, and floods
// of commands. The simulator trace shows what never reaches standard output: the default
// input put back, the capture objects released, the machine times of the permission polls.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <concepts>
#include <ostream>
#include <string>
#include <vector>

#include "support/NamedCase.h"
#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

const std::string kReady = R"({"message":"Kestrix ready to receive commands.","status":"ready"})";
const std::string kStart = R"({"command":"start"})";
const std::string kStop = R"({"command":"stop"})";
const std::string kCaptureStarted = "CoreAudio mic engine and system IO started.";


// ---- the permission wait ----

const std::string kScreenDeclined =
    R"({"clock":{"mode":"accelerated","factor":10},)"
    R"("permissions":{"microphone":"granted","screen":"declined","inputMonitoring":true}})";
const std::string kWaitingForPermission =
    R"({"message":"Waiting for Screen & System Audio Recording permission... Please grant access in the dialog.","status":"warning"})";
const std::string kSckStopped = R"({"message":"ScreenCaptureKit capture stopped.","status":"status"})";
const std::string kAlreadyInProgress =
    R"({"message":"ScreenCaptureKit capture already in progress.","status":"warning"})";

// The machine times of the permission polls and whether a stream was ever made.
struct PermissionTrace {
  std::vector<double> requests;
  bool streamCreated = false;
};

PermissionTrace readPermissionTrace(const std::string& path) {
  PermissionTrace trace;
  for (const auto& line : readJsonLines(path)) {
    const std::string event = line.value("event", "");
    if (event == "shareableContentRequested") trace.requests.push_back(line["t"].get<double>());
    if (event == "streamCreated" || event == "streamStarted") trace.streamCreated = true;
  }
  return trace;
}

// The wait gave up at its next check: at most one more poll, about a second of machine time
// after the first (the wait polls once a second for up to 60 seconds).
void expectTheWaitGaveUpAtItsNextCheck(const PermissionTrace& trace) {
  ASSERT_FALSE(trace.requests.empty());
  EXPECT_LE(trace.requests.size(), 3u);
  EXPECT_LT(trace.requests.back() - trace.requests.front(), 2.5);
  EXPECT_FALSE(trace.streamCreated) << "capture started after the stop";
}

struct EndOfWaitCase : NamedCase {
  Step end;  // sent once the wait has begun
};

class PermissionWaitTest : public ::testing::TestWithParam<EndOfWaitCase> {};

// `capture --force-sck` on a machine where the screen-recording permission is declined.
RunOptions captureWithPermissionDeclined(const TempDir& dir) {
  RunOptions o;
  o.args = {"capture", "--force-sck"};
  o.env["KESTRIX_SIM_SCENARIO"] = kScreenDeclined;
  o.env["KESTRIX_SIM_TRACE"] = dir.file("trace.jsonl");
  o.timeoutSeconds = 60;
  return o;
}

TEST_P(PermissionWaitTest, TheHostEndsAStartThatWaitsForThePermissionAtOnce) {
  TempDir dir;
  RunOptions o = captureWithPermissionDeclined(dir);
  o.steps.push_back(Step::whenOut(hasLine(kReady)).writeLine(kStart));
  o.steps.push_back(GetParam().end);
  o.steps.push_back(Step::whenOut(hasLine(kSckStopped)).close());
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(R"("status":"error")"), std::string::npos) << "a start the host stopped did not fail:\n" << r.out;
  expectTheWaitGaveUpAtItsNextCheck(readPermissionTrace(dir.file("trace.jsonl")));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PermissionWaitTest,
    ::testing::Values(EndOfWaitCase{{"Stop"}, Step::whenOut(hasLine(kWaitingForPermission)).writeLine(kStop)},
                      EndOfWaitCase{{"EndOfInput"}, Step::whenOut(hasLine(kWaitingForPermission)).close()}),
    caseName<EndOfWaitCase>);

TEST(PermissionWait, ASecondStartIsAnsweredWhileTheFirstWaits) {
  TempDir dir;
  RunOptions o = captureWithPermissionDeclined(dir);
  o.steps = {
      Step::whenOut(hasLine(kReady)).writeLine(kStart),
      Step::whenOut(hasLine(kWaitingForPermission)).writeLine(kStart),
      Step::whenOut(hasLine(kAlreadyInProgress)).writeLine(kStop),
      Step::whenOut(hasLine(kSckStopped)).close(),
  };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = r.outLines();
  // The second start was answered before the first one gave up.
  const auto answered = std::find(lines.begin(), lines.end(), kAlreadyInProgress);
  const auto gaveUp = std::find(lines.begin(), lines.end(), kSckStopped);
  EXPECT_LT(answered, gaveUp);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kAlreadyInProgress), 1);
  expectTheWaitGaveUpAtItsNextCheck(readPermissionTrace(dir.file("trace.jsonl")));
}

// ---- the host goes away or stalls; stop signals ----

// A USB microphone is the default input; the host asks for the built-in one, which the tool
// makes the default for the capture and must put back when capture ends.
const std::string kUsbDefault = R"({"clock":{"mode":"accelerated","factor":10},)"
                                R"("devices":[)"
                                R"({"name":"MacBook Pro Microphone","uid":"BuiltInMicrophoneDevice","transport":"bltn","inputChannels":1},)"
                                R"({"name":"MacBook Pro Speakers","uid":"BuiltInSpeakerDevice","transport":"bltn","outputChannels":2},)"
                                R"({"name":"Studio USB Microphone","uid":"USB-MIC-0001","transport":"usb ","inputChannels":2,"nominalRate":44100}],)"
                                R"("defaultInput":"USB-MIC-0001"})";
const std::string kStartWithBuiltIn =
    R"({"command":"start","config":{"sampleRate":16000,"channels":2,"preferredInputDeviceUID":"BuiltInMicrophoneDevice"}})";

// The default input devices the machine went through, in order, and whether the capture
// objects were released.
struct DeviceTrace {
  std::vector<std::string> defaultInputs;
  bool tapDestroyed = false;
};

DeviceTrace readDeviceTrace(const std::string& path) {
  DeviceTrace trace;
  for (const auto& line : readJsonLines(path)) {
    const std::string event = line.value("event", "");
    if (event == "defaultDeviceChanged" && line.value("which", "") == "input") {
      trace.defaultInputs.push_back(line.value("uid", ""));
    }
    if (event == "tapDestroyed") trace.tapDestroyed = true;
  }
  return trace;
}

void expectTheDefaultInputPutBack(const std::string& tracePath) {
  const DeviceTrace trace = readDeviceTrace(tracePath);
  EXPECT_EQ(trace.defaultInputs, (std::vector<std::string>{"BuiltInMicrophoneDevice", "USB-MIC-0001"}));
  EXPECT_TRUE(trace.tapDestroyed);
}

RunOptions captureWithBuiltIn(const TempDir& dir) {
  RunOptions o;
  o.args = {"--log-level", "verbose", "capture"};
  o.env["KESTRIX_SIM_SCENARIO"] = kUsbDefault;
  o.env["KESTRIX_SIM_TRACE"] = dir.file("trace.jsonl");
  o.timeoutSeconds = 60;
  return o;
}

// Every line but possibly the last is a whole JSON line or a plain "[HFP Check]" line.
void expectWholeLinesUpToTheLast(const RunResult& r) {
  const auto lines = r.outLines();
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind('{', 0) != 0) continue;
    EXPECT_FALSE(nlohmann::json::parse(lines[i], nullptr, false).is_discarded()) << "torn line " << i;
  }
}

// How the host ends a running capture (the process then ends by `signal`, or with status 0).
struct EndingCase : NamedCase {
  Step end;
  int signal;
};

class HostEndsCaptureTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(HostEndsCaptureTest, TheTeardownPutsTheDefaultInputBack) {
  const EndingCase& c = GetParam();
  TempDir dir;
  RunOptions o = captureWithBuiltIn(dir);
  o.closeStdinAtEnd = false;  // only the cases that close it do
  o.steps = {Step::whenOut(hasLine(kReady)).writeLine(kStartWithBuiltIn), c.end};
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.err;
  if (c.signal != 0) {
    ASSERT_TRUE(r.signaled) << "status " << r.status;
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_NE(r.out.find("CoreAudio capture stopped."), std::string::npos);
  } else {
    EXPECT_FALSE(r.signaled) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
  }
  expectTheDefaultInputPutBack(dir.file("trace.jsonl"));
  expectWholeLinesUpToTheLast(r);
}

Step onceCaptureRuns() { return Step::whenOut(outContains(kCaptureStarted)); }

INSTANTIATE_TEST_SUITE_P(Endings, HostEndsCaptureTest,
                         ::testing::Values(EndingCase{{"OutputClosed"}, onceCaptureRuns().closeOut(), 0},
                                           EndingCase{{"BothPipesClosed"}, onceCaptureRuns().closeOut().close(), 0},
                                           EndingCase{{"SIGTERM"}, onceCaptureRuns().kill(SIGTERM), SIGTERM},
                                           EndingCase{{"SIGINT"}, onceCaptureRuns().kill(SIGINT), SIGINT},
                                           EndingCase{{"SIGHUP"}, onceCaptureRuns().kill(SIGHUP), SIGHUP}),
                         caseName<EndingCase>);

// Audio lines the flusher thread has taken from its queue; 12 of them (66 KB) are more than a
// 64 KiB pipe that nobody reads holds (an audio line goes only into an emptied pipe, so none of
// them is in the pipe: they wait in the output queue).
Condition audioBacklogBeyondThePipe() { return errCount("FlusherThread processing data.", 12); }

TEST(StalledHost, AHostThatStopsReadingAndClosesTheInputDoesNotKeepCaptureAlive) {
  TempDir dir;
  RunOptions o = captureWithBuiltIn(dir);
  o.steps = {
      Step::whenOut(hasLine(kReady)).writeLine(kStartWithBuiltIn).stopReadingOut(),
      Step::when(audioBacklogBeyondThePipe()).close(),
  };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << "the process waited for a host that does not read";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("FlusherThread did not finish writing queued audio in time; exiting without it."),
            std::string::npos)
      << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
  expectTheDefaultInputPutBack(dir.file("trace.jsonl"));
  expectWholeLinesUpToTheLast(r);
}

TEST(StopSignal, ASecondSignalDuringTheTeardownEndsTheProcessAtOnce) {
  TempDir dir;
  RunOptions o = captureWithBuiltIn(dir);
  o.closeStdinAtEnd = false;
  // The host stopped reading, so the teardown would wait for standard output up to its bound.
  o.steps = {
      Step::whenOut(hasLine(kReady)).writeLine(kStartWithBuiltIn).stopReadingOut(),
      Step::when(audioBacklogBeyondThePipe()).kill(SIGTERM),
      Step::when(errContains("Stdin loop ended.")).kill(SIGTERM),
  };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.err;
  ASSERT_TRUE(r.signaled) << "status " << r.status;
  EXPECT_EQ(r.signal, SIGTERM);
  // The teardown never got as far as giving up on standard output.
  EXPECT_EQ(r.err.find("FlusherThread did not finish writing queued audio in time"), std::string::npos);
}

// ---- input the loop must not be fooled by, or drown in ----

TEST(CaptureInput, ALineHoldingANulByteIsNotACommand) {
  TempDir dir;
  RunOptions o;
  o.args = {"capture"};
  o.env["KESTRIX_SIM_TRACE"] = dir.file("trace.jsonl");
  const std::string line = kStart + std::string(1, '\0') + kStop;
  o.stdinData = line + "\n";
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = r.outLines();
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[2],
            R"({"message":"Failed to decode command JSON: The given data was not valid JSON: unexpected NUL byte at offset 19. Received: {\"command\":\"start\"}\u0000{\"command\":\"stop\"}","status":"error"})");
  for (const auto& event : readJsonLines(dir.file("trace.jsonl"))) {
    EXPECT_NE(event.value("event", ""), "tapCreated") << "capture started";
  }
}

struct FloodCase : NamedCase {
  std::string unit;  // the lines repeated
  int repeats;
};

class FloodTest : public ::testing::TestWithParam<FloodCase> {};

TEST_P(FloodTest, EveryLineIsAnsweredWithAHandfulOfThreads) {
  const FloodCase& c = GetParam();
  RunOptions o;
  o.args = {"capture"};
  o.env["KESTRIX_SIM_SCENARIO"] = R"({"clock":{"mode":"accelerated","factor":10}})";
  o.timeoutSeconds = 300;
  for (int i = 0; i < c.repeats; ++i) o.stdinData += c.unit;
  const std::string answer =
      R"({"message":"Start command received without config, using default audio settings.","status":"info"})";
  // The input ends once every start is answered: the lines still waiting when it ends get
  // only a short time in all.
  o.steps = {Step::whenOut([&](const RunProgress& p) {
    std::size_t answered = 0;
    for (std::size_t at = p.out.find(answer); at != std::string::npos; at = p.out.find(answer, at + answer.size())) ++answered;
    return answered >= static_cast<std::size_t>(c.repeats);
  })};
  long peakThreads = 0;
  o.whileRunning = [&](pid_t pid) { peakThreads = std::max(peakThreads, sampleProcess(pid).threads); };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  const auto lines = r.outLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), answer), c.repeats);
  EXPECT_LT(peakThreads, 40) << "threads grew with the input";
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodTest,
                         ::testing::Values(FloodCase{{"Starts"}, kStart + "\n", 5000},
                                           FloodCase{{"StartStopPairs"}, kStart + "\n" + kStop + "\n", 1000}),
                         caseName<FloodCase>);

}  // namespace
}  // namespace kestrix::e2e
