/*
 * Checks decodeCommandBase, decodeStartCommand and decodeSetInputDeviceCommand. Each parses one
 * protocol line into a result that tests true when it holds a value and otherwise carries an error
 * text. Tables pair each line with the expected field values or the exact error. The errors name
 * the key, any enclosing object and the JSON type found. Parser failures carry a fixed "not valid
 * JSON" prefix followed by a description.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/Json.h"

namespace kestrix {
namespace {

TEST(DecodeCommandBase, Lines) {
  // A case with no command must fail with exactly the given error.
  struct Case { const char* line; std::optional<std::string> command; std::string error; };
  // The table shows that surrounding whitespace and unknown keys are ignored, key matching is
  // case-sensitive, escapes are decoded, and a duplicate key takes its last value. An empty or
  // blank line gets its own error rather than a parser description.
  const Case cases[] = {
      {R"({"command":"start"})", "start", ""},
      {R"({"command":"Start"})", "Start", ""},  // the word is kept as sent; matching is the caller's
      {R"(  {"command":"stop","extra":{"deep":[1,2,null]}}  )", "stop", ""},
      {R"({"command":""})", "", ""},
      {R"({"command":"a\/b \u00e9"})", "a/b \xC3\xA9", ""},
      {R"({"command":"first","command":"last"})", "last", ""},
      {R"({})", std::nullopt, "Key 'command' not found"},
      {R"({"Command":"start"})", std::nullopt, "Key 'command' not found"},
      {R"({"command":null})", std::nullopt, "Expected a string for 'command', found null"},
      {R"({"command":7})", std::nullopt, "Expected a string for 'command', found the number 7"},
      {R"({"command":true})", std::nullopt, "Expected a string for 'command', found a Boolean"},
      {R"({"command":["start"]})", std::nullopt, "Expected a string for 'command', found an array"},
      {R"(["command","start"])", std::nullopt, "Expected a JSON object, found an array"},
      {R"("start")", std::nullopt, "Expected a JSON object, found a string"},
      {"null", std::nullopt, "Expected a JSON object, found null"},
      {"", std::nullopt, "The given data was not valid JSON: the line is empty"},
      {"   ", std::nullopt, "The given data was not valid JSON: the line is empty"},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeCommandBase(c.line);
    if (c.command) {
      // The error text is printed so that an unexpected failure shows its reason.
      ASSERT_TRUE(decoded) << c.line << " -> " << decoded.error;
      EXPECT_EQ(decoded.value->command, *c.command) << c.line;
    } else {
      EXPECT_FALSE(decoded) << c.line;
      EXPECT_EQ(decoded.error, c.error) << c.line;
    }
  }
}

TEST(DecodeCommandBase, NotJsonNamesTheParserProblem) {
  // Lines tried: a bare word, a missing closing brace, two objects on one line, trailing text,
  // single quotes, and a string holding the byte 0xFF.
  const char* lines[] = {"hello", R"({"command":"start")", R"({"command":"start"} {"command":"stop"})",
                         R"({"command":"start"}x)", "{'command':'start'}", "{\"command\":\"a\xFF\"}"};
  for (const char* line : lines) {
    const auto decoded = decodeCommandBase(line);
    EXPECT_FALSE(decoded) << line;
    // rfind from position 0 tests only that the error starts with the prefix.
    EXPECT_EQ(decoded.error.rfind("The given data was not valid JSON: ", 0), 0u) << decoded.error;
    // The parser library's exception tag must not reach the reported text.
    EXPECT_EQ(decoded.error.find("[json.exception"), std::string::npos) << decoded.error;
    // Something must follow the prefix, so every failure carries a description.
    EXPECT_GT(decoded.error.size(), std::string("The given data was not valid JSON: ").size());
    // The description is reported in a JSON line of its own, so it must encode.
    EXPECT_TRUE(encodeToJson(ErrorMessage{"error", decoded.error}).has_value()) << decoded.error;
  }
}

TEST(DecodeCommandBase, NumberBeyondDoubleIsNotJson) {
  // 1e400 is beyond the largest double, so the whole line fails even though the key "n" is unknown
  // and would otherwise be ignored.
  const auto decoded = decodeCommandBase(R"({"command":"start","n":1e400})");
  EXPECT_FALSE(decoded);
  EXPECT_EQ(decoded.error, "The given data was not valid JSON: number overflow parsing '1e400'");
}

// Sets only the two required fields; every other field keeps its default, which the equality
// checks below compare.
CaptureConfig config(std::int64_t rate, std::int64_t channels) {
  CaptureConfig c;
  c.sampleRate = rate;
  c.channels = channels;
  return c;
}

TEST(DecodeStartCommand, Lines) {
  // Every optional field is set.
  CaptureConfig full = config(48000, 2);
  full.micGateThresholdLinear = 0.25f;
  full.micGateHangoverFrames = 12;
  full.preferredInputDeviceUID = "USB/Mic-1";
  full.micOnly = true;

  CaptureConfig floatsAsWholeNumbers = config(44100, 1);
  floatsAsWholeNumbers.micGateHangoverFrames = 1000;
  floatsAsWholeNumbers.micGateThresholdLinear = 1.0f;

  CaptureConfig micOnlyFalse = config(16000, 2);
  micOnlyFalse.micOnly = false;

  // The int64 extremes, plus a threshold that still fits a float, whose largest value is about
  // 3.4e38.
  CaptureConfig extremes = config(INT64_MIN, INT64_MAX);
  extremes.micGateThresholdLinear = -3.0e38f;

  struct Case { const char* line; bool ok; std::optional<CaptureConfig> config; std::string error; };
  // When config is absent or null, the decoder gives no config. Null optional fields behave as if
  // absent, and sampleRate is checked before channels. Among the refusals, three inputs round to
  // exactly -2^63 as doubles (-9223372036854775809, -9223372036854776832 and
  // -9223372036854775808.5). Each is refused even though that double equals the lowest int64, so
  // the decoder must not judge range by the rounded double alone. Refused numbers are printed in
  // their shortest round-trip double form, for example 2^64 as 1.8446744073709552e+19.
  const Case cases[] = {
      {R"({"command":"start"})", true, std::nullopt, ""},
      {R"({"command":"start","config":null})", true, std::nullopt, ""},
      {R"({"command":"start","extra":1})", true, std::nullopt, ""},
      {R"({"command":"start","config":{"sampleRate":16000,"channels":2}})", true, config(16000, 2), ""},
      {R"({"command":"start","config":{"sampleRate":48000,"channels":2,"micGateThresholdLinear":0.25,)"
       R"("micGateHangoverFrames":12,"preferredInputDeviceUID":"USB\/Mic-1","micOnly":true}})",
       true, full, ""},
      {R"({"command":"start","config":{"sampleRate":16000,"channels":2,"micGateThresholdLinear":null,)"
       R"("micGateHangoverFrames":null,"preferredInputDeviceUID":null,"micOnly":null}})",
       true, config(16000, 2), ""},
      {R"({"command":"start","config":{"sampleRate":16000,"channels":2,"micOnly":false,"other":{"x":[]}}})",
       true, micOnlyFalse, ""},
      // A number written with a zero fraction or an exponent counts as an integer when its value
      // is whole and in range; the threshold takes any number, integers included.
      {R"({"command":"start","config":{"sampleRate":44100.0,"channels":1e0,"micGateHangoverFrames":1E3,)"
       R"("micGateThresholdLinear":1}})",
       true, floatsAsWholeNumbers, ""},
      {R"({"command":"start","config":{"sampleRate":-9223372036854775808,"channels":9223372036854775807,)"
       R"("micGateThresholdLinear":-3e38}})",
       true, extremes, ""},

      {R"({"config":{"sampleRate":16000,"channels":2}})", false, std::nullopt, "Key 'command' not found"},
      {R"({"command":"start","config":{"sampleRate":16000}})", false, std::nullopt,
       "Key 'channels' not found in 'config'"},
      {R"({"command":"start","config":{"channels":2}})", false, std::nullopt,
       "Key 'sampleRate' not found in 'config'"},
      {R"({"command":"start","config":{}})", false, std::nullopt, "Key 'sampleRate' not found in 'config'"},
      {R"({"command":"start","config":{"sampleRate":null,"channels":2}})", false, std::nullopt,
       "Expected an integer for 'sampleRate' in 'config', found null"},
      {R"({"command":"start","config":{"sampleRate":"16000","channels":2}})", false, std::nullopt,
       "Expected an integer for 'sampleRate' in 'config', found a string"},
      {R"({"command":"start","config":{"sampleRate":16000,"channels":2.5}})", false, std::nullopt,
       "Expected an integer for 'channels' in 'config', found the number 2.5"},
      {R"({"command":"start","config":{"sampleRate":true,"channels":2}})", false, std::nullopt,
       "Expected an integer for 'sampleRate' in 'config', found a Boolean"},
      {R"({"command":"start","config":{"sampleRate":9223372036854775808,"channels":2}})", false, std::nullopt,
       "The number 9223372036854775808 for 'sampleRate' in 'config' does not fit in a 64-bit integer"},
      {R"({"command":"start","config":{"sampleRate":1e19,"channels":2}})", false, std::nullopt,
       "The number 1e+19 for 'sampleRate' in 'config' does not fit in a 64-bit integer"},
      // Beyond either end of the range by less than a double can tell apart: refused, never
      // read as the number at the end.
      {R"({"command":"start","config":{"sampleRate":-9223372036854775809,"channels":2}})", false, std::nullopt,
       "The number -9.223372036854776e+18 for 'sampleRate' in 'config' does not fit in a 64-bit integer"},
      {R"({"command":"start","config":{"sampleRate":16000,"channels":-9223372036854776832}})", false, std::nullopt,
       "The number -9.223372036854776e+18 for 'channels' in 'config' does not fit in a 64-bit integer"},
      {R"({"command":"start","config":{"sampleRate":16000,"channels":2,"micGateHangoverFrames":-9223372036854775808.5}})",
       false, std::nullopt,
       "The number -9.223372036854776e+18 for 'micGateHangoverFrames' in 'config' does not fit in a 64-bit integer"},
      {R"({"command":"start","config":{"sampleRate":18446744073709551616,"channels":2}})", false, std::nullopt,
       "The number 1.8446744073709552e+19 for 'sampleRate' in 'config' does not fit in a 64-bit integer"},
      {R"({"command":"start","config":{"sampleRate":16000,"channels":9223372036854775807.0}})", false, std::nullopt,
       "The number 9.223372036854776e+18 for 'channels' in 'config' does not fit in a 64-bit integer"},
      {R"({"command":"start","config":{"sampleRate":16000,"channels":2,"micOnly":"true"}})", false, std::nullopt,
       "Expected a Boolean for 'micOnly' in 'config', found a string"},
      {R"({"command":"start","config":{"sampleRate":16000,"channels":2,"micOnly":1}})", false, std::nullopt,
       "Expected a Boolean for 'micOnly' in 'config', found the number 1"},
      {R"({"command":"start","config":{"sampleRate":16000,"channels":2,"micGateThresholdLinear":"0.1"}})", false,
       std::nullopt, "Expected a number for 'micGateThresholdLinear' in 'config', found a string"},
      {R"({"command":"start","config":{"sampleRate":16000,"channels":2,"micGateThresholdLinear":1e39}})", false,
       std::nullopt, "The number 1e+39 for 'micGateThresholdLinear' in 'config' does not fit in a 32-bit float"},
      {R"({"command":"start","config":{"sampleRate":16000,"channels":2,"micGateHangoverFrames":0.5}})", false,
       std::nullopt, "Expected an integer for 'micGateHangoverFrames' in 'config', found the number 0.5"},
      {R"({"command":"start","config":{"sampleRate":16000,"channels":2,"preferredInputDeviceUID":5}})", false,
       std::nullopt, "Expected a string for 'preferredInputDeviceUID' in 'config', found the number 5"},
      {R"({"command":"start","config":"default"})", false, std::nullopt,
       "Expected an object for 'config', found a string"},
      {R"({"command":"start","config":[]})", false, std::nullopt, "Expected an object for 'config', found an array"},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeStartCommand(c.line);
    // ASSERT stops on a success or failure mismatch before the value is read.
    ASSERT_EQ(static_cast<bool>(decoded), c.ok) << c.line << " -> " << decoded.error;
    if (c.ok) {
      EXPECT_EQ(decoded.value->command, "start") << c.line;
      // Compares the whole optional config, so any field set by mistake fails the case.
      EXPECT_EQ(decoded.value->config, c.config) << c.line;
    } else {
      EXPECT_EQ(decoded.error, c.error) << c.line;
    }
  }
}

TEST(DecodeStartCommand, ThresholdIsRoundedToFloat) {
  const auto decoded =
      decodeStartCommand(R"({"command":"start","config":{"sampleRate":1,"channels":1,"micGateThresholdLinear":0.1}})");
  ASSERT_TRUE(decoded);
  // 0.1 has no exact binary value. Matching the float literal shows the stored threshold is the
  // double rounded to float.
  EXPECT_EQ(decoded.value->config->micGateThresholdLinear, 0.1f);
}

TEST(DecodeSetInputDeviceCommand, Lines) {
  struct Case { const char* line; bool ok; std::optional<std::string> uid; std::string error; };
  // Both an absent uid and a null uid decode to no uid. An empty string is kept as an empty uid,
  // which is distinct from none.
  const Case cases[] = {
      {R"({"command":"setInputDevice","uid":"AppleUSBAudioEngine:1"})", true, "AppleUSBAudioEngine:1", ""},
      {R"({"command":"setInputDevice"})", true, std::nullopt, ""},
      {R"({"command":"setInputDevice","uid":null})", true, std::nullopt, ""},
      {R"({"command":"setInputDevice","uid":""})", true, "", ""},
      {R"({"command":"setInputDevice","uid":"x","more":[1]})", true, "x", ""},
      {R"({"command":"setInputDevice","uid":42})", false, std::nullopt,
       "Expected a string for 'uid', found the number 42"},
      {R"({"uid":"x"})", false, std::nullopt, "Key 'command' not found"},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeSetInputDeviceCommand(c.line);
    ASSERT_EQ(static_cast<bool>(decoded), c.ok) << c.line << " -> " << decoded.error;
    if (c.ok) {
      EXPECT_EQ(decoded.value->uid, c.uid) << c.line;
    } else {
      EXPECT_EQ(decoded.error, c.error) << c.line;
    }
  }
}

TEST(Decode, DeeplyNestedUnknownKeyIsHarmless) {
  // An unknown value nested 100000 arrays deep must not stop the line from decoding.
  std::string line = R"({"command":"stop","junk":)";
  line += std::string(100000, '[') + std::string(100000, ']') + "}";
  const auto decoded = decodeCommandBase(line);
  ASSERT_TRUE(decoded) << decoded.error;
  EXPECT_EQ(decoded.value->command, "stop");
}

}  // namespace
}  // namespace kestrix
