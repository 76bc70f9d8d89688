/*
 * Tests the general device helpers: the operating-system version text, the device summary list and
 * its warnings, the mapping of microphone and screen-capture permissions, int16 average magnitude,
 * and cross-fade removal of a sample segment. The permission tests set a simulated status and
 * answer, then check the thrown AudioCaptureError and how many times permission was requested. The
 * level and cross-fade tests need no machine and compare exact values; the long cross-fade is
 * checked against a single-precision reference built in this file.
 */
#include "devices/Helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "devices/AudioCaptureError.h"
#include "platform/AudioFormat.h"
#include "platform/PcmBuffer.h"
#include "DevicesTestSupport.h"

namespace kestrix {
namespace {

using namespace kestrix::platform;
using kestrix::testing::CapturedStream;
using sim::DeviceSpec;
using sim::Fault;
using sim::Operation;

// Adds nothing to the base fixture: each test starts from an empty simulated machine.
class HelpersTest : public kestrix::testing::SimMachineTest {};

TEST_F(HelpersTest, OperatingSystemVersionText) {
  machine().setOSVersion(14, 2, 1);
  // Each part prints in decimal and zeros are kept, so the text is always three parts.
  EXPECT_EQ(getOperatingSystemVersion(), "14.2.1");
  machine().setOSVersion(13, 0, 0);
  EXPECT_EQ(getOperatingSystemVersion(), "13.0.0");
}

// The list omits devices with no channels. A device whose stream configuration cannot be read is
// skipped with one line on standard error. A device whose name and UID reads fail is kept, with
// placeholder texts. The entries give id, name, UID, input channels and output channels.
TEST_F(HelpersTest, DeviceListSkipsDevicesWithoutChannelsAndBrokenOnes) {
  const auto mic = machine().addDevice(DeviceSpec::input("Mic", "mic", 1));
  machine().addDevice(DeviceSpec::input("Nothing", "nothing", 0));
  const auto broken = machine().addDevice(DeviceSpec::output("Broken", "broken", 2));
  const auto spk = machine().addDevice(DeviceSpec::output("Speakers", "spk", 2));
  const auto nameless = machine().addDevice(DeviceSpec::output("Nameless", "nameless", 2));
  machine().addFault(Fault::failing(Operation::get, broken, kAudioDevicePropertyStreamConfiguration, -4, -1)
                         .inScope(kAudioObjectPropertyScopeOutput));
  machine().addFault(Fault::failing(Operation::get, nameless, kAudioObjectPropertyName, -1, -1));
  machine().addFault(Fault::failing(Operation::get, nameless, kAudioDevicePropertyDeviceUID, -1, -1));

  CapturedStream err(standardError());
  const auto devices = getAudioDevices();
  EXPECT_THAT(devices, ::testing::ElementsAre(DeviceInfo{mic, "Mic", "mic", 1, 0}, DeviceInfo{spk, "Speakers", "spk", 0, 2},
                                              DeviceInfo{nameless, "Unknown Device Name", "Unknown UID", 0, 2}));
  EXPECT_EQ(err.text(), "[Helpers] Warning: Failed to get properties for device ID " + std::to_string(broken) +
                            ": Failed to get stream configuration for device ID " + std::to_string(broken) +
                            ", scope outp (Error: -4)\n");
}

TEST_F(HelpersTest, DeviceListFailureTexts) {
  // An empty machine gives an empty list, not an error.
  EXPECT_TRUE(getAudioDevices().empty());
  machine().addFault(Fault::failing(Operation::size, kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 7));
  // The inner catch checks the text and rethrows, so EXPECT_THROW also verifies the exception
  // type.
  EXPECT_THROW(
      {
        try {
          getAudioDevices();
        } catch (const TextError& e) {
          EXPECT_STREQ(e.what(), "Failed to get size for audio devices property (Error: 7)");
          throw;
        }
      },
      TextError);
  machine().addFault(Fault::failing(Operation::get, kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 8));
  try {
    getAudioDevices();
    // Reached only if nothing was thrown.
    ADD_FAILURE();
  } catch (const TextError& e) {
    EXPECT_STREQ(e.what(), "Failed to get audio device IDs (Error: 8)");
  }
}

// ---- microphone permission ----

struct MicCase {
  std::string name;
  int status;
  bool answer;
  bool answerTwice;
  std::optional<AudioCaptureError> error;  // absent: allowed
  // Expected number of permission prompts, which shows whether the helper asked or answered from
  // the status alone.
  std::uint64_t requests;
};

// Makes gtest print only the case name in failure messages.
void PrintTo(const MicCase& c, std::ostream* os) { *os << c.name; }

class MicrophonePermissionTest : public kestrix::testing::SimMachineTest,
                                 public ::testing::WithParamInterface<MicCase> {};

TEST_P(MicrophonePermissionTest, MapsStatusAndAnswer) {
  const auto& c = GetParam();
  machine().setMicrophonePermission(sim::MicrophonePermission{c.status, c.answer, 0.01, c.answerTwice});
  if (c.error) {
    try {
      ensureMicrophonePermission();
      ADD_FAILURE() << "nothing thrown";
    } catch (const AudioCaptureError& e) {
      // Checks both the error's equality, meaning its kind and text, and that what() matches its
      // description.
      EXPECT_EQ(e, *c.error);
      EXPECT_EQ(std::string(e.what()), c.error->errorDescription());
    }
  } else {
    EXPECT_NO_THROW(ensureMicrophonePermission());
  }
  // Only status 0 should lead to a request.
  EXPECT_EQ(machine().permissionRequestCount(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, MicrophonePermissionTest,
    ::testing::Values(MicCase{"Authorized", 3, true, false, std::nullopt, 0},
                      MicCase{"Restricted", 1, true, false, AudioCaptureError::permissionDenied("Microphone"), 0},
                      MicCase{"Denied", 2, true, false, AudioCaptureError::permissionDenied("Microphone"), 0},
                      MicCase{"NotDeterminedThenGranted", 0, true, false, std::nullopt, 1},
                      MicCase{"NotDeterminedThenDeclined", 0, false, false,
                              AudioCaptureError::permissionDenied("Microphone"), 1},
                      // A completion that comes twice is taken once.
                      MicCase{"GrantedTwice", 0, true, true, std::nullopt, 1},
                      MicCase{"DeclinedTwice", 0, false, true, AudioCaptureError::permissionDenied("Microphone"), 1},
                      MicCase{"UnknownStatus7", 7, true, false,
                              AudioCaptureError::setupFailed("Unknown microphone permission status."), 0},
                      MicCase{"UnknownStatusMinus1", -1, true, false,
                              AudioCaptureError::setupFailed("Unknown microphone permission status."), 0}),
    [](const ::testing::TestParamInfo<MicCase>& param) { return param.param.name; });

TEST_F(HelpersTest, PermissionDescriptions) {
  EXPECT_STREQ(AudioCaptureError::permissionDenied("Microphone").what(),
               "Microphone permission was denied or restricted.");
  EXPECT_STREQ(AudioCaptureError::setupFailed("Unknown microphone permission status.").what(),
               "Audio capture setup failed: Unknown microphone permission status.");
  // Equality tells error kinds apart even when they carry the same text.
  EXPECT_FALSE(AudioCaptureError::setupFailed("x") == AudioCaptureError::deviceReadError("x"));
}

TEST_F(HelpersTest, ScreenCapturePermission) {
  struct Case {
    sim::ScreenPermission::Result result;
    std::string expected;
  };
  // Both a declined answer and an error map to "denied".
  const Case cases[] = {{sim::ScreenPermission::Result::granted, "granted"},
                        {sim::ScreenPermission::Result::declined, "denied"},
                        {sim::ScreenPermission::Result::error, "denied"}};
  for (const auto& c : cases) {
    sim::ScreenPermission p;
    p.result = c.result;
    p.delay = 0.01;
    machine().setScreenPermission(p);
    EXPECT_EQ(getScreenCapturePermissionStatus(), c.expected);
  }
}

// ---- levels ----

TEST(LevelTest, AverageMagnitude) {
  struct Case {
    std::vector<std::int16_t> samples;
    double level;
  };
  // The magnitude of -32768 counts as 32768, so negating it does not overflow int16; {32767,
  // -32768} averages to 32767.5. An empty input gives 0.
  const Case cases[] = {{{}, 0.0},
                        {{-32768}, 32768.0},
                        {{32767, -32768}, 32767.5},
                        {{1, -2, 3, -4}, 2.5},
                        {{0, 0, 0}, 0.0}};
  for (const auto& c : cases) EXPECT_EQ(avgAbsInt16(c.samples), c.level);
}

TEST(LevelTest, FirstChannelOfPcmBuffer) {
  const auto int16Format = AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 48000, 2, false);
  const auto floatFormat = AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 48000, 1, false);
  ASSERT_TRUE(int16Format && floatFormat);

  auto floats = PcmBuffer::create(*floatFormat, 16);
  ASSERT_TRUE(floats);
  floats->setFrameLength(16);
  // A float buffer is not int16, and the helper signals this with -1.
  EXPECT_EQ(avgAbsInt16FirstChannel(*floats), -1.0);

  auto buffer = PcmBuffer::create(*int16Format, 8);
  ASSERT_TRUE(buffer);
  // Before setFrameLength the buffer has no frames, so the level is 0.
  EXPECT_EQ(avgAbsInt16FirstChannel(*buffer), 0.0);  // frame length 0
  std::int16_t* first = buffer->int16ChannelData()[0];
  std::int16_t* second = buffer->int16ChannelData()[1];
  const std::int16_t values[] = {-32768, 32767, -1, 2};
  for (int i = 0; i < 4; ++i) {
    first[i] = values[i];
    second[i] = 1000;
  }
  buffer->setFrameLength(4);
  // The second channel's 1000s are ignored; only the first channel's four samples are averaged.
  EXPECT_EQ(avgAbsInt16FirstChannel(*buffer), (32768.0 + 32767.0 + 1.0 + 2.0) / 4.0);
}

// ---- cross-fade ----

// The fade value as single-precision arithmetic gives it.
std::int16_t fadeValue(std::int16_t head, std::int16_t tail, std::int64_t i, std::int64_t fadeLength) {
  // Weight t = i / fadeLength in float. The result blends from head toward tail, is rounded half
  // away from zero by std::round, and is clamped to the int16 range.
  const float t = static_cast<float>(i) / static_cast<float>(fadeLength);
  const float value = static_cast<float>(tail) * t + static_cast<float>(head) * (1.0f - t);
  return static_cast<std::int16_t>(std::clamp(std::round(value), -32768.0f, 32767.0f));
}

TEST(CrossFadeTest, Cases) {
  using V = std::vector<std::int16_t>;
  struct Case {
    const char* name;
    V buffer;
    std::int64_t dropStart, dropCount, fadeLength;
    V expected;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // In the worked example the fade pairs the first 2 dropped samples with the last 2 (dropStart +
  // dropCount - fade + i gives indices 2 and 3). i=0 gives 10, and i=1 gives 0.5*20 + 0.5*40 = 30;
  // the trailing 50 follows. The fade applies only when dropCount is at least twice fadeLength;
  // otherwise the segment is removed plainly. In "extremes", 0.5*32767 + 0.5*(-32768) = -0.5
  // rounds to -1.
  const Case cases[] = {
      {"worked example", {10, 20, 30, 40, 50}, 0, 4, 2, {10, 30, 50}},
      {"ties round away from zero", {0, 1, 9, 2, 7}, 0, 4, 2, {0, 2, 7}},
      {"negative ties round away from zero", {0, -1, 9, -2, 7}, 0, 4, 2, {0, -2, 7}},
      {"exactly twice the fade takes the fade path", {1, 2, 3, 4, 5, 6}, 1, 4, 2, {1, 2, 4, 6}},
      {"one less removes plainly", {1, 2, 3, 4, 5, 6}, 1, 3, 2, {1, 5, 6}},
      {"fade 0 removes the segment", {1, 2, 3, 4, 5}, 1, 2, 0, {1, 4, 5}},
      {"segment past the end is cut at the end", {1, 2, 3, 4, 5, 6}, 0, 10, 2, {}},
      {"plain path from the middle", {1, 2, 3, 4, 5, 6}, 4, 10, 20, {1, 2, 3, 4}},
      {"drop nothing", {1, 2, 3}, 1, 0, 0, {1, 2, 3}},
      {"start at the end", {1, 2, 3}, 3, 5, 1, {1, 2, 3}},
      {"negative start changes nothing", {1, 2, 3}, -1, 2, 0, {1, 2, 3}},
      {"negative count changes nothing", {1, 2, 3}, 0, -2, 0, {1, 2, 3}},
      {"negative fade changes nothing", {1, 2, 3}, 0, 2, -1, {1, 2, 3}},
      {"start past the end changes nothing", {1, 2, 3}, 4, 1, 0, {1, 2, 3}},
      {"overflowing sum changes nothing", {1, 2, 3}, 1, kMax, 0, {1, 2, 3}},
      {"overflowing fade changes nothing", {1, 2, 3}, 0, 3, kMax / 2 + 1, {1, 2, 3}},
      {"huge count from 0 removes all", {1, 2, 3}, 0, kMax, 2, {}},
      {"extremes", {-32768, 32767, 32767, -32768}, 0, 4, 2, {-32768, -1}},
  };
  for (const auto& c : cases) {
    V buffer = c.buffer;
    crossFadeAndShrink(buffer, c.dropStart, c.dropCount, c.fadeLength);
    EXPECT_EQ(buffer, c.expected) << c.name;
  }
}

TEST(CrossFadeTest, MatchesSinglePrecisionFadeOnLongSegments) {
  std::vector<std::int16_t> buffer(200);
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    // Stepping by 331 modulo 65536 spreads the samples over the whole int16 range.
    buffer[i] = static_cast<std::int16_t>(static_cast<int>(i * 331 % 65536) - 32768);
  }
  const std::int64_t dropStart = 10, dropCount = 97, fade = 20;
  std::vector<std::int16_t> expected(buffer.begin(), buffer.begin() + dropStart);
  for (std::int64_t i = 0; i < fade; ++i) {
    expected.push_back(fadeValue(buffer[static_cast<std::size_t>(dropStart + i)],
                                 buffer[static_cast<std::size_t>(dropStart + dropCount - fade + i)], i, fade));
  }
  expected.insert(expected.end(), buffer.begin() + dropStart + dropCount, buffer.end());
  crossFadeAndShrink(buffer, dropStart, dropCount, fade);
  EXPECT_EQ(buffer, expected);
  // The buffer shrinks by dropCount - fade, 97 - 20 = 77 samples, leaving 123.
  EXPECT_EQ(buffer.size(), 200u - static_cast<std::size_t>(dropCount - fade));
}

}  // namespace
}  // namespace kestrix
