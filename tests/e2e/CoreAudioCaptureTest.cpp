// Capture through the CoreAudio process-tap backend on the default machine: start, a few
// seconds of accelerated machine time, stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

// Decoded length of standard base64 text (no line breaks); -1 when it is not well formed.
long decodedLength(const std::string& text) {
  if (text.size() % 4 != 0) return -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/';
    const bool padding = c == '=' && i + 2 >= text.size();
    if (!alphabet && !padding) return -1;
  }
  long padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  return static_cast<long>(text.size() / 4 * 3) - padding;
}

TEST(CoreAudioCapture, StreamsChunksAndReleasesTheTapAndAggregateAtStop) {
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  RunOptions o;
  o.args = {"capture"};
  o.env["KESTRIX_SIM_TRACE"] = trace;
  o.env["KESTRIX_SIM_SCENARIO"] = R"({"clock":{"mode":"accelerated","factor":10}})";
  o.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands.")).writeLine(R"({"command":"start"})"),
      Step::whenOut(outContains("CoreAudio mic engine and system IO started.")).delay(1.0).writeLine(
          R"({"command":"stop"})"),
      Step::whenOut(outContains("CoreAudio capture stopped.")).close(),
  };
  RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;

  std::size_t audio = 0;
  std::vector<std::string> statuses;
  for (const auto& line : r.outLines()) {
    if (line.empty() || line[0] != '{') continue;  // the plain "[HFP Check]" lines
    const auto j = nlohmann::json::parse(line);
    if (j.contains("data")) {
      ++audio;
      EXPECT_EQ(decodedLength(j["data"].get<std::string>()), 4092) << line.substr(0, 80);
    } else if (j.contains("message")) {
      statuses.push_back(j["status"].get<std::string>() + ": " + j["message"].get<std::string>());
    }
  }
  // About ten seconds of machine time at 16 kHz: 15.6 chunks a second.
  EXPECT_GE(audio, 50U);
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
  for (const auto& s : statuses) {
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
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  RunOptions o;
  o.args = {"capture"};
  o.env["KESTRIX_SIM_TRACE"] = trace;
  o.env["KESTRIX_SIM_SCENARIO"] =
      R"({"clock":{"mode":"accelerated","factor":10},"captureFaults":{"ioBufferAllocation":true}})";
  o.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands.")).writeLine(R"({"command":"start"})"),
      Step::whenOut(outContains("Successfully switched to ScreenCaptureKit for audio capture.")).delay(1.0).writeLine(
          R"({"command":"stop"})"),
      Step::whenOut(outContains("ScreenCaptureKit capture stopped.")).close(),
  };
  RunResult r = runKestrix(o);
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
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  RunOptions o;
  o.args = {"capture"};
  o.env["KESTRIX_SIM_TRACE"] = trace;
  o.env["KESTRIX_SIM_SCENARIO"] = R"({
    "clock": {"mode": "accelerated", "factor": 10},
    "devices": [
      {"name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice", "transport": "bltn",
       "inputChannels": 1, "outputChannels": 0, "nominalRate": 48000, "signal": {"kind": "speech"}},
      {"name": "MacBook Pro Speakers", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
       "inputChannels": 0, "outputChannels": 2, "nominalRate": 48000},
      {"name": "USB Headphones", "uid": "UsbHeadphones", "transport": "usb ",
       "inputChannels": 0, "outputChannels": 2, "nominalRate": 44100}
    ],
    "timeline": [{"after": {"object": "system", "selector": "dOut", "operation": "addListener"},
                  "event": "setDefaultOutput", "device": "UsbHeadphones"}]
  })";
  o.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands.")).writeLine(R"({"command":"start"})"),
      Step::whenOut(outContains(R"(Capture restarted successfully after device change (attempt 1\/3).)")).delay(0.5)
          .writeLine(R"({"command":"stop"})"),
      Step::whenOut(outContains("CoreAudio capture stopped.")).close(),
  };
  RunResult r = runKestrix(o);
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

}  // namespace
}  // namespace kestrix::e2e
