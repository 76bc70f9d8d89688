// The capture command through pipes: the first lines, replies, and a machine where capture
// cannot be set up.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

const std::string kReady = R"({"message":"Kestrix ready to receive commands.","status":"ready"})";

RunOptions capture(const std::string& stdinData, const std::string& scenario = {}, std::vector<std::string> args = {"capture"}) {
  RunOptions o;
  o.args = std::move(args);
  o.stdinData = stdinData;
  if (!scenario.empty()) o.env["KESTRIX_SIM_SCENARIO"] = scenario;
  return o;
}

struct BackendCase {
  std::string name;
  std::string scenario;
  std::vector<std::string> args;
  std::string usingLine;
};

class CaptureBackendLineTest : public ::testing::TestWithParam<BackendCase> {};

TEST_P(CaptureBackendLineTest, AnnouncesTheBackendThenReady) {
  const BackendCase& c = GetParam();
  RunResult r = runKestrix(capture("", c.scenario, c.args));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.outLines(), (std::vector<std::string>{c.usingLine, kReady}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureBackendLineTest,
    ::testing::Values(
        BackendCase{"DefaultMachine", "", {"capture"}, R"({"message":"Using CoreAudio backend.","status":"status"})"},
        BackendCase{"NoSubcommand", "", {}, R"({"message":"Using CoreAudio backend.","status":"status"})"},
        BackendCase{"MacOs13", R"({"osVersion":"13.6.0"})", {"capture"},
                    R"({"message":"Using ScreenCaptureKit (CoreAudio Unavailable, OS >= 13.0) backend.","status":"status"})"},
        BackendCase{"Forced", "", {"capture", "--force-sck"},
                    R"({"message":"Using ScreenCaptureKit (Forced) backend.","status":"status"})"}),
    [](const ::testing::TestParamInfo<BackendCase>& param) { return param.param.name; });

struct SetupFailureCase {
  std::string name;
  std::vector<std::string> args;
  std::string errorLine;
};

class CaptureSetupFailureTest : public ::testing::TestWithParam<SetupFailureCase> {};

TEST_P(CaptureSetupFailureTest, WritesTheErrorOnStandardErrorAndEndsWithStatus1) {
  const SetupFailureCase& c = GetParam();
  RunResult r = runKestrix(capture("{\"command\":\"start\"}\n", R"({"osVersion":"12.6.0"})", c.args));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  auto err = r.errLines();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err[0], c.errorLine);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureSetupFailureTest,
    ::testing::Values(
        SetupFailureCase{"Os12", {"capture"},
                         R"j({"message":"AudioCaptureService initialization failed: Audio capture setup failed: Unsupported (OS < 13.0)","status":"error"})j"},
        SetupFailureCase{"ForcedOnOs12", {"capture", "--force-sck"},
                         R"j({"message":"AudioCaptureService initialization failed: Audio capture setup failed: Unsupported (SCK Forced but OS < 13.0)","status":"error"})j"}),
    [](const ::testing::TestParamInfo<SetupFailureCase>& param) { return param.param.name; });

TEST(CaptureCommand, AnswersCommandsInOrderAndEndsWithItsInput) {
  RunResult r = runKestrix(capture("{\"command\":\"Start\"}\n\xff\n{\"command\":\"stop\"}\n{\"command\":\"setInputDevice\"}\n\n"));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = r.outLines();
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[1], kReady);
  EXPECT_EQ(lines[2], R"({"message":"Unknown command received: Start","status":"error"})");
  EXPECT_EQ(lines[3], R"({"message":"Failed to decode stdin line to UTF8 data.","status":"error"})");
  EXPECT_EQ(lines[4].rfind(R"({"message":"Failed to decode command JSON: )", 0), 0u) << lines[4];
  EXPECT_NE(lines[4].find(R"(. Received: ","status":"error"})"), std::string::npos) << lines[4];
}

// The crash context names the backend actually chosen (spool build only).
TEST(CaptureCommand, CrashContextNamesTheChosenBackend) {
  if (std::string(kSpoolBinary).empty()) GTEST_SKIP() << "no spool build";
  struct Case {
    std::string scenario;
    std::vector<std::string> args;
    std::string backend;
    bool forced;
  };
  for (const Case& c : {Case{"", {"capture"}, "CoreAudio", false},
                        Case{R"({"osVersion":"13.6.0"})", {"capture"}, "ScreenCaptureKit", false},
                        Case{"", {"capture", "--force-sck"}, "ScreenCaptureKit (forced)", true}}) {
    RunOptions o = capture("not json\n", c.scenario, c.args);
    o.binary = kSpoolBinary;
    RunResult r = runKestrix(o);
    ASSERT_EQ(r.status, 0) << r.err;
    bool found = false;
    for (const auto& event : spoolEvents(r)) {
      if (!event.contains("contexts") || !event["contexts"].contains("audio_backend")) continue;
      const auto& context = event["contexts"]["audio_backend"];
      EXPECT_EQ(context["backend"], c.backend);
      EXPECT_EQ(context["force_sck_flag"], c.forced);
      EXPECT_TRUE(context["macos_version"].is_string());
      found = true;
    }
    EXPECT_TRUE(found) << "no event carried the audio_backend context for " << c.backend;
  }
}

}  // namespace
}  // namespace kestrix::e2e
