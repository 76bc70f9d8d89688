// The end of the input while a restart that the host's microphone choice caused still runs,
// through the binary on the Bluetooth headset machine: the tool switches the default input to
// the built-in microphone at start, the host then picks a USB microphone, which restarts
// capture. However the end meets that restart, the host's choice stands at exit (nothing puts
// the headset back over it, as after a finished restart), and everything capture started is
// gone: the stream stopped, the listeners removed, the tap, aggregate device and I/O block
// destroyed.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/CapturedAudio.h"
#include "support/HeadsetScenario.h"
#include "support/NamedCase.h"
#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

const std::string kReady = R"({"message":"Kestrix ready to receive commands.","status":"ready"})";
constexpr const char* kUsbMicrophone = "USB-MIC-0001";

// Machines the end meets the restart on. On a clock at a tenth of real time the restart waits
// 3 s before it starts again, so an end a few tenths of a second after it began comes while
// it waits. A stream that takes 2 s to stop holds the restart's first step as long.
constexpr const char* kSlowClock = R"({"clock": {"mode": "accelerated", "factor": 0.1}})";
constexpr const char* kSlowStreamStop = R"({"screenCaptureAudio": {"stopDelay": 2}})";
constexpr const char* kRealTime = "{}";

// The headset machine with a USB microphone beside it, and `changes` merged over it.
std::string headsetWithUsbMicrophone(const char* changes) {
  nlohmann::json scenario = nlohmann::json::parse(headsetScenario(changes));
  scenario["devices"].push_back({{"name", "USB Microphone"},
                                 {"uid", kUsbMicrophone},
                                 {"transport", "usb "},
                                 {"inputChannels", 1},
                                 {"nominalRate", 48000}});
  return scenario.dump();
}

// True once the trace holds a listener added for the default input: capture then restarts
// when the default input changes. (Read as the harness polls, so the last line may be cut.)
Condition listensForTheDefaultInput(std::string trace) {
  return [trace = std::move(trace)](const RunProgress&) {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
      if (line.find(R"("event":"listenerAdded")") != std::string::npos &&
          line.find(R"("selector":"dIn ")") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
}

struct EndCase : NamedCase {
  bool forceSck = false;
  const char* machine = kRealTime;
  // End once the restart has started capture again, or `offset` seconds after it began.
  bool afterTheRestart = false;
  double offset = 0;
};

EndCase during(std::string name, bool forceSck, const char* machine, double offset) {
  EndCase c;
  c.name = std::move(name);
  c.forceSck = forceSck;
  c.machine = machine;
  c.offset = offset;
  return c;
}

EndCase after(std::string name, bool forceSck) {
  EndCase c;
  c.name = std::move(name);
  c.forceSck = forceSck;
  c.afterTheRestart = true;
  return c;
}

class EndDuringRestart : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndDuringRestart, LeavesTheHostsChoiceAndStopsEverything) {
  const EndCase& c = GetParam();
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  RunOptions o;
  o.args = {"capture"};
  if (c.forceSck) o.args.push_back("--force-sck");
  o.env["KESTRIX_SIM_SCENARIO"] = headsetWithUsbMicrophone(c.machine);
  o.env["KESTRIX_SIM_TRACE"] = trace;
  o.timeoutSeconds = 30;
  Step end = c.afterTheRestart ? Step::whenOut(outContains("restarted successfully after device change"))
                               : Step::whenOut(outContains("Audio device changed. Attempting to restart")).delay(c.offset);
  o.steps = {
      Step::whenOut(hasLine(kReady)).writeLine(R"({"command":"start"})"),
      Step::when(listensForTheDefaultInput(trace))
          .writeLine(std::string(R"({"command":"setInputDevice","uid":")") + kUsbMicrophone + R"("})"),
      std::move(end).close(),
  };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.out;
  EXPECT_EQ(r.status, 0) << r.err;

  // The default input after each change: the tool's switch away from the headset, then the
  // host's choice, which nothing undoes.
  std::vector<std::string> inputs;
  for (const auto& e : traceEvents(trace, "defaultDeviceChanged")) {
    if (e.value("which", "") == "input") inputs.push_back(e.value("uid", ""));
  }
  EXPECT_EQ(inputs, (std::vector<std::string>{"BuiltInMicrophoneDevice", kUsbMicrophone}));

  // Whatever capture started, in the first run or in the restart, is gone at exit.
  const std::pair<const char*, const char*> balanced[] = {
      {"streamStarted", "streamStopped"},   {"listenerAdded", "listenerRemoved"},
      {"tapCreated", "tapDestroyed"},       {"aggregateCreated", "aggregateDestroyed"},
      {"ioProcCreated", "ioProcDestroyed"},
  };
  for (const auto& [made, undone] : balanced) {
    EXPECT_EQ(traceEvents(trace, made).size(), traceEvents(trace, undone).size()) << made << " / " << undone;
  }
  EXPECT_FALSE(traceEvents(trace, c.forceSck ? "streamStarted" : "tapCreated").empty());
}

INSTANTIATE_TEST_SUITE_P(
    HostPicksAMicrophone, EndDuringRestart,
    ::testing::Values(during("CoreAudioWhileItWaits0_02s", false, kSlowClock, 0.02),
                      during("CoreAudioWhileItWaits0_1s", false, kSlowClock, 0.1),
                      during("CoreAudioWhileItWaits0_3s", false, kSlowClock, 0.3),
                      after("CoreAudioAfterIt", false),
                      during("StreamWhileItWaits0_02s", true, kSlowClock, 0.02),
                      during("StreamWhileItWaits0_1s", true, kSlowClock, 0.1),
                      during("StreamWhileItWaits0_3s", true, kSlowClock, 0.3),
                      during("StreamWhileItStopsTheStream0_02s", true, kSlowStreamStop, 0.02),
                      during("StreamWhileItStopsTheStream0_1s", true, kSlowStreamStop, 0.1),
                      during("StreamWhileItStopsTheStream0_3s", true, kSlowStreamStop, 0.3),
                      after("StreamAfterIt", true)),
    caseName<EndCase>);

}  // namespace
}  // namespace kestrix::e2e
