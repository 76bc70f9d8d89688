// The simulated machine through the built binary: a denied Input Monitoring permission, a
// process that starts and stops recording between mic-monitor requests, scenarios that cannot be
// used, and the devices the trace lists at start-up.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/HotkeyTexts.h"
#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

using Lines = std::vector<std::string>;
using nlohmann::json;

// Trace lines of `event` (and, when given, with `key` holding `value`).
std::size_t countEvents(const std::vector<json>& trace, const std::string& event, const std::string& key = "",
                        const json& value = nullptr) {
  std::size_t n = 0;
  for (const auto& t : trace) {
    // An empty `key` counts every line of the event; otherwise the key must be present and equal
    // `value` as JSON, so countEvents(lines, "call", "granted", false) counts only call lines
    // whose granted field is false, not those lacking it.
    if (t.value("event", "") == event && (key.empty() || (t.contains(key) && t[key] == value))) ++n;
  }
  return n;
}

// Whether the trace file holds at least `n` lines containing `text`.
bool traceHas(const std::string& path, const std::string& text, std::size_t n = 1) {
  // A trace file that cannot be opened makes the first getline fail, so the result is false rather
  // than an error.
  std::ifstream f(path);
  std::size_t found = 0;
  for (std::string line; std::getline(f, line);) {
    // Each matching line counts once even if `text` occurs in it twice, and the scan stops at the
    // nth match: with n = 3 it returns true on the third matching line.
    if (line.find(text) != std::string::npos && ++found >= n) return true;
  }
  return false;
}

// The fragment keeps the JSON quotes around key and value, so it matches only a trace line whose
// call field names the preflight, not other lines that mention it.
const std::string kPreflight = R"("call":"CGPreflightListenEventAccess")";

TEST(PermissionsDeniedMachine, HotkeyMonitorReportsTheMissingPermissionAndKeepsRetrying) {
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  RunOptions o;
  o.args = {"hotkey-monitor"};
  o.env["KESTRIX_SIM_SCENARIO"] = KESTRIX_SOURCE_DIR "/scenarios/permissions-denied.json";
  o.env["KESTRIX_SIM_TRACE"] = trace;
  // Standard input stays open so that the end of input cannot end the monitor before the retries
  // are traced; the SIGTERM step ends it instead.
  o.closeStdinAtEnd = false;
  o.timeoutSeconds = 60;
  // The check at start and two retries of the timer, then the host ends the monitor.
  o.steps = {Step::whenOut([trace](const RunProgress& p) {
               // Two output lines are READY and the denial; three preflight calls are the start-up
               // check plus two timer retries.
               return p.outLines().size() >= 2 && traceHas(trace, kPreflight, 3);
             }).kill(SIGTERM)};
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.outLines(), (Lines{"READY", testing::kDenied}));
  EXPECT_EQ(r.errLines(), Lines{testing::kRetryLog});
  const auto lines = readJsonLines(trace);
  EXPECT_EQ(countEvents(lines, "permissionRequested", "permission", "inputMonitoring"), 1U);
  EXPECT_EQ(countEvents(lines, "permissionAnswered", "granted", false), 1U) << "the user said no";
  EXPECT_EQ(countEvents(lines, "eventTapCreateFailed", "reason", "noAccess"), 1U) << "only the first try needs a tap";
  EXPECT_EQ(countEvents(lines, "eventTapCreated"), 0U);
  // Each preflight call must be traced as not granted: three calls, each with granted false, give
  // 3 == 3.
  EXPECT_EQ(countEvents(lines, "call", "call", "CGPreflightListenEventAccess"),
            countEvents(lines, "call", "granted", false));
}

// The process starts recording once the first request has read whether it records, and stops
// once the second has: each request sees the state the one before it left.
TEST(MicMonitorMachine, AnswersFollowAProcessThatStartsAndStopsRecording) {
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  RunOptions o;
  o.args = {"mic-monitor"};
  o.env["KESTRIX_SIM_TRACE"] = trace;
  o.env["KESTRIX_SIM_SCENARIO"] = R"({
    "devices": [
      {"name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice", "inputChannels": 1},
      {"name": "Studio USB Microphone", "uid": "USB-MIC-0001", "transport": "usb ", "inputChannels": 2}],
    "processes": [{"pid": 501, "bundleId": "com.example.recorder"}],
    "timeline": [
      {"after": {"selector": "piri", "operation": "get", "from": 1},
       "event": "startProcessInput", "pid": 501, "device": "USB-MIC-0001"},
      {"after": {"selector": "piri", "operation": "get", "from": 2}, "event": "stopProcessInput", "pid": 501}]})";
  o.timeoutSeconds = 60;
  o.steps = {
      Step::whenOut(hasLine("READY")).writeLine("1"),
      Step::whenOut([trace](const RunProgress& p) {
        // Request 2 is sent only once the started event is traced, so it cannot reach the tool
        // before the timeline has applied the start.
        return p.outLines().size() >= 2 && traceHas(trace, "\"processInputStarted\"");
      }).writeLine("2"),
      Step::whenOut([trace](const RunProgress& p) {
        // Likewise request 3 waits for the stopped event, so its reply must show recording over.
        return p.outLines().size() >= 3 && traceHas(trace, "\"processInputStopped\"");
      }).writeLine("3"),
      Step::whenOut(outLineCount(4)).close(),
  };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.outLines(),
            (Lines{"READY", R"({"data":{"active":false,"apps":[]},"id":1,"status":"micStatus"})",
                   R"({"data":{"active":true,"apps":[{"bundleId":"com.example.recorder","pid":501}]},"id":2,"status":"micStatus"})",
                   R"({"data":{"active":false,"apps":[]},"id":3,"status":"micStatus"})"}));
  const auto lines = readJsonLines(trace);
  // The start must name the USB device from the timeline, and be traced once, not once per
  // request.
  EXPECT_EQ(countEvents(lines, "processInputStarted", "device", "USB-MIC-0001"), 1U);
}

struct BadScenarioCase {
  std::string name;
  std::string scenario;
  std::string errorLine;
  bool inFile = false;  // given as a file (the environment holds at most 128 KiB per variable)
};

// Printing only the name keeps failure messages short; the 200000-deep scenario would otherwise be
// dumped whole.
void PrintTo(const BadScenarioCase& c, std::ostream* os) { *os << c.name; }

class BadScenario : public ::testing::TestWithParam<BadScenarioCase> {};

TEST_P(BadScenario, EndsWithOneErrorLineAndStatus78) {
  const auto& c = GetParam();
  TempDir dir;
  RunOptions o;
  o.args = {"get-info"};
  // When `inFile` is set the variable holds the written file's path instead of the JSON text, the
  // same form the source-dir scenarios use elsewhere.
  o.env["KESTRIX_SIM_SCENARIO"] = c.inFile ? dir.write("scenario.json", c.scenario) : c.scenario;
  o.timeoutSeconds = 60;
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut);
  EXPECT_FALSE(r.signaled) << "signal " << r.signal;
  EXPECT_EQ(r.status, 78);
  EXPECT_EQ(r.out, "");
  // The whole of standard error must be exactly one line, so any raw line break in an echoed name
  // or path would split it and fail.
  EXPECT_EQ(r.err, c.errorLine + "\n");
}

std::string nested(std::size_t depth) {
  // nested(3) gives {"note": [[[]]]}; the outer object adds one level, so nested(64) nests 65
  // levels, one past the 64 the error names.
  return R"({"note": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadScenario,
    ::testing::Values(
        BadScenarioCase{"NestedDeeperThanTheStackAllows", nested(200000),
                        "kestrix: invalid simulator scenario: arrays and objects nested deeper than 64 levels", true},
        BadScenarioCase{"JustTooDeep", nested(64),
                        "kestrix: invalid simulator scenario: arrays and objects nested deeper than 64 levels"},
        BadScenarioCase{"LineBreaksInAName", R"({"defaultInput": "Desk\nMic\r\u2028"})",
                        R"(kestrix: invalid simulator scenario: defaultInput: no device with UID "Desk\nMic\r\u2028")"},
        BadScenarioCase{"ControlCharactersInAName", R"({"defaultOutput": "\u001b[2J\u0000"})",
                        R"(kestrix: invalid simulator scenario: defaultOutput: no device with UID "\u001b[2J\u0000")"},
        BadScenarioCase{"LineBreakInAFileName", "/nonexistent/scenario\n.json",
                        R"(kestrix: invalid simulator scenario: cannot read scenario file /nonexistent/scenario\n.json)"}),
    [](const ::testing::TestParamInfo<BadScenarioCase>& p) { return p.param.name; });

struct DevicesCase {
  std::string name;
  std::string scenario;  // empty: the default machine
  std::vector<std::string> uids;
};

void PrintTo(const DevicesCase& c, std::ostream* os) { *os << c.name; }

class StartUpTrace : public ::testing::TestWithParam<DevicesCase> {};

TEST_P(StartUpTrace, ListsEachDeviceOnce) {
  const auto& c = GetParam();
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  RunOptions o;
  o.args = {"get-info"};
  o.env["KESTRIX_SIM_TRACE"] = trace;
  // An empty scenario leaves the variable unset, so the binary uses its default machine.
  if (!c.scenario.empty()) o.env["KESTRIX_SIM_SCENARIO"] = c.scenario;
  const RunResult r = runKestrix(o);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> added;
  for (const auto& t : readJsonLines(trace)) {
    // Devices are collected in trace order, so the comparison fails on a device listed twice or
    // out of order.
    if (t.value("event", "") == "deviceAdded") added.push_back(t["uid"]);
  }
  EXPECT_EQ(added, c.uids);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, StartUpTrace,
    ::testing::Values(DevicesCase{"Default", "", {"BuiltInMicrophoneDevice", "BuiltInSpeakerDevice"}},
                      DevicesCase{"Scenario", KESTRIX_SOURCE_DIR "/scenarios/usb-plus-builtin.json",
                                  {"BuiltInMicrophoneDevice", "BuiltInSpeakerDevice", "USB-MIC-0001"}}),
    [](const ::testing::TestParamInfo<DevicesCase>& p) { return p.param.name; });

}  // namespace
}  // namespace kestrix::e2e
