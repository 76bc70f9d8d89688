// Capture through the CoreAudio process-tap backend, driven through the binary as a host
// drives it: streams of chunks checked against machine time, device changes, microphone
// choices of the host and of the user, and refused settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/CapturedAudio.h"
#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

// Scenario devices: the built-in microphone (with the given signal) and speakers.
std::string builtInMicrophone(const std::string& signal = R"({"kind": "speech"})") {
  return R"({"name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice", "transport": "bltn",
       "inputChannels": 1, "outputChannels": 0, "nominalRate": 48000, "signal": )" +
         signal + "}";
}
const char* const kBuiltInSpeakers = R"({"name": "MacBook Pro Speakers", "uid": "BuiltInSpeakerDevice",
       "transport": "bltn", "inputChannels": 0, "outputChannels": 2, "nominalRate": 48000})";

// An input-only scenario device.
std::string microphone(const std::string& name, const std::string& uid, const std::string& transport,
                       double rate = 48000) {
  return R"({"name": ")" + name + R"(", "uid": ")" + uid + R"(", "transport": ")" + transport +
         R"(", "inputChannels": 1, "outputChannels": 0, "nominalRate": )" + std::to_string(rate) +
         R"(, "signal": {"kind": "speech"}})";
}

// A machine whose microphone clicks every 0.1 s and whose one playing process clicks every
// 0.25 s, so every lost or repeated sample shows as a wrong distance between two clicks.
const std::string kClickDevices =
    R"("devices": [)" + builtInMicrophone(R"({"kind": "clicks", "interval": 0.1, "amplitude": 0.9, "length": 0.001})") +
    ", " + kBuiltInSpeakers + R"(],
    "processes": [
      {"pid": 4242, "bundleId": "com.example.player", "runningInput": false, "runningOutput": true,
       "sound": {"kind": "clicks", "interval": 0.25, "amplitude": 0.9, "length": 0.001}}
    ])";

// A `capture` run on a scenario, with the simulator's trace in a file of its own.
struct CaptureRun {
  explicit CaptureRun(const std::string& scenario) {
    options.args = {"capture"};
    options.env["KESTRIX_SIM_TRACE"] = trace;
    options.env["KESTRIX_SIM_SCENARIO"] = scenario;
  }
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  RunOptions options;
};

// The uid of the default input after each change the trace shows, in order.
std::vector<std::string> defaultInputs(const std::string& trace) {
  std::vector<std::string> out;
  for (const auto& e : traceEvents(trace, "defaultDeviceChanged")) {
    if (e.value("which", "") == "input") out.push_back(e.value("uid", ""));
  }
  return out;
}

// A start whose microphone gate never closes (clicks are mostly silence).
const char* const kStartWithOpenGate =
    R"({"command":"start","config":{"sampleRate":16000,"channels":2,"micGateHangoverFrames":1000000}})";

std::string statusLine(const std::string& status, const std::string& message) {
  return R"({"message":")" + message + R"(","status":")" + status + R"("})";
}

// The "status: message" texts of the run's status lines, in order.
std::vector<std::string> statusTexts(const RunResult& r) {
  std::vector<std::string> out;
  for (const auto& line : r.outLines()) {
    if (line.empty() || line[0] != '{') continue;  // the plain "[HFP Check]" lines
    const auto j = nlohmann::json::parse(line);
    if (j.contains("message")) out.push_back(j["status"].get<std::string>() + ": " + j["message"].get<std::string>());
  }
  return out;
}

TEST(CoreAudioCapture, StreamsEverySampleForTheMachineTimeItRanAndReleasesEverythingAtStop) {
  // Unpaced: every device lives on the same machine time and none skips a cycle, however busy
  // the machine running the test is.
  CaptureRun run(R"({"clock":{"mode":"unpaced"},)" + kClickDevices + "}");
  const std::string& trace = run.trace;
  run.options.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands.")).writeLine(kStartWithOpenGate),
      Step::whenOut(outLineCount(200)).writeLine(R"({"command":"stop"})"),
      Step::whenOut(outContains("CoreAudio capture stopped.")).close(),
  };
  RunResult r = runKestrix(run.options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;

  const auto chunks = audioChunks(r);
  for (const auto& c : chunks) ASSERT_EQ(c.size(), 4092U);
  // As many chunks as the machine time between the device's start and stop holds at 16 kHz:
  // never more; fewer only by what was still queued when the stop came.
  const auto started = traceEvents(trace, "deviceStarted");
  const auto stopped = traceEvents(trace, "deviceStopped");
  ASSERT_EQ(started.size(), 1U);
  ASSERT_EQ(stopped.size(), 1U);
  const double seconds = stopped[0]["t"].get<double>() - started[0]["t"].get<double>();
  const double expected = seconds * 16000.0 / 1023.0;
  EXPECT_LE(static_cast<double>(chunks.size()), std::floor(expected) + 1.0) << seconds << " s";
  EXPECT_GE(static_cast<double>(chunks.size()), expected / 2.0) << seconds << " s";

  // Continuity: every click is exactly one interval after the one before (0.1 s and 0.25 s at
  // 16 kHz), so no sample was lost or repeated on either side. The one exception: the
  // microphone starts before the system side, and on a busy machine the set-up between the two
  // can take long enough for unpaced machine time to run on and call for drift fixes, each of
  // which drops samples of the side ahead and changes at most one distance.
  const auto micIntervals = intervals(clickStarts(chunkChannel(chunks, 0)));
  const auto systemIntervals = intervals(clickStarts(chunkChannel(chunks, 1)));
  ASSERT_GE(micIntervals.size(), 10U);
  ASSERT_GE(systemIntervals.size(), 4U);
  auto drifts = [&](const std::string& side) {
    const auto lines = r.errLines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("Drift fix: faded+shrunk") != std::string::npos && l.find(side) != std::string::npos;
    }));
  };
  auto off = [](const std::vector<std::size_t>& distances, std::size_t interval) {
    return static_cast<std::size_t>(
        std::count_if(distances.begin(), distances.end(), [&](std::size_t d) { return d != interval; }));
  };
  EXPECT_LE(off(micIntervals, 1600), drifts("(mic ahead)")) << ::testing::PrintToString(micIntervals);
  EXPECT_LE(off(systemIntervals, 4000), drifts("(system ahead)")) << ::testing::PrintToString(systemIntervals);

  const std::vector<std::string> expectedInOrder = {
      "status: Initializing CoreAudio capture...",
      "status: Microphone permission granted.",
      "status: Read system tap format: 1 ch, 48000 Hz, Float32",
      "status: Using default output device (UID: BuiltInSpeakerDevice) as clock source.",
      "status: System audio converter created (1 ch, 48000 Hz, Float32 -> 1 ch, 16000 Hz, Int16).",
      "status: CoreAudio mic engine and system IO started.",
      "status: Stopping CoreAudio capture...",
      "status: Aggregate device destroyed.",
      "status: CoreAudio tap destroyed.",
      "status: CoreAudio capture stopped.",
  };
  std::size_t at = 0;
  for (const auto& s : statusTexts(r)) {
    if (at < expectedInOrder.size() && s == expectedInOrder[at]) ++at;
  }
  EXPECT_EQ(at, expectedInOrder.size()) << "missing: " << (at < expectedInOrder.size() ? expectedInOrder[at] : "");

  std::vector<std::string> events;
  for (const auto& t : readJsonLines(trace)) {
    const auto e = t.value("event", "");
    if (e == "tapCreated" || e == "aggregateCreated" || e == "ioProcCreated" || e == "deviceStarted" ||
        e == "deviceStopped" || e == "ioProcDestroyed" || e == "aggregateDestroyed" || e == "tapDestroyed") {
      events.push_back(e);
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"tapCreated", "aggregateCreated", "ioProcCreated", "deviceStarted",
                                              "deviceStopped", "ioProcDestroyed", "aggregateDestroyed",
                                              "tapDestroyed"}));
}

TEST(CoreAudioCapture, CopyBufferFailureOnTheIOThreadTriggersTheFallback) {
  CaptureRun run(R"({"clock":{"mode":"accelerated","factor":10},"captureFaults":{"ioBufferAllocation":true}})");
  const std::string& trace = run.trace;
  run.options.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands.")).writeLine(R"({"command":"start"})"),
      Step::whenOut(outContains("Successfully switched to ScreenCaptureKit for audio capture.")).delay(1.0).writeLine(
          R"({"command":"stop"})"),
      Step::whenOut(outContains("ScreenCaptureKit capture stopped.")).close(),
  };
  RunResult r = runKestrix(run.options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = r.outLines();
  const std::string warning =
      R"({"message":"CoreAudio failed (COREAUDIO_BUFFER_INIT_FAILURE). Attempting fallback to ScreenCaptureKit...","status":"warning"})";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       std::string(R"({"message":"CoreAudio capture stopped.","status":"status"})")),
            1);
  std::size_t systemLogErrors = 0;
  for (const auto& t : readJsonLines(trace)) {
    if (t.value("event", "") != "systemLog") continue;
    ++systemLogErrors;
    EXPECT_EQ(t.value("subsystem", ""), "com.orvane.kestrix");
    EXPECT_EQ(t.value("category", ""), "CoreAudioIO");
    EXPECT_EQ(t.value("type", ""), "error");
    EXPECT_EQ(t.value("message", ""), "System IOProc: Failed to allocate safe copy buffer.");
  }
  EXPECT_GE(systemLogErrors, 1U);
}

TEST(CoreAudioCapture, DefaultOutputChangeOnTheTimelineRestartsCapture) {
  // The change comes 2 s of real time after start-up, long after capture began.
  CaptureRun run(R"({"clock": {"mode": "accelerated", "factor": 10}, "devices": [)" + builtInMicrophone() + ", " +
                 kBuiltInSpeakers + R"(,
      {"name": "USB Headphones", "uid": "UsbHeadphones", "transport": "usb ",
       "inputChannels": 0, "outputChannels": 2, "nominalRate": 44100}],
    "timeline": [{"after": {"object": "system", "selector": "dOut", "operation": "addListener"},
                  "event": "setDefaultOutput", "device": "UsbHeadphones"}]})");
  const std::string& trace = run.trace;
  run.options.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands.")).writeLine(R"({"command":"start"})"),
      Step::whenOut(outContains(R"(Capture restarted successfully after device change (attempt 1\/3).)")).delay(0.5)
          .writeLine(R"({"command":"stop"})"),
      Step::whenOut(outContains("CoreAudio capture stopped.")).close(),
  };
  RunResult r = runKestrix(run.options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = r.outLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       std::string(R"({"message":"Audio device changed. Attempting to restart capture...","status":"status"})")),
            1);
  std::size_t created = 0;
  std::size_t destroyed = 0;
  for (const auto& t : readJsonLines(trace)) {
    const auto e = t.value("event", "");
    if (e == "tapCreated") ++created;
    if (e == "tapDestroyed") ++destroyed;
  }
  EXPECT_EQ(created, 2U);
  EXPECT_EQ(destroyed, 2U);
}

// The host picks one microphone, which restarts capture, and another one while the restart
// waits to start again: the restart starts from the newer choice and never puts the older
// one back. (Real-time clock: the restart waits 0.3 s.)
TEST(CoreAudioCapture, AMicrophoneChosenDuringARestartsDelayIsKept) {
  CaptureRun run(R"({"devices": [)" + builtInMicrophone() + ", " + kBuiltInSpeakers + ", " +
                 microphone("USB Microphone A", "UsbMicA", "usb ") + ", " +
                 microphone("USB Microphone B", "UsbMicB", "usb ", 44100) + "]}");
  const std::string& trace = run.trace;
  const std::string restarted = "Capture restarted successfully after device change (attempt 1\\/3).";
  run.options.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands.")).writeLine(R"({"command":"start"})"),
      Step::whenOut(outContains("CoreAudio mic engine and system IO started."))
          .writeLine(R"({"command":"setInputDevice","uid":"UsbMicA"})"),
      Step::whenOut(outContains("Audio device changed. Attempting to restart capture..."))
          .writeLine(R"({"command":"setInputDevice","uid":"UsbMicB"})"),
      Step::whenOut(outContains(restarted)).writeLine(R"({"command":"stop"})"),
      Step::whenOut(outContains("CoreAudio capture stopped.")).close(),
  };
  RunResult r = runKestrix(run.options);
  ASSERT_FALSE(r.timedOut) << r.out;
  EXPECT_EQ(r.status, 0) << r.err;

  // Every request to change the default input, in order: the host's two and no other (the
  // restart keeps the second, and the stop has nothing to put back).
  std::vector<std::string> requested;
  for (const auto& e : traceEvents(trace, "defaultInputSetRequested")) {
    for (const auto& d : traceEvents(trace, "deviceAdded")) {
      if (d.value("device", 0) == e.value("device", -1)) requested.push_back(d.value("uid", ""));
    }
  }
  EXPECT_EQ(requested, (std::vector<std::string>{"UsbMicA", "UsbMicB"}));
  ASSERT_FALSE(defaultInputs(trace).empty());
  EXPECT_EQ(defaultInputs(trace).back(), "UsbMicB");
}

// The tool switches from a Bluetooth headset to the built-in microphone; later the user makes
// a USB microphone the default. That choice stands: the stop does not put the headset back.
TEST(CoreAudioCapture, TheUsersChoiceOfInputDuringCaptureIsNotUndoneAtStop) {
  // The user's change comes once capture listens for changes of the default input, the last
  // step of its start.
  CaptureRun run(R"({"clock": {"mode": "accelerated", "factor": 10}, "devices": [)" +
                 microphone("Headset", "Headset", "blue", 16000) + ", " + builtInMicrophone() + ", " +
                 kBuiltInSpeakers + ", " + microphone("USB Microphone", "UsbMic", "usb ") + R"(],
    "defaultInput": "Headset",
    "timeline": [{"after": {"object": "system", "selector": "dIn ", "operation": "addListener"},
                  "event": "setDefaultInput", "device": "UsbMic"}]})");
  run.options.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands.")).writeLine(R"({"command":"start"})"),
      Step::whenOut(outContains("Capture restarted successfully after device change (attempt 1\\/3)."))
          .writeLine(R"({"command":"stop"})"),
      Step::whenOut(outContains("CoreAudio capture stopped.")).close(),
  };
  RunResult r = runKestrix(run.options);
  ASSERT_FALSE(r.timedOut) << r.out;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lineCount(r, statusLine("warning", "The default input is a Bluetooth headset, whose microphone is "
                                               "frequently silent or unusable for capture. Switched microphone to "
                                               "MacBook Pro Microphone.")),
            1U);

  // The tool's switch, then the user's; the stop adds nothing.
  EXPECT_EQ(defaultInputs(run.trace), (std::vector<std::string>{"BuiltInMicrophoneDevice", "UsbMic"}));
}

// A target rate outside 1,000-384,000 Hz is refused at start with one error line; nothing is
// built and nothing else goes wrong afterwards.
TEST(CoreAudioCapture, AnOutOfRangeSampleRateGivesExactlyOneErrorLine) {
  const char* const rates[] = {"999", "384001", "4294967296", "9223372036854775807"};
  for (const char* rate : rates) {
    SCOPED_TRACE(rate);
    CaptureRun run(R"({"clock":{"mode":"accelerated","factor":10}})");
    run.options.steps = {
        Step::whenOut(outContains("Kestrix ready to receive commands."))
            .writeLine(std::string(R"({"command":"start","config":{"sampleRate":)") + rate + R"(,"channels":2}})"),
        Step::whenOut(outContains("Failed to create target mono audio format."))
            .writeLine(R"({"command":"stop"})")
            .close(),
    };
    RunResult r = runKestrix(run.options);
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> errors;
    for (const auto& line : r.outLines()) {
      if (line.find(R"("status":"error")") != std::string::npos) errors.push_back(line);
    }
    EXPECT_EQ(errors, (std::vector<std::string>{statusLine(
                          "error", "Failed to start audio capture: Failed to create target mono audio format.")}));
    EXPECT_TRUE(traceEvents(run.trace, "tapCreated").empty());
    EXPECT_EQ(lineCount(r, statusLine("status", "CoreAudio capture stopped.")), 0U);
  }
}

}  // namespace
}  // namespace kestrix::e2e
