// mic-monitor and hotkey-monitor through the built binary, on simulated machines.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/RunKestrix.h"
#include "support/HotkeyTexts.h"

namespace kestrix::e2e {
namespace {

using Lines = std::vector<std::string>;
using nlohmann::json;

std::string micReply(const std::string& id, const std::string& data) {
  return R"({"data":)" + data + R"(,"id":)" + id + R"(,"status":"micStatus"})";
}
const std::string kIdle = R"({"active":false,"apps":[]})";
const std::string kBusyUnnamed = R"({"active":true,"apps":[]})";

RunOptions micMonitor(const std::string& scenario, std::string input) {
  RunOptions o;
  o.args = {"mic-monitor"};
  o.stdinData = std::move(input);
  if (!scenario.empty()) o.env["KESTRIX_SIM_SCENARIO"] = scenario;
  o.timeoutSeconds = 20;
  return o;
}

// ---- mic-monitor ----

TEST(MicMonitor, AnswersWellFormedIdsInOrderAndEndsWithInput) {
  const std::string input =
      " 42 \n+7\n-3\nabc\n9223372036854775807\n4.2\n-9223372036854775808\n0x10\n+\n\n"
      "9223372036854775808\n-0\n-9223372036854775809\n\t12\r\n13";  // CRLF, and no final newline
  const auto r = runKestrix(micMonitor("", input));
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.signaled);
  EXPECT_EQ(r.outLines(), (Lines{"READY", micReply("42", kIdle), micReply("7", kIdle), micReply("-3", kIdle),
                                 micReply("9223372036854775807", kIdle), micReply("-9223372036854775808", kIdle),
                                 micReply("0", kIdle), micReply("12", kIdle), micReply("13", kIdle)}));
  EXPECT_EQ(r.err, "");
}

TEST(MicMonitor, EmptyInputGivesReadyOnly) {
  const auto r = runKestrix(micMonitor("", ""));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "READY\n");
}

TEST(MicMonitor, AnswersEachRequestBeforeReadingTheNext) {
  auto o = micMonitor("", "");
  o.steps = {
      Step::whenOut(hasLine("READY")).writeLine("1"),
      Step::whenOut(outLineCount(2)).write("2\n3\n"),
      Step::whenOut(outLineCount(4)).writeLine("4"),
      Step::whenOut(outLineCount(5)).close(),
  };
  const auto r = runKestrix(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.outLines(),
            (Lines{"READY", micReply("1", kIdle), micReply("2", kIdle), micReply("3", kIdle), micReply("4", kIdle)}));
}

const char* kRecordingMachine = R"({"osVersion": "%OS%", "processes": [
    {"pid": 4242, "bundleId": "com.example.musicplayer", "runningOutput": true},
    {"pid": 501, "bundleId": "com.example.recorder", "runningInput": true},
    {"pid": 777, "runningInput": true},
    {"pid": 778, "bundleId": "", "runningInput": true}]%FAULTS%})";

std::string recordingMachine(const std::string& os, const std::string& faults = "") {
  std::string s = kRecordingMachine;
  s.replace(s.find("%OS%"), 4, os);
  s.replace(s.find("%FAULTS%"), 8, faults.empty() ? "" : R"(, "faults": )" + faults);
  return s;
}

struct ProbeCase {
  std::string name;
  std::string os;
  std::string faults;
  std::string data;
  Lines errLines;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class MicMonitorProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(MicMonitorProbe, Answers) {
  const auto& c = GetParam();
  const auto r = runKestrix(micMonitor(recordingMachine(c.os, c.faults), "5\n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.outLines(), (Lines{"READY", micReply("5", c.data)}));
  EXPECT_EQ(r.errLines(), c.errLines);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, MicMonitorProbe,
    ::testing::Values(
        ProbeCase{"ProcessListOn14_2", "14.2.0", "",
                  R"({"active":true,"apps":[{"bundleId":"com.example.recorder","pid":501},{"pid":777},{"pid":778}]})",
                  {}},
        ProbeCase{"ProcessListOn14_0", "14.0.0", "",
                  R"({"active":true,"apps":[{"bundleId":"com.example.recorder","pid":501},{"pid":777},{"pid":778}]})",
                  {}},
        ProbeCase{"DefaultInputOn13", "13.0.0", "", kBusyUnnamed, {}},
        ProbeCase{"DefaultInputOn13_6", "13.6.1", "", kBusyUnnamed, {}},
        ProbeCase{"PidUnreadable", "14.2.0", R"([{"selector": "ppid", "operation": "get", "status": -1}])",
                  R"({"active":true,"apps":[{"bundleId":"com.example.recorder","pid":-1},{"pid":-1},{"pid":-1}]})",
                  {}},
        ProbeCase{"BundleIdUnreadable", "14.2.0", R"([{"selector": "pbid", "operation": "size", "status": -1}])",
                  R"({"active":true,"apps":[{"pid":501},{"pid":777},{"pid":778}]})", {}},
        ProbeCase{"ProcessListUnreadable", "14.2.0",
                  R"([{"object": "system", "selector": "prs#", "operation": "get", "status": 1852797029}])",
                  kBusyUnnamed,
                  {"[WARNING][MicActivityUtils] Failed to read audio process list: Failed to get data for "
                   "kAudioHardwarePropertyProcessObjectList (Error: 1852797029)"}},
        ProbeCase{"BothProbesFail", "14.2.0",
                  R"([{"object": "system", "selector": "prs#", "operation": "size", "status": -5},
                      {"object": "system", "selector": "dIn ", "operation": "get", "status": -6}])",
                  kIdle,
                  {"[WARNING][MicActivityUtils] Failed to read audio process list: Failed to get size for "
                   "kAudioHardwarePropertyProcessObjectList (Error: -5)",
                   "[WARNING][MicActivityUtils] Failed to read default input device running state: Failed to read "
                   "default system input device ID (Error: -6)"}}),
    [](const ::testing::TestParamInfo<ProbeCase>& p) { return p.param.name; });

TEST(MicMonitor, ProbesAfreshForEveryRequest) {
  // The first request fails to read the list (one warning), the second reads it.
  const auto r = runKestrix(micMonitor(
      recordingMachine("14.2.0", R"([{"object": "system", "selector": "prs#", "operation": "size", "status": -5,
                                     "times": 1}])"),
      "1\n2\n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.outLines(),
            (Lines{"READY", micReply("1", kBusyUnnamed),
                   micReply("2", R"({"active":true,"apps":[{"bundleId":"com.example.recorder","pid":501},)"
                                 R"({"pid":777},{"pid":778}]})")}));
  EXPECT_EQ(r.errLines().size(), 1U);
}

TEST(MicMonitor, ReadErrorEndsWithStatus1) {
  // A directory as standard input: reading it fails.
  RunOptions o;
  o.binary = "/bin/sh";
  o.args = {"-c", std::string("exec '") + kKestrixBinary + "' mic-monitor < /"};
  o.timeoutSeconds = 20;
  const auto r = runKestrix(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.outLines(), Lines{"READY"});
  ASSERT_EQ(r.errLines().size(), 1U) << r.err;
  EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
}

// ---- hotkey-monitor ----

using testing::kDenied;
using testing::kDoubleTap;
using testing::kGranted;
using testing::kGrantedLog;
using testing::kInstalledLog;
using testing::kRetryLog;

// A scripted timeline of the keyboard, the mouse and the system. The machine runs in real
// time and the script keeps every press and gap far (at least 250 ms) from the limits of a
// tap, so that a loaded host delaying one event cannot change the outcome.
class Timeline {
 public:
  Timeline& key(double at, const std::string& name, bool down) {
    events_.push_back({{"at", at}, {"event", down ? "keyDown" : "keyUp"}, {"key", name}});
    return *this;
  }
  // Command pressed at `at` and released 50 ms later.
  Timeline& commandTap(double at) { return key(at, "command", true).key(at + 0.05, "command", false); }
  // Two taps whose releases are 150 ms apart.
  Timeline& doubleTap(double at) { return commandTap(at).commandTap(at + 0.15); }
  Timeline& event(double at, const std::string& name, json extra = json::object()) {
    extra["at"] = at;
    extra["event"] = name;
    events_.push_back(std::move(extra));
    return *this;
  }
  // The last entry: once the trace shows it, everything before it has happened.
  Timeline& end(double at) { return event(at, "stepWallClock", {{"seconds", 0}}); }
  const json& events() const { return events_; }

 private:
  json events_ = json::array();
};

// The first scripted input comes this long after start, when the tap is long installed.
constexpr double kFirstInput = 2.0;

struct HotkeyRun {
  RunResult result;
  std::vector<json> trace;
  size_t count(const std::string& event) const {
    size_t n = 0;
    for (const auto& t : trace) {
      if (t.value("event", "") == event) ++n;
    }
    return n;
  }
  // Position of the first trace line of `event` (the trace's size when there is none).
  size_t first(const std::string& event) const {
    for (size_t i = 0; i < trace.size(); ++i) {
      if (trace[i].value("event", "") == event) return i;
    }
    return trace.size();
  }
};

// Runs hotkey-monitor on `scenario` (inline JSON or a file) until `expectedLines` lines are
// out and, with `untilEndMarker`, the timeline's end marker has passed (or the time limit);
// then ends it with SIGTERM: the command never ends by itself.
HotkeyRun runHotkeyMonitor(const std::string& scenario, size_t expectedLines, bool untilEndMarker = true) {
  TempDir dir;
  RunOptions o;
  o.args = {"hotkey-monitor"};
  o.env["KESTRIX_SIM_SCENARIO"] = scenario;
  const std::string tracePath = dir.file("trace.jsonl");
  o.env["KESTRIX_SIM_TRACE"] = tracePath;
  o.closeStdinAtEnd = false;
  o.timeoutSeconds = 60;
  o.steps = {Step::whenOut([tracePath, expectedLines, untilEndMarker](const RunProgress& p) {
               if (p.outLines().size() < expectedLines) return false;
               if (!untilEndMarker) return true;
               std::ifstream f(tracePath);
               for (std::string line; std::getline(f, line);) {
                 if (line.find("\"wallClockStepped\"") != std::string::npos) return true;
               }
               return false;
             }).kill(SIGTERM)};
  HotkeyRun run;
  run.result = runKestrix(o);
  run.trace = readJsonLines(tracePath);
  return run;
}

HotkeyRun runHotkeyMonitor(const Timeline& timeline, json permissions, size_t expectedLines) {
  json scenario = {{"timeline", timeline.events()}};
  if (!permissions.is_null()) scenario["permissions"] = std::move(permissions);
  return runHotkeyMonitor(scenario.dump(), expectedLines);
}

json inputMonitoringDenied() {
  return {{"microphone", "granted"}, {"screen", "granted"}, {"inputMonitoring", {{"granted", false}, {"answer", false}}}};
}

TEST(HotkeyMonitor, WithAccessReportsEachDoubleTap) {
  const double t = kFirstInput;
  Timeline timeline;
  timeline.doubleTap(t)
      .key(t + 1.0, "command", true).key(t + 1.05, "c", true).key(t + 1.1, "c", false).key(t + 1.15, "command", false)
      .commandTap(t + 1.3)  // Command+C was no tap: this one does not pair with it
      .doubleTap(t + 2.5)
      .commandTap(t + 3.5).commandTap(t + 3.65).commandTap(t + 3.8)  // three taps: one double-tap
      .key(t + 5.0, "command", true).key(t + 6.0, "command", false).commandTap(t + 6.15)  // a long press: no tap
      .end(t + 7.0);
  const auto run = runHotkeyMonitor(timeline, nullptr, 4);
  EXPECT_TRUE(run.result.signaled);
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.outLines(), (Lines{"READY", kDoubleTap, kDoubleTap, kDoubleTap}));
  EXPECT_EQ(run.result.errLines(), Lines{kInstalledLog});
  EXPECT_EQ(run.count("permissionRequested"), 0U);
  ASSERT_EQ(run.count("eventTapCreated"), 1U);
  // A listen-only tap at the head of the session's taps, for mouse downs, key down and flags changed.
  const json& created = run.trace[run.first("eventTapCreated")];
  EXPECT_EQ(created["mask"], 0x200140A);
  EXPECT_EQ(created["location"], 1);
  EXPECT_EQ(created["placement"], 0);
  EXPECT_EQ(created["options"], 1);
  EXPECT_LT(run.first("eventTapCreated"), run.first("keyboardEvent")) << "started too slowly for the script";
}

TEST(HotkeyMonitor, WaitsForAccessThenReportsDoubleTaps) {
  Timeline timeline;
  timeline.doubleTap(1.0)  // no tap yet: lost
      .event(3.0, "grantPermission", {{"permission", "inputMonitoring"}})
      // The retry timer (2 s period) installs the tap by 5.0 at the latest.
      .doubleTap(6.0)
      .end(7.0);
  const auto run = runHotkeyMonitor(timeline, inputMonitoringDenied(), 4);
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.outLines(), (Lines{"READY", kDenied, kGranted, kDoubleTap}));
  EXPECT_EQ(run.result.errLines(), (Lines{kRetryLog, kGrantedLog}));
  EXPECT_EQ(run.count("permissionRequested"), 1U);
  // The timer tries to create the tap only once access is there.
  EXPECT_EQ(run.count("eventTapCreateFailed"), 1U);
  EXPECT_EQ(run.count("eventTapCreated"), 1U);
}

TEST(HotkeyMonitor, TapDisabledBySystemIsEnabledAgain) {
  const double t = kFirstInput;
  Timeline timeline;
  timeline.doubleTap(t)
      .event(t + 1.0, "eventTapTimeout")
      .doubleTap(t + 2.0)
      .event(t + 3.0, "eventTapUserInput")
      .doubleTap(t + 4.0)
      .end(t + 5.0);
  const auto run = runHotkeyMonitor(timeline, nullptr, 4);
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.outLines(), (Lines{"READY", kDoubleTap, kDoubleTap, kDoubleTap}));
  EXPECT_EQ(run.count("eventTapDisabled"), 2U);
  // Enabled at installation, then once after each notification.
  size_t enables = 0;
  for (const auto& e : run.trace) {
    if (e.value("event", "") == "eventTapEnable" && e.value("enable", false)) ++enables;
  }
  EXPECT_EQ(enables, 3U);
  EXPECT_LT(run.first("eventTapCreated"), run.first("keyboardEvent")) << "started too slowly for the script";
}

TEST(HotkeyMonitor, MouseAndModifiersSpoilTheTap) {
  const double t = kFirstInput;
  Timeline timeline;
  timeline.key(t, "command", true).event(t + 0.05, "mouseDown", {{"button", "left"}}).key(t + 0.1, "command", false)
      .event(t + 0.12, "mouseUp", {{"button", "left"}})
      .commandTap(t + 0.25)
      .key(t + 1.5, "shift", true).doubleTap(t + 1.6).key(t + 1.9, "shift", false)
      .key(t + 3.0, "command", true).key(t + 3.05, "fn", true).key(t + 3.1, "fn", false).key(t + 3.15, "command", false)
      .commandTap(t + 3.3)
      .key(t + 4.5, "capsLock", true).key(t + 4.55, "capsLock", false).doubleTap(t + 4.7)  // Caps Lock on: still one
      .end(t + 5.5);
  const auto run = runHotkeyMonitor(timeline, nullptr, 2);
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.outLines(), (Lines{"READY", kDoubleTap}));
  EXPECT_LT(run.first("eventTapCreated"), run.first("keyboardEvent")) << "started too slowly for the script";
}

struct SampleCase {
  std::string file;
  Lines out;
};

void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.file; }

class HotkeySample : public ::testing::TestWithParam<SampleCase> {};

// The sample machines of scenarios/ show what their description says.
TEST_P(HotkeySample, Runs) {
  const auto& c = GetParam();
  const auto run = runHotkeyMonitor(std::string(KESTRIX_SOURCE_DIR "/scenarios/") + c.file, c.out.size(), false);
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.outLines(), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, HotkeySample,
    ::testing::Values(SampleCase{"hotkey-double-taps.json", {"READY", kDoubleTap, kDoubleTap, kDoubleTap}},
                      SampleCase{"hotkey-access-later.json", {"READY", kDenied, kGranted, kDoubleTap}}),
    [](const ::testing::TestParamInfo<SampleCase>& p) {
      std::string name = p.param.file.substr(0, p.param.file.find('.'));
      std::erase(name, '-');
      return name;
    });

}  // namespace
}  // namespace kestrix::e2e
