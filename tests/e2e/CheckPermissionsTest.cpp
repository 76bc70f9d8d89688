// check-permissions through the built binary on simulated machines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

// With no scenario set, the simulated machine reports both permissions as granted, and stdout is
// exactly one JSON line with its keys in alphabetical order and a trailing newline.
TEST(CheckPermissionsTest, DefaultMachine) {
  const auto r = runKestrix({"check-permissions"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"data":{"mic":"granted","screen":"granted"},"status":"permissions"})"
                   "\n");
  EXPECT_EQ(r.err, "");
}

TEST(CheckPermissionsTest, MicrophoneStatusesWithoutARequest) {
  struct Case {
    int status;
    const char* text;
  };
  // Maps each raw microphone number in the scenario to the text reported: 1 and 2 both give
  // "denied", and a number outside 0 to 3, such as 7, gives "unknown".
  const Case cases[] = {{0, "notDetermined"}, {1, "denied"}, {2, "denied"}, {3, "granted"}, {7, "unknown"}};
  for (const auto& c : cases) {
    // A fresh directory for each case, so each run writes its trace to a new file and one case
    // never reads another's events.
    TempDir dir;
    RunOptions options;
    options.args = {"check-permissions"};
    options.env["KESTRIX_SIM_SCENARIO"] =
        R"({"permissions": {"microphone": )" + std::to_string(c.status) + "}}";
    options.env["KESTRIX_SIM_TRACE"] = dir.file("trace.jsonl");
    const auto r = runKestrix(options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(R"({"data":{"mic":")") + c.text + R"(","screen":"granted"},"status":"permissions"})" +
                         "\n");
    // A non-empty trace shows the simulator really traced the run, and the loop requires that no
    // line is a permissionRequested event: checking only reads the status and never asks for it.
    const auto trace = readJsonLines(dir.file("trace.jsonl"));
    EXPECT_FALSE(trace.empty());
    for (const auto& line : trace) {
      EXPECT_NE(line.value("event", ""), "permissionRequested") << line.dump();
    }
  }
}

TEST(CheckPermissionsTest, ScreenRecording) {
  struct Case {
    const char* screen;
    const char* text;
  };
  // The screen value may be a bare string or an object with a result. Both "declined" and "error"
  // report "denied", and a delay leaves the outcome unchanged, while the microphone keeps its
  // default of granted.
  const Case cases[] = {{R"("granted")", "granted"},
                        {R"({"result": "declined", "delay": 0.2})", "denied"},
                        {R"({"result": "error", "errorCode": -3802})", "denied"},
                        {R"({"result": "granted", "delay": 0.3})", "granted"}};
  for (const auto& c : cases) {
    RunOptions options;
    options.args = {"check-permissions"};
    options.env["KESTRIX_SIM_SCENARIO"] = std::string(R"({"permissions": {"screen": )") + c.screen + "}}";
    const auto r = runKestrix(options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              std::string(R"({"data":{"mic":"granted","screen":")") + c.text + R"("},"status":"permissions"})" + "\n");
  }
}

TEST(CheckPermissionsTest, SampleScenarios) {
  struct Case {
    const char* file;
    const char* line;
  };
  const Case cases[] = {
      {"permissions-denied.json", R"({"data":{"mic":"denied","screen":"denied"},"status":"permissions"})"},
      {"permissions-not-determined.json", R"({"data":{"mic":"notDetermined","screen":"granted"},"status":"permissions"})"},
      {"screen-declined.json", R"({"data":{"mic":"granted","screen":"denied"},"status":"permissions"})"},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.args = {"check-permissions"};
    // The scenario variable may also hold a file path; KESTRIX_SOURCE_DIR is a string macro joined
    // to the literal at compile time.
    options.env["KESTRIX_SIM_SCENARIO"] = std::string(KESTRIX_SOURCE_DIR "/scenarios/") + c.file;
    const auto r = runKestrix(options);
    EXPECT_EQ(r.status, 0) << c.file;
    EXPECT_EQ(r.out, std::string(c.line) + "\n") << c.file;
  }
}

TEST(CheckPermissionsTest, InvalidScenarioEndsWithStatus78) {
  RunOptions options;
  options.args = {"check-permissions"};
  // A string where a microphone number is expected makes the scenario invalid, so the run ends
  // with status 78, nothing on stdout and exactly one stderr line.
  options.env["KESTRIX_SIM_SCENARIO"] = R"({"permissions": {"microphone": "perhaps"}})";
  const auto r = runKestrix(options);
  EXPECT_EQ(r.status, 78);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.errLines().size(), 1u);
}

}  // namespace
}  // namespace kestrix::e2e
