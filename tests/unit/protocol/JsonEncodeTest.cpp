/*
 * Checks encodeToJson, which turns each protocol record into one compact JSON line or returns an
 * empty optional. Alongside it, the file checks encodeFailureLine and the equality and hashing of
 * DeviceInfo. The expected lines show keys in alphabetical order, unset optional fields left out,
 * every slash escaped and non-ASCII text kept raw. Invalid UTF-8 anywhere in a record fails the
 * whole encode and writes one failure line to standard error, which CapturedStream collects. The
 * texts that get refused are exactly those isValidUtf8 rejects.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/CapturedStream.h"
#include "protocol/Json.h"
#include "runtime/Utf8.h"

namespace kestrix {
namespace {

using testing::CapturedStream;

// The encode is held in a function, so each case runs while standard error is being captured.
struct LineCase {
  const char* name;
  std::function<std::optional<std::string>()> encode;
  std::string expected;
};

// The id is the first field; the JSON carries name, uid, input channels and output channels, in
// that order.
const DeviceInfo kMic{73, "Built-in Microphone", "BuiltInMicrophoneDevice", 1, 0};
const DeviceInfo kSpeakers{81, "Speakers", "BuiltInSpeakerDevice", 0, 2};

TEST(EncodeToJson, EveryRecordRendersItsExactLine) {
  // InfoData fields are, by position, osVersion, appVersion, captureMethod, devices and error. An
  // empty device vector still writes "devices":[], whereas an unset one writes nothing. "apps" is
  // written even when empty, and a MicProcessInfo without a bundleId writes only its pid.
  const std::vector<LineCase> cases = {
      {"ready", [] { return encodeToJson(ReadyMessage{"ready", "Kestrix ready to receive commands."}); },
       R"({"message":"Kestrix ready to receive commands.","status":"ready"})"},
      {"status with message", [] { return encodeToJson(StatusMessage{"warning", "low level"}); },
       R"({"message":"low level","status":"warning"})"},
      {"status without message", [] { return encodeToJson(StatusMessage{"info", std::nullopt}); },
       R"({"status":"info"})"},
      {"status with empty message", [] { return encodeToJson(StatusMessage{"debug", ""}); },
       R"({"message":"","status":"debug"})"},
      {"error", [] { return encodeToJson(ErrorMessage{"error", "Audio service not available to start."}); },
       R"({"message":"Audio service not available to start.","status":"error"})"},
      {"audio", [] { return encodeToJson(AudioDataMessage{"audio", "stereo", "AAB/"}); },
       R"({"channels":"stereo","data":"AAB\/","type":"audio"})"},
      {"info, everything",
       [] {
         return encodeToJson(InfoMessage{
             "info", InfoData{"14.5", "1.2.0", "CoreAudio", std::vector{kMic, kSpeakers}, "oops"}});
       },
       R"({"data":{"appVersion":"1.2.0","captureMethod":"CoreAudio","devices":[)"
       R"({"inputChannels":1,"name":"Built-in Microphone","outputChannels":0,"uid":"BuiltInMicrophoneDevice"},)"
       R"({"inputChannels":0,"name":"Speakers","outputChannels":2,"uid":"BuiltInSpeakerDevice"}],)"
       R"("error":"oops","osVersion":"14.5"},"status":"info"})"},
      {"info without devices, error, version",
       [] {
         return encodeToJson(InfoMessage{
             "info", InfoData{"13.6.1", std::nullopt, "ScreenCaptureKit", std::nullopt, std::nullopt}});
       },
       R"({"data":{"captureMethod":"ScreenCaptureKit","osVersion":"13.6.1"},"status":"info"})"},
      {"info with version and error, no devices",
       [] {
         return encodeToJson(InfoMessage{
             "info", InfoData{"14.5", "0.0.6", "CoreAudio", std::nullopt, "no devices"}});
       },
       R"({"data":{"appVersion":"0.0.6","captureMethod":"CoreAudio","error":"no devices","osVersion":"14.5"},"status":"info"})"},
      {"info with an empty device list",
       [] {
         return encodeToJson(InfoMessage{
             "info", InfoData{"14.5", std::nullopt, "CoreAudio", std::vector<DeviceInfo>{}, std::nullopt}});
       },
       R"({"data":{"captureMethod":"CoreAudio","devices":[],"osVersion":"14.5"},"status":"info"})"},
      {"permissions",
       [] { return encodeToJson(PermissionsMessage{"permissions", PermissionsData{"authorized", "denied"}}); },
       R"({"data":{"mic":"authorized","screen":"denied"},"status":"permissions"})"},
      {"mic status with apps",
       [] {
         return encodeToJson(MicStatusMessage{
             "micStatus", 42,
             MicStatusData{true, {MicProcessInfo{"com.example.recorder", 512}, MicProcessInfo{std::nullopt, 77}}}});
       },
       R"({"data":{"active":true,"apps":[{"bundleId":"com.example.recorder","pid":512},{"pid":77}]},"id":42,"status":"micStatus"})"},
      {"mic status, no apps",
       [] { return encodeToJson(MicStatusMessage{"micStatus", -3, MicStatusData{false, {}}}); },
       R"({"data":{"active":false,"apps":[]},"id":-3,"status":"micStatus"})"},
      {"hotkey double tap", [] { return encodeToJson(HotkeyDoubleTapMessage{"doubleTap"}); },
       R"({"status":"doubleTap"})"},
      {"hotkey permission granted", [] { return encodeToJson(HotkeyPermissionMessage{"permission", true}); },
       R"({"granted":true,"status":"permission"})"},
      {"hotkey permission denied", [] { return encodeToJson(HotkeyPermissionMessage{"permission", false}); },
       R"({"granted":false,"status":"permission"})"},
  };
  // One capture spans the whole table, so a failure report from any case shows up.
  CapturedStream err(standardError());
  for (const auto& c : cases) {
    const auto line = c.encode();
    ASSERT_TRUE(line.has_value()) << c.name;
    EXPECT_EQ(*line, c.expected) << c.name;
  }
  EXPECT_EQ(err.text(), "") << "no record above may report a failure";
}

TEST(EncodeToJson, IntegersAtTheirLimits) {
  // The id is 64-bit and the pid 32-bit; both extremes must print exactly.
  EXPECT_EQ(encodeToJson(MicStatusMessage{"micStatus", INT64_MIN, {}}),
            R"({"data":{"active":false,"apps":[]},"id":-9223372036854775808,"status":"micStatus"})");
  EXPECT_EQ(encodeToJson(MicStatusMessage{"micStatus", INT64_MAX, {false, {{std::nullopt, INT32_MIN}}}}),
            R"({"data":{"active":false,"apps":[{"pid":-2147483648}]},"id":9223372036854775807,"status":"micStatus"})");
}

TEST(EncodeToJson, EscapesTexts) {
  struct Case { const char* name; std::string text; std::string escaped; };
  const Case cases[] = {
      {"slash", "a/b", R"(a\/b)"},
      {"url", "https://x.test/a/", R"(https:\/\/x.test\/a\/)"},
      {"line feed", "one\ntwo", R"(one\ntwo)"},
      {"carriage return", "a\rb", R"(a\rb)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"backspace", "a\bb", R"(a\bb)"},
      {"form feed", "a\fb", R"(a\fb)"},
      {"quote", "say \"hi\"", R"(say \"hi\")"},
      {"backslash", "C:\\dir", R"(C:\\dir)"},
      {"NUL", std::string("a\0b", 3), R"(a\u0000b)"},
      {"other controls", "\x01\x1f\x1b\x0b", R"(\u0001\u001f\u001b\u000b)"},
      {"DEL stays", "\x7f", "\x7f"},
      {"e acute", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"emoji", "mic \xF0\x9F\x8E\xA4 on", "mic \xF0\x9F\x8E\xA4 on"},
      {"CJK", "\xE9\x9F\xB3\xE5\xA3\xB0", "\xE9\x9F\xB3\xE5\xA3\xB0"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"U+2028 stays raw", "\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    const auto line = encodeToJson(ErrorMessage{"error", c.text});
    ASSERT_TRUE(line.has_value()) << c.name;
    EXPECT_EQ(*line, R"({"message":")" + c.escaped + R"(","status":"error"})") << c.name;
    // No raw line feed may appear, so one record stays one line.
    EXPECT_EQ(line->find('\n'), std::string::npos) << c.name;
  }
}

// Byte strings that are not well-formed UTF-8.
struct InvalidCase { const char* name; std::string bytes; };
const std::vector<InvalidCase>& invalidUtf8Cases() {
  // Overlong forms, surrogates, code points above U+10FFFF, and the lead bytes F5 and FF are all
  // invalid.
  static const std::vector<InvalidCase> cases = {
      {"lone continuation", "a\x80z"},
      {"truncated two-byte at end", "abc\xC3"},
      {"truncated three-byte", "\xE2\x82z"},
      {"overlong two-byte", "\xC0\xAF"},
      {"overlong C1", "\xC1\xBF"},
      {"overlong three-byte", "\xE0\x80\xAF"},
      {"overlong four-byte", "\xF0\x80\x80\xAF"},
      {"surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"F5 lead", "\xF5\x80\x80\x80"},
      {"FF byte", "\xFF"},
  };
  return cases;
}

TEST(EncodeToJson, InvalidUtf8WritesOneFailureLineToStandardErrorAndNothingElse) {
  for (const auto& c : invalidUtf8Cases()) {
    // Standard output is captured as well, to show that a failure writes nothing there.
    CapturedStream out(standardOutput());
    CapturedStream err(standardError());
    const auto line = encodeToJson(StatusMessage{"status", "bad " + c.bytes});
    EXPECT_FALSE(line.has_value()) << c.name;
    // The failure line uses the spaced form and names the key whose text was bad.
    EXPECT_EQ(err.text(),
              "{\"status\": \"error\", \"message\": \"Error encoding JSON: The text for key 'message' "
              "is not valid UTF-8.\"}\n")
        << c.name;
    EXPECT_EQ(out.text(), "") << c.name;
  }
}

TEST(EncodeToJson, InvalidUtf8InANestedRecordFailsTheWholeRecord) {
  CapturedStream err(standardError());
  DeviceInfo broken = kMic;
  broken.name = "Mic \xFE";
  // The bad name sits in the second device. The failure names the inner key 'name', and no partial
  // line is returned.
  const auto line = encodeToJson(
      InfoMessage{"info", InfoData{"14.5", std::nullopt, "CoreAudio", std::vector{kSpeakers, broken}, std::nullopt}});
  EXPECT_FALSE(line.has_value());
  EXPECT_EQ(err.text(),
            "{\"status\": \"error\", \"message\": \"Error encoding JSON: The text for key 'name' is not "
            "valid UTF-8.\"}\n");
}

TEST(EncodeToJson, AcceptsExactlyWhatTheLineReaderAccepts) {
  // A line that the reader took as UTF-8 must never be refused on the way out, and the reverse.
  std::vector<std::string> samples = {"plain", "caf\xC3\xA9", "\xF0\x9F\x8E\xA4", "\xEF\xBF\xBF",
                                      "\xED\x9F\xBF", "\xEE\x80\x80", "\xF4\x8F\xBF\xBF", "\xC2\x80"};
  for (const auto& c : invalidUtf8Cases()) samples.push_back(c.bytes);
  // Captures the failure lines written for the invalid samples, so they stay out of the test
  // output.
  CapturedStream err(standardError());
  for (const auto& s : samples) {
    EXPECT_EQ(encodeToJson(StatusMessage{"status", s}).has_value(), isValidUtf8(s))
        << ::testing::PrintToString(s);
  }
}

TEST(EncodeFailureLine, HasTheFixedSpacedFormAndEscapesTheMessage) {
  struct Case { std::string message; std::string expected; };
  // Slashes are escaped as in encodeToJson. In the last case, each of the two bad bytes becomes
  // its own U+FFFD.
  const Case cases[] = {
      {"Error encoding JSON: boom", R"({"status": "error", "message": "Error encoding JSON: boom"})"},
      {"quote \" slash / back \\ nl \n", R"({"status": "error", "message": "quote \" slash \/ back \\ nl \n"})"},
      {"", R"({"status": "error", "message": ""})"},
      // The failure line has to come out even for bad bytes: they become U+FFFD.
      {"bad \xFF\xC3", "{\"status\": \"error\", \"message\": \"bad \xEF\xBF\xBD\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeFailureLine(c.message), c.expected);
}

TEST(DeviceInfoRecord, IdTakesPartInEqualityButNeverInJson) {
  DeviceInfo a = kMic;
  DeviceInfo b = kMic;
  // a and b differ only in id.
  b.id = kMic.id + 1;
  EXPECT_NE(a, b);
  EXPECT_EQ(a, DeviceInfo(kMic));

  auto render = [](const DeviceInfo& d) {
    return encodeToJson(InfoMessage{"info", InfoData{"14", std::nullopt, "CoreAudio", std::vector{d}, std::nullopt}});
  };
  ASSERT_TRUE(render(a).has_value());
  // The rendered lines match, showing that id never reaches the JSON.
  EXPECT_EQ(render(a), render(b));
  EXPECT_EQ(render(a)->find("\"id\""), std::string::npos);

  // The hash set needs a std::hash for DeviceInfo. The duplicate a collapses, while b stays
  // separate because its id differs, giving 2 entries.
  std::unordered_set<DeviceInfo> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace kestrix
