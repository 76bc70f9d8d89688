// A capture whose microphone or system side stops delivering for five minutes of machine time,
// through the binary, on both backends: the side still delivering holds at most ten seconds
// (one warning line when it starts dropping), the host's stop is answered at once and puts the
// user's default input back, and the end of input ends the process normally.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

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

class StalledSide : public ::testing::TestWithParam<StallCase> {};

bool fileContains(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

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
  o.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands.")).writeLine(kStart),
      Step::when([&](const RunProgress& p) {
        if (!fileContains(trace, "\"wallClockStepped\"")) return false;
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

}  // namespace
}  // namespace kestrix::e2e
