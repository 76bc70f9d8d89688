// A capture whose microphone or system side stops delivering for five minutes of machine time,
// through the binary, on both backends: the side still delivering holds at most ten seconds
// (one warning line when it starts dropping), the host's stop is answered at once and puts the
// user's default input back, and the end of input ends the process normally. And a stall that
// ends: from then on both channels are whole again and line up as before.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "support/AudioLines.h"
#include "support/CapturedAudio.h"
#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

// The built-in microphone runs at 44.1 kHz and everything else at 48 kHz, so a fault naming
// 44100 Hz hits the microphone in use and one naming 48000 Hz the system side. A USB
// microphone is the default input; the host asks for the built-in one, which the tool must
// put back.
const char* const kDevices = R"("devices": [
    {"name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice", "transport": "bltn",
     "inputChannels": 1, "outputChannels": 0, "nominalRate": 44100},
    {"name": "USB Microphone", "uid": "UsbMic", "transport": "usb ", "inputChannels": 1, "outputChannels": 0,
     "nominalRate": 48000},
    {"name": "MacBook Pro Speakers", "uid": "BuiltInSpeakerDevice", "transport": "bltn", "inputChannels": 0,
     "outputChannels": 2, "nominalRate": 48000}],
    "defaultInput": "UsbMic")";
// The gate never closes: silence that a closed gate stands in for the microphone is delivered
// audio, and would end the microphone's stall each time.
const char* const kStart =
    R"({"command":"start","config":{"sampleRate":16000,"channels":2,"preferredInputDeviceUID":"BuiltInMicrophoneDevice",)"
    R"("micGateHangoverFrames":1000000000}})";
const std::string kSystemDropping = "[SystemAudioHealth] No microphone audio to pair with for 10.0s.";
const std::string kMicDropping = "[Mic] No system audio to pair with for 10.0s.";

struct StallCase {
  const char* name;
  bool forceSck;
  const char* fault;
  bool microphoneStalls;  // else the system side stalls
  // Unpaced, five minutes of machine time pass as fast as the tool takes the live side's
  // audio; accelerated, they pass in ten seconds whatever the tool does, so a tool that
  // falls behind the live side has minutes of work queued when the stop comes.
  const char* clock;
};

const char* const kUnpaced = R"({"mode": "unpaced"})";
const char* const kAccelerated = R"({"mode": "accelerated", "factor": 30})";

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StalledSide : public ::testing::TestWithParam<StallCase> {};

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_P(StalledSide, AfterFiveMinutesTheStopIsPromptAndPutsTheDefaultInputBack) {
  const StallCase& c = GetParam();
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  RunOptions o;
  o.args = {"capture"};
  if (c.forceSck) o.args.emplace_back("--force-sck");
  // The step of the wall clock by nothing at 300 s marks the moment in the trace.
  o.env["KESTRIX_SIM_SCENARIO"] = std::string(R"({"clock": )") + c.clock + ", " + kDevices +
                                  R"(, "faults": [)" + c.fault + R"(],
      "timeline": [{"at": 300, "event": "stepWallClock", "seconds": 0}]})";
  o.env["KESTRIX_SIM_TRACE"] = trace;
  o.timeoutSeconds = 240;
  const std::string stopped = c.forceSck ? "ScreenCaptureKit capture stopped." : "CoreAudio capture stopped.";
  double stopSentAt = -1;
  double stoppedAt = -1;
  const Condition stepped = traceHas(trace, "wallClockStepped");
  o.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands.")).writeLine(kStart),
      Step::when([&](const RunProgress& p) {
        if (!stepped(p)) return false;
        stopSentAt = p.elapsedSeconds;
        return true;
      }).writeLine(R"({"command":"stop"})"),
      Step::whenOut([&](const RunProgress& p) {
        if (p.out.find(stopped) == std::string::npos) return false;
        stoppedAt = p.elapsedSeconds;
        return true;
      }).close(),
  };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.err.substr(0, 2000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("teardown did not finish in time"), std::string::npos);

  // Far from what a loaded machine needs, and far below the minutes a queue that falls
  // behind the live side takes.
  ASSERT_GE(stopSentAt, 0);
  EXPECT_LT(stoppedAt - stopSentAt, 10.0);

  // One line when the live side started dropping, none about the stalled side.
  EXPECT_EQ(countOf(r.err, c.microphoneStalls ? kSystemDropping : kMicDropping), 1U) << r.err.substr(0, 2000);
  EXPECT_EQ(countOf(r.err, c.microphoneStalls ? kMicDropping : kSystemDropping), 0U);

  std::vector<std::string> inputs;
  for (const auto& e : traceEvents(trace, "defaultDeviceChanged")) {
    if (e.value("which", "") == "input") inputs.push_back(e.value("uid", ""));
  }
  EXPECT_EQ(inputs, (std::vector<std::string>{"BuiltInMicrophoneDevice", "UsbMic"}));
}

INSTANTIATE_TEST_SUITE_P(
    Backends, StalledSide,
    ::testing::Values(
        StallCase{"CoreAudioSystemConverterCannotBeBuilt", false,
                  R"({"operation": "createConverter", "inputRate": 48000})", false, kUnpaced},
        StallCase{"CoreAudioMicrophoneConversionAlwaysFails", false, R"({"operation": "convert", "inputRate": 44100})",
                  true, kUnpaced},
        StallCase{"ScreenCaptureKitMicrophoneTapStalls", true,
                  R"({"operation": "allocateBuffer", "thread": "engineTap"})", true, kAccelerated},
        StallCase{"ScreenCaptureKitMicrophoneConverterAlwaysFails", true,
                  R"({"operation": "convert", "inputRate": 44100})", true, kAccelerated}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- a stall that ends ----

// The microphone (44.1 kHz) hears clicks every 0.7 s of machine time and a process plays the
// same clicks, so before a stall each left click has its right one a few samples away. The
// gate never closes on the pauses between clicks. One side's conversion fails for a while.
const char* const kClickTrack = R"({"kind": "clicks", "interval": 0.7, "amplitude": 0.9, "length": 0.001})";
constexpr std::size_t kClickSpacing = 11200;  // 0.7 s at 16 kHz
constexpr std::size_t kChunkFrames = 1023;

struct HealCase {
  const char* name;
  bool forceSck;
  const char* fault;
  bool microphoneStalls;  // else the system side stalls
};

void PrintTo(const HealCase& c, std::ostream* os) { *os << c.name; }

class StallThatEnds : public ::testing::TestWithParam<HealCase> {};

// Where the click after `at` (or at it) is, counted in `clicks`.
std::size_t firstClickFrom(const std::vector<Click>& clicks, std::size_t at) {
  std::size_t i = 0;
  while (i < clicks.size() && clicks[i].at < at) ++i;
  return i;
}

TEST_P(StallThatEnds, AfterItBothChannelsAreWholeAndLineUpWithinAChunk) {
  const HealCase& c = GetParam();
  RunOptions o;
  o.args = {"capture"};
  if (c.forceSck) o.args.emplace_back("--force-sck");
  o.env["KESTRIX_SIM_SCENARIO"] = std::string(R"({"clock": {"mode": "unpaced"}, "devices": [
      {"name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice", "transport": "bltn",
       "inputChannels": 1, "nominalRate": 44100, "signal": )") + kClickTrack + R"(},
      {"name": "MacBook Pro Speakers", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
       "outputChannels": 2, "nominalRate": 48000}],
    "processes": [{"pid": 4242, "bundleId": "com.example.clicks", "runningOutput": true, "sound": )" +
                                  kClickTrack + R"(}],
    "faults": [)" + c.fault + "]}";
  o.timeoutSeconds = 120;
  const std::string healed = c.microphoneStalls ? "[SystemAudioHealth] Microphone audio resumed after a"
                                                : "[Mic] System audio resumed after a";
  // About 19 s of audio: the stall begins after about 3 s and no chunk is made while it lasts,
  // so some 16 s of it come after the stall. (Each failed conversion writes an error line too.)
  o.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands."))
          .writeLine(R"({"command":"start","config":{"sampleRate":16000,"channels":2,"micGateHangoverFrames":1000000000}})"),
      Step::whenOut([](const RunProgress& p) { return countOf(p.out, R"("type":"audio")") >= 300; })
          .writeLine(R"({"command":"stop"})"),
      Step::whenOut(outContains("capture stopped.")).close(),
  };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.err.substr(0, 3000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(countOf(r.err, healed), 1U) << r.err.substr(0, 3000);
  EXPECT_EQ(countOf(r.err, c.microphoneStalls ? "[Mic] System audio resumed" : "[SystemAudioHealth] Microphone audio resumed"),
            0U);

  const CapturedAudio audio = capturedAudio(r);
  const std::vector<Click> left = clicks(audio.left);
  const std::vector<Click> right = clicks(audio.right);
  const std::vector<Click>& stalled = c.microphoneStalls ? left : right;
  const std::vector<Click>& partner = c.microphoneStalls ? right : left;

  // The stall is where the stalled channel's clicks first come at another distance, past the
  // first two seconds (where a slow start may already have called for a drift fix).
  std::size_t stall = 0;
  for (std::size_t i = 1; i < stalled.size() && stall == 0; ++i) {
    if (stalled[i - 1].at >= 2 * 16000 && stalled[i].at - stalled[i - 1].at != kClickSpacing) stall = i;
  }
  ASSERT_GT(stall, 0U) << "no stall found in " << stalled.size() << " clicks";

  // From the stall on: each channel's clicks come exactly every 0.7 s, and every click of the
  // channel that stalled has its partner's click within a chunk.
  ASSERT_GE(stalled.size(), stall + 15);
  for (std::size_t i = stall + 1; i < stalled.size(); ++i) {
    EXPECT_EQ(stalled[i].at - stalled[i - 1].at, kClickSpacing) << "stalled side, click " << i;
  }
  const std::size_t resumed = firstClickFrom(partner, stalled[stall].at - std::min(stalled[stall].at, kChunkFrames));
  ASSERT_GE(partner.size(), resumed + 15);
  for (std::size_t i = resumed + 1; i < partner.size(); ++i) {
    EXPECT_EQ(partner[i].at - partner[i - 1].at, kClickSpacing) << "partner side, click " << i;
  }
  for (std::size_t i = stall; i < stalled.size(); ++i) {
    const std::size_t at = stalled[i].at;
    const std::size_t j = firstClickFrom(partner, at - std::min(at, kChunkFrames));
    ASSERT_LT(j, partner.size()) << "click " << i << " has no partner";
    EXPECT_LE(partner[j].at, at + kChunkFrames) << "click " << i << " at " << at << ", its partner at " << partner[j].at;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Backends, StallThatEnds,
    ::testing::Values(
        // 400 tap buffers of 0.1 s: 40 s, longer than a side may hold.
        HealCase{"CoreAudioMicrophone", false, R"({"operation": "convert", "inputRate": 44100, "from": 30, "times": 400})",
                 true},
        HealCase{"ScreenCaptureKitMicrophone", true,
                 R"({"operation": "convert", "inputRate": 44100, "from": 30, "times": 400})", true},
        // Three tap buffers: a glitch of 0.3 s.
        HealCase{"CoreAudioMicrophoneGlitch", false,
                 R"({"operation": "convert", "inputRate": 44100, "from": 30, "times": 3})", true},
        HealCase{"ScreenCaptureKitMicrophoneGlitch", true,
                 R"({"operation": "convert", "inputRate": 44100, "from": 30, "times": 3})", true},
        // 400 cycles of 512 frames at 48 kHz: 4.3 s.
        HealCase{"CoreAudioSystemSide", false, R"({"operation": "convert", "inputRate": 48000, "from": 300, "times": 400})",
                 false},
        // 400 stream buffers of 1024 frames at 16 kHz: 25.6 s.
        HealCase{"ScreenCaptureKitSystemSide", true,
                 R"({"operation": "convert", "inputRate": 16000, "from": 50, "times": 400})", false}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrix::e2e
