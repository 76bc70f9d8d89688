// get-info through the built binary on simulated machines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

// Runs the binary with the single argument get-info; the scenario, which the tests pass either as
// inline JSON or as a file path, goes to the simulator through KESTRIX_SIM_SCENARIO.
RunResult getInfo(const std::string& scenario) {
  RunOptions options;
  options.args = {"get-info"};
  // An empty scenario leaves the variable unset, so the simulator's default machine is used.
  if (!scenario.empty()) options.env["KESTRIX_SIM_SCENARIO"] = scenario;
  return runKestrix(options);
}

// The default machine's two built-in devices as get-info prints them, with each object's keys in
// alphabetical order; several tests expect this exact text.
const std::string kBuiltInDevices =
    R"([{"inputChannels":1,"name":"MacBook Pro Microphone","outputChannels":0,"uid":"BuiltInMicrophoneDevice"},)"
    R"({"inputChannels":0,"name":"MacBook Pro Speakers","outputChannels":2,"uid":"BuiltInSpeakerDevice"}])";

TEST(GetInfoTest, DefaultMachine) {
  const auto r = getInfo("");
  EXPECT_EQ(r.status, 0);
  // The whole stdout is one JSON line ending in a newline, and the default machine reports
  // osVersion 14.5.0 with CoreAudio.
  EXPECT_EQ(r.out, R"({"data":{"appVersion":"0.0.6","captureMethod":"CoreAudio","devices":)" + kBuiltInDevices +
                       R"(,"osVersion":"14.5.0"},"status":"info"})" + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(GetInfoTest, CaptureMethodFollowsTheOSVersion) {
  struct Case {
    const char* version;
    const char* method;
  };
  // Only the OS version changes between cases: 14.2.0 and 15.0.1 give CoreAudio, while 14.1.2,
  // 13.0.0 and 12.7.0 give ScreenCaptureKit.
  const Case cases[] = {{"14.2.0", "CoreAudio"},
                        {"14.1.2", "ScreenCaptureKit"},
                        {"13.0.0", "ScreenCaptureKit"},
                        {"12.7.0", "ScreenCaptureKit"},
                        {"15.0.1", "CoreAudio"}};
  for (const auto& c : cases) {
    // A scenario holding only osVersion keeps the built-in devices, so the device part of the
    // expected line stays the same.
    const auto r = getInfo(std::string(R"({"osVersion": ")") + c.version + "\"}");
    EXPECT_EQ(r.status, 0) << c.version;
    EXPECT_EQ(r.out, std::string(R"({"data":{"appVersion":"0.0.6","captureMethod":")") + c.method +
                         R"(","devices":)" + kBuiltInDevices + R"(,"osVersion":")" + c.version +
                         R"("},"status":"info"})" + "\n");
  }
}

TEST(GetInfoTest, NoDevicesGivesAnEmptyList) {
  const auto r = getInfo(R"({"devices": []})");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"data":{"appVersion":"0.0.6","captureMethod":"CoreAudio","devices":[],"osVersion":"14.5.0"},)"
                   R"("status":"info"})"
                   "\n");
}

TEST(GetInfoTest, AFailingDeviceListIsReportedInTheLine) {
  struct Case {
    const char* operation;
    const char* text;
  };
  // The device-list query on the system object can fail at the size step or at the get step, and
  // each gives its own message with the status -50 in it.
  const Case cases[] = {{"size", "Failed to get size for audio devices property (Error: -50)"},
                        {"get", "Failed to get audio device IDs (Error: -50)"}};
  for (const auto& c : cases) {
    const auto r = getInfo(std::string(R"({"faults": [{"object": "system", "selector": "dev#", "operation": ")") +
                           c.operation + R"(", "status": -50}]})");
    EXPECT_EQ(r.status, 0);
    // A failed list still exits with 0: the "devices" key is replaced by an "error" string, and
    // the rest of the line is unchanged.
    EXPECT_EQ(r.out, std::string(R"({"data":{"appVersion":"0.0.6","captureMethod":"CoreAudio",)") +
                         R"("error":"Error listing audio devices: )" + c.text + R"(","osVersion":"14.5.0"},)" +
                         R"("status":"info"})" + "\n");
  }
}

TEST(GetInfoTest, ABrokenDeviceIsSkippedWithOneWarning) {
  // The device with ID 42 in this file cannot report its output stream configuration, so it is
  // left out of the list and one warning goes to stderr.
  const auto r = getInfo(KESTRIX_SOURCE_DIR "/scenarios/broken-device.json");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"data":{"appVersion":"0.0.6","captureMethod":"CoreAudio","devices":)" + kBuiltInDevices +
                       R"(,"osVersion":"14.5.0"},"status":"info"})" + "\n");
  EXPECT_EQ(r.err,
            "[Helpers] Warning: Failed to get properties for device ID 42: Failed to get stream configuration for "
            "device ID 42, scope outp (Error: 560227702)\n");
}

TEST(GetInfoTest, NamesAreEscaped) {
  // A device that sets no outputChannels shows 0, and in the output quotes become \" and slashes
  // become \/.
  const auto r = getInfo(R"({"devices": [{"name": "AC/DC \"Live\" Mic", "uid": "a/b", "inputChannels": 2}]})");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"data":{"appVersion":"0.0.6","captureMethod":"CoreAudio","devices":[{"inputChannels":2,)"
                   R"("name":"AC\/DC \"Live\" Mic","outputChannels":0,"uid":"a\/b"}],"osVersion":"14.5.0"},)"
                   R"("status":"info"})"
                   "\n");
}

TEST(GetInfoTest, UnreadableNamesUseFallbacks) {
  // The name read fails with status -1 and the UID read delivers zero bytes, and each gives its
  // own fallback string in the speaker's entry.
  const auto r = getInfo(R"({"faults": [{"object": "BuiltInSpeakerDevice", "selector": "lnam", "operation": "get",
                                          "status": -1}, {"object": "BuiltInSpeakerDevice", "selector": "uid ",
                                          "operation": "get", "deliveredBytes": 0}]})");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::HasSubstr(
                         R"({"inputChannels":0,"name":"Unknown Device Name","outputChannels":2,"uid":"Unknown UID"})"));
}

// Every sample machine in scenarios/ loads and reports its devices in one line.
TEST(GetInfoTest, SampleScenariosLoad) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(KESTRIX_SOURCE_DIR "/scenarios")) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Without this check, an empty scenarios directory would let the test pass without running
  // anything.
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    const auto r = getInfo(file.string());
    EXPECT_EQ(r.status, 0) << file;
    // Exactly one line on stdout for each file.
    ASSERT_EQ(r.outLines().size(), 1u) << file;
    EXPECT_THAT(r.out, ::testing::HasSubstr(R"("devices":[)")) << file;
  }
}

TEST(GetInfoTest, InvalidScenarioEndsWithStatus78) {
  // Malformed JSON, an osVersion that is not a version, and a missing file each end with status
  // 78, nothing on stdout and one line on stderr.
  const std::string scenarios[] = {"{not json", R"({"osVersion": "fourteen"})", "/nonexistent/scenario.json"};
  for (const auto& s : scenarios) {
    const auto r = getInfo(s);
    EXPECT_EQ(r.status, 78) << s;
    EXPECT_EQ(r.out, "") << s;
    EXPECT_EQ(r.errLines().size(), 1u) << s;
  }
}

}  // namespace
}  // namespace kestrix::e2e
