// mic-monitor and hotkey-monitor through the built binary, on simulated machines.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/RunKestrix.h"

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

const std::string kDoubleTap = R"({"status":"doubleTap"})";
const std::string kDenied = R"({"granted":false,"status":"permission"})";
const std::string kGranted = R"({"granted":true,"status":"permission"})";
const std::string kInstalledLog = "[INFO][HotkeyMonitorCommand] hotkey-monitor: event tap installed.";
const std::string kRetryLog =
    "[WARNING][HotkeyMonitorCommand] hotkey-monitor: Input Monitoring not granted; running in retry mode (dictation "
    "still works via the fallback shortcut).";
const std::string kGrantedLog = "[INFO][HotkeyMonitorCommand] hotkey-monitor: Input Monitoring granted; event tap installed.";

// A scripted timeline of the keyboard, the mouse and the system.
class Timeline {
 public:
  Timeline& key(double at, const std::string& name, bool down) {
    events_.push_back({{"at", at}, {"event", down ? "keyDown" : "keyUp"}, {"key", name}});
    return *this;
  }
  // Command pressed at `at` and released 0.1 s later.
  Timeline& commandTap(double at) { return key(at, "command", true).key(at + 0.1, "command", false); }
  // Two taps 0.25 s apart.
  Timeline& doubleTap(double at) { return commandTap(at).commandTap(at + 0.25); }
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
};

// Runs hotkey-monitor on an accelerated machine until the timeline's end marker has passed
// and `expectedLines` lines are out (or the time limit), then kills it: the command never
// ends by itself.
HotkeyRun runHotkeyMonitor(const Timeline& timeline, json permissions, size_t expectedLines) {
  TempDir dir;
  json scenario = {{"clock", {{"mode", "accelerated"}, {"factor", 5}}}, {"timeline", timeline.events()}};
  if (!permissions.is_null()) scenario["permissions"] = std::move(permissions);
  RunOptions o;
  o.args = {"hotkey-monitor"};
  o.env["KESTRIX_SIM_SCENARIO"] = scenario.dump();
  const std::string tracePath = dir.file("trace.jsonl");
  o.env["KESTRIX_SIM_TRACE"] = tracePath;
  o.closeStdinAtEnd = false;
  o.timeoutSeconds = 30;
  o.steps = {Step::whenOut([tracePath, expectedLines](const RunProgress& p) {
               if (p.outLines().size() < expectedLines) return false;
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

json inputMonitoringDenied() {
  return {{"microphone", "granted"}, {"screen", "granted"}, {"inputMonitoring", {{"granted", false}, {"answer", false}}}};
}

TEST(HotkeyMonitor, WithAccessReportsEachDoubleTap) {
  Timeline t;
  t.doubleTap(1.0)
      .key(2.0, "command", true).key(2.05, "c", true).key(2.1, "c", false).key(2.15, "command", false)  // Command+C
      .commandTap(2.4)
      .doubleTap(4.0)
      .commandTap(5.0).commandTap(5.25).commandTap(5.5)  // three taps: one double-tap
      .key(6.5, "command", true).key(6.9, "command", false).commandTap(7.0)  // a long press: no tap
      .end(8.0);
  const auto run = runHotkeyMonitor(t, nullptr, 4);
  EXPECT_TRUE(run.result.signaled);
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.outLines(), (Lines{"READY", kDoubleTap, kDoubleTap, kDoubleTap}));
  EXPECT_EQ(run.result.errLines(), Lines{kInstalledLog});
  EXPECT_EQ(run.count("permissionRequested"), 0U);
  EXPECT_EQ(run.count("eventTapCreated"), 1U);
}

TEST(HotkeyMonitor, WaitsForAccessThenReportsDoubleTaps) {
  Timeline t;
  t.doubleTap(1.0)  // no tap yet: lost
      .event(3.0, "grantPermission", {{"permission", "inputMonitoring"}})
      // The retry timer (2 s period) installs the tap by 5.0 at the latest.
      .doubleTap(5.5)
      .end(6.5);
  const auto run = runHotkeyMonitor(t, inputMonitoringDenied(), 4);
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.outLines(), (Lines{"READY", kDenied, kGranted, kDoubleTap}));
  EXPECT_EQ(run.result.errLines(), (Lines{kRetryLog, kGrantedLog}));
  EXPECT_EQ(run.count("permissionRequested"), 1U);
  // The timer tries to create the tap only once access is there.
  EXPECT_EQ(run.count("eventTapCreateFailed"), 1U);
  EXPECT_EQ(run.count("eventTapCreated"), 1U);
}

TEST(HotkeyMonitor, TapDisabledByTimeoutIsEnabledAgain) {
  Timeline t;
  t.doubleTap(1.0)
      .event(2.0, "eventTapTimeout")
      .doubleTap(3.0)
      .event(4.0, "eventTapUserInput")
      .doubleTap(5.0)
      .end(6.0);
  const auto run = runHotkeyMonitor(t, nullptr, 4);
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.outLines(), (Lines{"READY", kDoubleTap, kDoubleTap, kDoubleTap}));
  EXPECT_EQ(run.count("eventTapDisabled"), 2U);
  // Enabled at installation, then once after each notification.
  size_t enables = 0;
  for (const auto& e : run.trace) {
    if (e.value("event", "") == "eventTapEnable" && e.value("enable", false)) ++enables;
  }
  EXPECT_EQ(enables, 3U);
}

TEST(HotkeyMonitor, MouseAndModifiersSpoilTheTap) {
  Timeline t;
  t.key(1.0, "command", true).event(1.05, "mouseDown", {{"button", "left"}}).key(1.1, "command", false)
      .commandTap(1.3)
      .key(2.0, "shift", true).commandTap(2.05).commandTap(2.3).key(2.5, "shift", false)
      .key(3.0, "command", true).key(3.05, "fn", true).key(3.06, "fn", false).key(3.1, "command", false)
      .commandTap(3.3)
      .key(4.0, "capsLock", true).key(4.01, "capsLock", false).doubleTap(4.1)  // Caps Lock on: still a double-tap
      .end(5.0);
  const auto run = runHotkeyMonitor(t, nullptr, 2);
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.outLines(), (Lines{"READY", kDoubleTap}));
}

}  // namespace
}  // namespace kestrix::e2e
