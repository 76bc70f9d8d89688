// A host that stops capture while a start is still under way, through the binary: a start
// waiting for the screen-content answer or the screen-recording permission (forced stream
// backend and the fallback to it), a stop meeting the end of a stream-backend start, a stop
// during the permission wait after a fallback, a stop in the same write as its start, and a
// restart that could not stop its old stream.
//
// Steps wait for the tool's own lines or for the machine's calls in the simulator trace.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/CapturedAudio.h"
#include "support/NamedCase.h"
#include "support/PausableStdout.h"
#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

const std::string kReady = R"({"message":"Kestrix ready to receive commands.","status":"ready"})";
const std::string kStart = R"({"command":"start"})";
const std::string kStop = R"({"command":"stop"})";
const std::string kPing = R"({"command":"ping"})";
const std::string kPingAnswer = R"({"message":"Unknown command received: ping","status":"error"})";
const std::string kBufferFailure = R"({"message":"COREAUDIO_BUFFER_INIT_FAILURE","status":"error"})";
const std::string kSckStopped = R"({"message":"ScreenCaptureKit capture stopped.","status":"status"})";
const std::string kWaitingForPermission =
    R"({"message":"Waiting for Screen & System Audio Recording permission... Please grant access in the dialog.","status":"warning"})";
const std::string kStartWithBuiltIn =
    R"({"command":"start","config":{"sampleRate":16000,"channels":2,"preferredInputDeviceUID":"BuiltInMicrophoneDevice"}})";

// The user's default input is a USB microphone; the host asks for the built-in one.
const std::string kDevices =
    R"("devices":[)"
    R"({"name":"MacBook Pro Microphone","uid":"BuiltInMicrophoneDevice","transport":"bltn","inputChannels":1},)"
    R"({"name":"MacBook Pro Speakers","uid":"BuiltInSpeakerDevice","transport":"bltn","outputChannels":2},)"
    R"({"name":"Studio USB Microphone","uid":"USB-MIC-0001","transport":"usb ","inputChannels":2,"nominalRate":44100}],)"
    R"("defaultInput":"USB-MIC-0001")";

// The default input devices the machine went through, in order.
std::vector<std::string> defaultInputs(const std::string& tracePath) {
  std::vector<std::string> inputs;
  for (const auto& j : readJsonLines(tracePath)) {
    if (j.value("event", "") == "defaultDeviceChanged" && j.value("which", "") == "input") {
      inputs.push_back(j.value("uid", ""));
    }
  }
  return inputs;
}

// The user's device is the default input at the end: untouched, or put back.
void expectTheUsersInputAtTheEnd(const std::string& tracePath) {
  const auto inputs = defaultInputs(tracePath);
  if (!inputs.empty()) {
    EXPECT_EQ(inputs.back(), "USB-MIC-0001");
  }
}

std::size_t countEvents(const std::string& tracePath, const std::string& event) {
  std::size_t n = 0;
  for (const auto& j : readJsonLines(tracePath)) {
    if (j.value("event", "") == event) ++n;
  }
  return n;
}

// ---- a start waiting for the platform ----

struct WaitingStartCase : NamedCase {
  std::vector<std::string> args;
  std::string scenario;  // without the devices
  enum class Waits { forTheContentRequest, forThePermissionWarning } waits;
  enum class End { stopThenPing, sigterm, endOfInput } end;
};

class WaitingStartTest : public ::testing::TestWithParam<WaitingStartCase> {};

// The start gives up at once: the stop, a later command and the end of the process come long
// before the platform answers (20 s, or a poll pause of 10 s), nothing about access is
// written after the host's stop, and the user's default input is back.
TEST_P(WaitingStartTest, TheHostIsServedAtOnceAndNothingAboutAccessFollows) {
  const WaitingStartCase& c = GetParam();
  TempDir dir;
  const std::string tracePath = dir.file("trace.jsonl");
  RunOptions o;
  o.args = c.args;
  o.env["KESTRIX_SIM_SCENARIO"] = "{" + c.scenario + "," + kDevices + "}";
  o.env["KESTRIX_SIM_TRACE"] = tracePath;
  o.timeoutSeconds = 60;
  o.closeStdinAtEnd = c.end != WaitingStartCase::End::sigterm;

  auto endsAt = std::make_shared<double>(-1);
  const Condition waiting = c.waits == WaitingStartCase::Waits::forTheContentRequest
                                ? traceHas(tracePath, "shareableContentRequested")
                                : hasLine(kWaitingForPermission);
  Step end = Step::when([waiting, endsAt](const RunProgress& p) {
    if (!waiting(p)) return false;
    *endsAt = p.elapsedSeconds;
    return true;
  });
  o.steps.push_back(Step::whenOut(hasLine(kReady)).writeLine(kStartWithBuiltIn));
  switch (c.end) {
    case WaitingStartCase::End::stopThenPing:
      o.steps.push_back(std::move(end).writeLine(kStop));
      o.steps.push_back(Step::whenOut(hasLine(kSckStopped)).writeLine(kPing));
      o.steps.push_back(Step::whenOut(hasLine(kPingAnswer)).close());
      break;
    case WaitingStartCase::End::sigterm: o.steps.push_back(std::move(end).kill(SIGTERM)); break;
    case WaitingStartCase::End::endOfInput: o.steps.push_back(std::move(end).close()); break;
  }

  const auto began = std::chrono::steady_clock::now();
  const RunResult r = runKestrix(o);
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  ASSERT_GE(*endsAt, 0.0) << "the start never waited:\n" << r.out;
  // Far from what a loaded machine needs, far below the 10 s watchdog and the platform's answer.
  EXPECT_LT(total - *endsAt, 5.0) << "seconds from the host's end to the end of the process";

  const auto lines = r.outLines();
  const auto stopping = std::find(lines.begin(), lines.end(),
                                  R"({"message":"Stopping ScreenCaptureKit capture...","status":"status"})");
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    EXPECT_EQ(it->find("ScreenCaptureKit access verified."), std::string::npos) << *it;
    EXPECT_EQ(it->find("Screen & System Audio Recording permission granted."), std::string::npos) << *it;
    // Besides the ping's answer, the one error line allowed is the buffer failure itself, which
    // the old backend's I/O cycles may report again while the fallback stops that backend.
    if (*it != kPingAnswer && (*it != kBufferFailure || it > stopping)) {
      EXPECT_EQ(it->find(R"("status":"error")"), std::string::npos) << *it;
    }
    if (it > stopping) {
      EXPECT_NE(*it, kWaitingForPermission) << "a prompt after the host's stop";
    }
  }
  if (c.end == WaitingStartCase::End::stopThenPing) {
    EXPECT_NE(stopping, lines.end());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kPingAnswer), 1);
  }
  if (c.end == WaitingStartCase::End::sigterm) {
    EXPECT_TRUE(r.signaled && r.signal == SIGTERM) << "status " << r.status;
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
  }
  expectTheUsersInputAtTheEnd(tracePath);
  EXPECT_EQ(countEvents(tracePath, "streamCreated"), 0U);
}

const std::string kContentIn20s =
    R"("permissions":{"microphone":"granted","screen":{"result":"granted","delay":20}})";
const std::string kDeclinedIn20s =
    R"("permissions":{"microphone":"granted","screen":{"result":"declined","delay":20}})";
const std::string kDeclinedSlowPolls =
    R"("clock":{"mode":"accelerated","factor":0.1},"permissions":{"microphone":"granted","screen":"declined"})";
const std::string kFallbackContentIn20s =
    R"("captureFaults":{"ioBufferAllocation":true},)"
    R"("permissions":{"microphone":"granted","screen":{"result":"granted","delay":20}})";
const std::vector<std::string> kForced = {"capture", "--force-sck"};
const std::vector<std::string> kDefault = {"capture"};

INSTANTIATE_TEST_SUITE_P(
    Waits, WaitingStartTest,
    ::testing::Values(
        WaitingStartCase{{"ContentRequestThenStop"}, kForced, kContentIn20s,
                         WaitingStartCase::Waits::forTheContentRequest, WaitingStartCase::End::stopThenPing},
        WaitingStartCase{{"DeclinedContentRequestThenStop"}, kForced, kDeclinedIn20s,
                         WaitingStartCase::Waits::forTheContentRequest, WaitingStartCase::End::stopThenPing},
        WaitingStartCase{{"ContentRequestThenSigterm"}, kForced, kContentIn20s,
                         WaitingStartCase::Waits::forTheContentRequest, WaitingStartCase::End::sigterm},
        WaitingStartCase{{"ContentRequestThenEndOfInput"}, kForced, kContentIn20s,
                         WaitingStartCase::Waits::forTheContentRequest, WaitingStartCase::End::endOfInput},
        WaitingStartCase{{"PermissionPollThenStop"}, kForced, kDeclinedSlowPolls,
                         WaitingStartCase::Waits::forThePermissionWarning, WaitingStartCase::End::stopThenPing},
        WaitingStartCase{{"FallbackContentRequestThenStop"}, kDefault, kFallbackContentIn20s,
                         WaitingStartCase::Waits::forTheContentRequest, WaitingStartCase::End::stopThenPing},
        WaitingStartCase{{"FallbackContentRequestThenEndOfInput"}, kDefault, kFallbackContentIn20s,
                         WaitingStartCase::Waits::forTheContentRequest, WaitingStartCase::End::endOfInput}),
    caseName<WaitingStartCase>);

// ---- a stop in the same write as its start, or while the start waits for a permission ----

struct StopDuringStartCase : NamedCase {
  std::vector<std::string> args;
  std::string scenario;
  Condition waiting;  // the stop is sent once this holds; none: in the start's own write
};

class StopDuringStartTest : public ::testing::TestWithParam<StopDuringStartCase> {};

// The host's own stop is no failure: however far the start got, no error line.
TEST_P(StopDuringStartTest, WritesNoErrorLine) {
  const StopDuringStartCase& c = GetParam();
  TempDir dir;
  RunOptions o;
  o.args = c.args;
  o.env["KESTRIX_SIM_SCENARIO"] = c.scenario;
  o.env["KESTRIX_SIM_TRACE"] = dir.file("trace.jsonl");
  o.timeoutSeconds = 60;
  if (c.waiting) {
    o.steps = {Step::whenOut(hasLine(kReady)).writeLine(kStart), Step::when(c.waiting).writeLine(kStop).close()};
  } else {
    o.steps = {Step::whenOut(hasLine(kReady)).writeLine(kStart).writeLine(kStop).close()};
  }
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(R"("status":"error")"), std::string::npos) << r.out;
}

StopDuringStartCase stopDuringStart(std::string name, std::vector<std::string> args, std::string scenario,
                                    Condition waiting = {}) {
  StopDuringStartCase c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.scenario = std::move(scenario);
  c.waiting = std::move(waiting);
  return c;
}

const std::string kMicrophoneAsked =
    R"({"clock":{"mode":"accelerated","factor":10},)"
    R"("permissions":{"microphone":{"status":"notDetermined","answer":true,"delay":600},"screen":"granted"}})";
const std::string kScreenDeclined =
    R"({"clock":{"mode":"accelerated","factor":10},"permissions":{"microphone":"granted","screen":"declined"}})";

INSTANTIATE_TEST_SUITE_P(
    Starts, StopDuringStartTest,
    ::testing::Values(
        stopDuringStart("CoreAudioInTheSameWrite", kDefault, R"({"clock":{"mode":"accelerated","factor":10}})"),
        stopDuringStart("StreamBackendInTheSameWrite", kForced, R"({"clock":{"mode":"accelerated","factor":10}})"),
        stopDuringStart("CoreAudioWaitingForTheMicrophone", kDefault, kMicrophoneAsked,
                        hasLine(R"({"message":"Initializing CoreAudio capture...","status":"status"})")),
        stopDuringStart("StreamBackendWaitingForTheMicrophone", kForced, kMicrophoneAsked,
                        hasLine(R"({"message":"Initializing ScreenCaptureKit audio capture...","status":"status"})")),
        stopDuringStart("StreamBackendWaitingForTheScreenPermission", kForced, kScreenDeclined,
                        hasLine(kWaitingForPermission))),
    caseName<StopDuringStartCase>);

// ---- a stop meeting the end of a stream-backend start ----

// Start and stop pairs with random pauses (a fixed seed): whatever the interleaving, every
// stream started is stopped, and the user's default input is back at the end.
TEST(StopMeetsStart, EveryStreamStartedIsStopped) {
  TempDir dir;
  const std::string tracePath = dir.file("trace.jsonl");
  RunOptions o;
  o.args = kForced;
  o.env["KESTRIX_SIM_SCENARIO"] = std::string(KESTRIX_SOURCE_DIR "/scenarios/usb-plus-builtin.json");
  o.env["KESTRIX_SIM_TRACE"] = tracePath;
  o.timeoutSeconds = 120;
  std::mt19937 random(7151);
  std::uniform_int_distribution<int> beforeStop(0, 60);
  std::uniform_int_distribution<int> afterStop(0, 30);
  o.steps.push_back(Step::whenOut(hasLine(kReady)));
  for (int pair = 0; pair < 25; ++pair) {
    o.steps.push_back(Step::now().writeLine(kStartWithBuiltIn));
    o.steps.push_back(Step::afterSeconds(beforeStop(random) / 1000.0).writeLine(kStop));
    o.steps.push_back(Step::afterSeconds(afterStop(random) / 1000.0));
  }
  o.steps.push_back(Step::now().close());
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(R"("status":"error")"), std::string::npos) << r.out;
  EXPECT_EQ(countEvents(tracePath, "streamStarted"), countEvents(tracePath, "streamStopped"))
      << "a stream was left running";
  expectTheUsersInputAtTheEnd(tracePath);
}

// ---- a stop during the permission wait after a fallback ----

// The CoreAudio backend cannot build its buffers, the stream backend takes over and waits for
// the screen-recording permission; the host stops, then starts again: the stream backend
// serves the second start (and waits for the permission again).
TEST(StopAfterFallback, TheNextStartUsesTheStreamBackend) {
  RunOptions o;
  o.args = kDefault;
  o.env["KESTRIX_SIM_SCENARIO"] =
      R"({"clock":{"mode":"accelerated","factor":10},"captureFaults":{"ioBufferAllocation":true},)"
      R"("permissions":{"microphone":"granted","screen":"declined"}})";
  o.timeoutSeconds = 60;
  auto count = [](std::string line, std::size_t n) {
    return [line = std::move(line), n](const RunProgress& p) {
      const auto lines = p.outLines();
      return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >= n;
    };
  };
  o.steps = {
      Step::whenOut(hasLine(kReady)).writeLine(kStart),
      Step::whenOut(count(kWaitingForPermission, 1)).writeLine(kStop),
      Step::whenOut(count(kSckStopped, 1)).writeLine(kStart),
      Step::whenOut(count(kWaitingForPermission, 2)).writeLine(kStop),
      Step::whenOut(count(kSckStopped, 2)).close(),
  };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Cannot start capture: service not available."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Failed to start"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FATAL::"), std::string::npos) << r.out;
  const auto lines = r.outLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       std::string(R"({"message":"CoreAudio failed (COREAUDIO_BUFFER_INIT_FAILURE). Attempting fallback to ScreenCaptureKit...","status":"warning"})")),
            1);
}

// ---- a restart that could not stop the old stream ----

// The click track the machine plays: 25 samples every 1000 at 16 kHz.
constexpr const char* kClicksProcess =
    R"("processes": [{"pid": 4242, "bundleId": "com.example.clicks", "runningOutput": true,
                      "sound": {"kind": "clicks", "interval": 0.0625, "amplitude": 0.9, "length": 0.00153}}])";

// The first stream stop fails: the one of the restart that the host's microphone choice
// causes. The old stream runs on while the new capture starts; its buffers must not enter it.
// The right channel is then the click track with one break only, where the restart began.
TEST(RestartWithAStreamThatDoesNotStop, TheOldStreamFeedsNothing) {
  RunOptions o;
  o.args = kForced;
  o.env["KESTRIX_SIM_SCENARIO"] = "{" + kDevices + R"(,"clock":{"mode":"unpaced"},)" + kClicksProcess +
                                  R"(,"timeline":[{"at":0,"event":"screenCaptureFaults","stop":1}]})";
  o.timeoutSeconds = 60;
  const std::string restarted = "ScreenCaptureKit capture restarted successfully after device change (attempt 1\\/3).";
  auto audioLinesAtRestart = std::make_shared<std::size_t>(0);
  o.steps = {
      Step::whenOut(hasLine(kReady)).writeLine(kStartWithBuiltIn),
      Step::whenOut([](const RunProgress& p) { return countOccurrences(p.out, R"("type":"audio")") >= 50; })
          .writeLine(R"({"command":"setInputDevice","uid":"USB-MIC-0001"})"),
      Step::whenOut([restarted, audioLinesAtRestart](const RunProgress& p) {
        if (p.out.find(restarted) == std::string::npos) return false;
        *audioLinesAtRestart = countOccurrences(p.out, R"("type":"audio")");
        return true;
      }),
      Step::whenOut([audioLinesAtRestart](const RunProgress& p) {
        return countOccurrences(p.out, R"("type":"audio")") >= *audioLinesAtRestart + 200;
      }).writeLine(kStop),
      Step::whenOut(hasLine(kSckStopped)).close(),
  };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.out.find("Failed to stop SCK stream during device change handling"), std::string::npos) << r.out;

  const std::vector<std::int16_t> right = chunkChannel(audioChunks(r), 1);
  const auto starts = clickStarts(right);
  ASSERT_GT(starts.size(), 100U);
  // A break that falls inside a click cuts it, and the cut click's onset comes late: that break
  // shows as two odd intervals in a row, which count as one place.
  std::vector<std::size_t> breaks;
  const auto gaps = intervals(starts);
  std::size_t oddInARow = 0;
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    if (gaps[i] == 1000) {
      oddInARow = 0;
    } else if (oddInARow++ % 2 == 0) {
      breaks.push_back(starts[i + 1]);
    }
  }
  EXPECT_LE(breaks.size(), 1U) << "the click track breaks at " << breaks.size() << " places, first at sample "
                               << (breaks.empty() ? 0 : breaks.front()) << " of " << right.size();
}

}  // namespace
}  // namespace kestrix::e2e
