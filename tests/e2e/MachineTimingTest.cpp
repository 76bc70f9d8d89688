// Capture through the binary on a simulated machine that is as unkind as a real one: a
// microphone whose clock runs fast, and device rates that change while capturing. Clicks every
// half second of the machine's true time show where every captured sample came from.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/AudioLines.h"
#include "support/CapturedAudio.h"
#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

const char* kClicks = R"({"kind":"clicks","interval":0.5,"amplitude":0.9,"length":0.001})";

// A timeline that changes `device`'s rate to 44.1 kHz once capture has converted some audio:
// after the 30th 16-bit buffer the capture allocates (one per converted microphone or system
// buffer), however long the tool took to start.
std::string rateChangeDuringCapture(const std::string& device) {
  return R"([{"after": {"operation": "allocateBuffer", "format": "int16", "from": 30},
              "event": "setNominalRate", "device": ")" +
         device + R"(", "rate": 44100}])";
}

std::string scenario(const std::string& micExtra, const std::string& timeline) {
  return std::string(R"({"clock": {"mode": "unpaced"},
    "devices": [
      {"name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice", "transport": "bltn",
       "inputChannels": 1, "nominalRate": 48000, "signal": )") +
         kClicks + micExtra + R"(},
      {"name": "MacBook Pro Speakers", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
       "outputChannels": 2, "nominalRate": 48000}],
    "processes": [{"pid": 4242, "bundleId": "com.example.clicks", "runningOutput": true, "sound": )" +
         kClicks + R"(}],
    "timeline": )" + timeline + "}";
}

RunOptions captureRun(const std::string& machine, bool sck, bool micOnly, Condition stopWhen,
                      const std::string& trace = "") {
  RunOptions o;
  o.args = {"capture"};
  if (sck) o.args.emplace_back("--force-sck");
  o.env["KESTRIX_SIM_SCENARIO"] = machine;
  if (!trace.empty()) o.env["KESTRIX_SIM_TRACE"] = trace;
  o.timeoutSeconds = 120;
  const std::string config = std::string(R"({"command":"start","config":{"sampleRate":16000,"channels":2,"micOnly":)") +
                             (micOnly ? "true" : "false") + R"(,"micGateHangoverFrames":1000000000}})";
  o.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands.")).writeLine(config),
      Step::whenOut(std::move(stopWhen)).writeLine(R"({"command":"stop"})"),
      Step::whenOut(outContains("capture stopped.")).close(),
  };
  return o;
}

// A further stretch of capture after a restart, then stop.
bool restartedAndMore(const RunProgress& p) {
  const auto at = p.out.find("restarted successfully after device change");
  if (at == std::string::npos) return false;
  std::size_t lines = 0;
  for (std::size_t i = at; i < p.out.size(); ++i) lines += p.out[i] == '\n' ? 1U : 0U;
  return lines >= 160;
}

// Clicks whose distance from the one before is not `spacing` (within a sample).
std::size_t rhythmBreaks(const std::vector<Click>& clicks, double spacing) {
  std::size_t breaks = 0;
  for (std::size_t i = 1; i < clicks.size(); ++i) {
    if (std::abs(static_cast<double>(clicks[i].at - clicks[i - 1].at) - spacing) > 1.0) ++breaks;
  }
  return breaks;
}

struct Backend {
  const char* name;
  bool sck;
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class SimulatedMachine : public ::testing::TestWithParam<Backend> {};

// A microphone whose clock runs 1000 ppm fast hears clicks every half second of true time at
// 48,048 frames a second of its own: in a microphone-only capture at 16 kHz they lie 8,008
// samples apart, not 8,000.
TEST_P(SimulatedMachine, ASkewedMicrophoneHearsTheWorldAtItsOwnRate) {
  const auto r = runKestrix(captureRun(scenario(R"(, "clockSkewPpm": 1000)", "[]"), GetParam().sck, true, outLineCount(120)));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto c = capturedAudio(r);
  const auto left = clicks(c.left);
  ASSERT_GE(left.size(), 10U);
  for (std::size_t i = 1; i < left.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(left[i].at - left[i - 1].at), 8008.0, 1.0) << "click " << i;
  }
}

// The microphone's rate changes from 48 kHz to 44.1 kHz while capturing: the audio engine
// reports its configuration change, capture restarts, and the microphone is converted from
// its new rate. Within each stretch of capture the clicks lie exactly 8,000 samples apart
// (a stale converter would put them 8,707 apart) and each one is whole.
TEST_P(SimulatedMachine, AMicrophoneRateChangeWhileCapturingIsFollowed) {
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  const auto machine = scenario("", rateChangeDuringCapture("BuiltInMicrophoneDevice"));
  RunOptions o = captureRun(machine, GetParam().sck, true, restartedAndMore, trace);
  const auto r = runKestrix(o);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;

  bool rateChanged = false;
  for (const auto& t : readJsonLines(trace)) {
    if (t.value("event", "") == "nominalRateChanged" && t.value("rate", 0.0) == 44100.0) rateChanged = true;
  }
  EXPECT_TRUE(rateChanged);
  const auto c = capturedAudio(r);
  bool convertsTheNewRate = false;
  for (const auto& s : c.statuses) {
    if (s.find("44100 Hz, Float32 -> 1 ch, 16000 Hz, Int16") != std::string::npos) convertsTheNewRate = true;
  }
  EXPECT_TRUE(convertsTheNewRate);

  const auto left = clicks(c.left);
  ASSERT_GE(left.size(), 10U);
  for (std::size_t i = 0; i < left.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(left[i].length), 16.0, 1.0) << "click " << i << " is not whole";
  }
  // The restart loses the audio of its own gap; stale or repeated audio would break the
  // rhythm elsewhere too.
  EXPECT_LE(rhythmBreaks(left, 8000.0), 1U) << "only the restart may break the clicks' rhythm";
}

// The output device's rate changes from 48 kHz to 44.1 kHz while the CoreAudio backend
// captures system audio: the process tap's format and the aggregate device's rate follow it,
// capture restarts once, and the system audio is converted from 44.1 kHz from then on (a
// converter left at 48 kHz would put the clicks 7,350 apart). The audio between the change and
// the restart's teardown was still converted as before; unpaced, a busy machine can let much
// machine time pass in that moment, so only the audio after the restart is measured.
TEST(SimulatedMachineOutput, AnOutputRateChangeWhileCapturingIsFollowed) {
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  const auto machine = scenario("", rateChangeDuringCapture("BuiltInSpeakerDevice"));
  const auto r = runKestrix(captureRun(machine, false, false, restartedAndMore, trace));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(traceEvents(trace, "tapCreated").size(), 2U);
  const auto c = capturedAudio(r);
  const auto has = [&](const std::string& text) {
    return std::count_if(c.statuses.begin(), c.statuses.end(),
                         [&](const std::string& s) { return s.find(text) != std::string::npos; });
  };
  EXPECT_EQ(has("Audio device changed. Attempting to restart capture..."), 1);
  EXPECT_EQ(has("System audio converter created (1 ch, 44100 Hz, Float32 -> 1 ch, 16000 Hz, Int16)."), 1);

  RunResult restarted = r;
  restarted.out = r.out.substr(r.out.find("restarted successfully after device change"));
  restarted.out = restarted.out.substr(restarted.out.find('\n') + 1);
  const auto right = clicks(capturedAudio(restarted).right);
  ASSERT_GE(right.size(), 10U);
  for (std::size_t i = 1; i < right.size(); ++i) {
    EXPECT_EQ(right[i].at - right[i - 1].at, 8000U) << "click " << i << " after the restart";
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, SimulatedMachine,
                         ::testing::Values(Backend{"CoreAudio", false}, Backend{"ScreenCaptureKit", true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kestrix::e2e
