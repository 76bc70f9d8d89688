/*
 * Drives MicGate with steady Float32 buffers and checks, buffer by buffer, its quiet count,
 * noise-floor average, threshold and the debug lines it logs. A buffer counts as quiet when its
 * channel-0 mean absolute level is strictly below thresholdLinear. The gate reports closed once
 * ten quiet buffers run in a row, or hangoverFrames when that is set, and a louder buffer resets
 * the run. The average is seeded by the first quiet buffer and then moves 2% toward each quiet
 * level. From buffer 51 on, the threshold becomes three times that average, clamped to 0.001–0.05,
 * unless that differs too little from the current threshold.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "capture/MicTapProcessing.h"
#include "MicTestSupport.h"

namespace kestrix {
namespace {

using testing_support::LogCapture;
using testing_support::steadyBuffer;

// The level the gate computes, written out independently: float sum in sample order, float
// division.
float referenceLevel(float value, std::uint32_t frames) {
  float sum = 0.0F;
  for (std::uint32_t i = 0; i < frames; ++i) sum += std::fabs(value);
  return sum / static_cast<float>(frames);
}

std::string fixed(int decimals, float v) {
  char text[64];
  // The %.*f form takes its precision from decimals, matching the 4- and 5-place numbers in the
  // gate's log lines.
  std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(v));
  return text;
}

TEST(MicGate, SteadyQuietLevelClosesAfterHangoverAndAdaptsOnce) {
  LogCapture log;
  MicGate gate;
  auto buffer = steadyBuffer(0.005F);
  // 2046 is steadyBuffer's default frame count, so this is the exact float level the gate sees in
  // each buffer.
  const float level = referenceLevel(0.005F, 2046);
  float ema = 0.0F;
  for (int i = 1; i <= 80; ++i) {
    const bool closed = gate.isGateClosed(*buffer);
    // Mirrors the gate's average: seeded with the first level while it is still zero, then 98% old
    // plus 2% new.
    ema = ema == 0.0F ? level : 0.98F * ema + 0.02F * level;
    // The buffers are quiet from the first one, yet the gate stays open for nine of them and
    // closes from the tenth.
    EXPECT_EQ(closed, i >= 10) << "buffer " << i;
    EXPECT_EQ(gate.belowCount, i);
    EXPECT_EQ(gate.frameCount, i);
    EXPECT_EQ(gate.noiseFloorEMA, ema) << "buffer " << i;
    if (i == 1) {
      EXPECT_EQ(gate.noiseFloorEMA, level);
    }
    // Until buffer 50 the threshold keeps its 0.01 start; adaptation begins at buffer 51.
    if (i <= 50) {
      EXPECT_EQ(gate.thresholdLinear, 0.01F) << "buffer " << i;
    } else {
      EXPECT_EQ(gate.thresholdLinear, std::min(0.05F, std::max(0.001F, ema * 3.0F))) << "buffer " << i;
    }
  }
  const auto adaptive = log.linesContaining("Adaptive threshold");
  ASSERT_EQ(adaptive.size(), 1U);
  // The single Adaptive line reports the average after buffer 51's update; 0.005 × 3 prints as
  // 0.0150.
  float emaAt51 = level;
  for (int i = 2; i <= 51; ++i) emaAt51 = 0.98F * emaAt51 + 0.02F * level;
  EXPECT_EQ(adaptive[0], "[DEBUG][MicTapProcessing] [MicGate] Adaptive threshold: 0.0100 \u2192 " +
                             fixed(4, emaAt51 * 3.0F) + "  (noiseFloor=" + fixed(5, emaAt51) + ")");
  EXPECT_EQ(fixed(4, emaAt51 * 3.0F), "0.0150");

  const auto verdicts = log.linesContaining("[MicGate] level=");
  ASSERT_EQ(verdicts.size(), 80U);
  EXPECT_EQ(verdicts[0], "[DEBUG][MicTapProcessing] [MicGate] level=0.0050  threshold=0.0100  \u2192  \u2705 PASS");
  EXPECT_EQ(verdicts[9], "[DEBUG][MicTapProcessing] [MicGate] level=0.0050  threshold=0.0100  \u2192  \u274C DROP");
  EXPECT_EQ(verdicts[50], "[DEBUG][MicTapProcessing] [MicGate] level=0.0050  threshold=0.0150  \u2192  \u274C DROP");
  // The adaptive line comes before the verdict of the same buffer.
  const auto all = log.lines();
  // The buffer that logs the adaptation is already judged against the new threshold.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    if (all[i].find("Adaptive") != std::string::npos) {
      EXPECT_NE(all[i + 1].find("threshold=0.0150"), std::string::npos);
    }
  }
}

TEST(MicGate, LevelEqualToThresholdIsNotQuiet) {
  MicGate gate;
  auto quiet = steadyBuffer(0.002F);
  auto equal = steadyBuffer(0.004F);
  // Setting the threshold to exactly the 0.004 buffer's level tests the boundary.
  gate.thresholdLinear = referenceLevel(0.004F, 2046);
  for (int i = 0; i < 12; ++i) gate.isGateClosed(*quiet);
  EXPECT_EQ(gate.belowCount, 12);
  const float emaBefore = gate.noiseFloorEMA;
  // A level equal to the threshold counts as loud: the quiet run resets to 0, and the average,
  // which only quiet buffers feed, stays put, while frameCount still counts the buffer.
  EXPECT_FALSE(gate.isGateClosed(*equal));
  EXPECT_EQ(gate.belowCount, 0);
  EXPECT_EQ(gate.noiseFloorEMA, emaBefore);
  EXPECT_EQ(gate.frameCount, 13);
}

TEST(MicGate, LoudBufferOpensAndHangoverStartsAgain) {
  MicGate gate;
  auto quiet = steadyBuffer(0.001F);
  auto loud = steadyBuffer(0.5F);
  for (int i = 0; i < 15; ++i) gate.isGateClosed(*quiet);
  EXPECT_TRUE(gate.isGateClosed(*quiet));
  EXPECT_FALSE(gate.isGateClosed(*loud));
  // After a loud buffer the hangover starts again from one: the first nine quiet buffers pass, and
  // the gate closes again from the tenth.
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(gate.isGateClosed(*quiet), i >= 10) << i;
}

TEST(MicGate, Int16BuffersCountAsQuietWithLevelMinusOne) {
  MicGate gate;
  auto ints = platform::PcmBuffer::create(testing_support::int16Format(48000), 2046);
  for (std::uint32_t i = 0; i < 2046; ++i) ints->int16ChannelData()[0][i] = 20000;
  ints->setFrameLength(2046);
  // Int16 data is not measured. level returns -1, which lies below the threshold, so these buffers
  // count as quiet.
  EXPECT_EQ(MicGate::level(*ints), -1.0F);
  for (int i = 1; i <= 60; ++i) {
    EXPECT_EQ(gate.isGateClosed(*ints), i >= 10);
    // Seeded with -1, the average stays at -1 (0.98 × -1 + 0.02 × -1), so the candidate of -3 is
    // clamped up to 0.001.
    EXPECT_EQ(gate.noiseFloorEMA, -1.0F);
    EXPECT_EQ(gate.thresholdLinear, i <= 50 ? 0.01F : 0.001F) << i;
  }
}

TEST(MicGate, LevelOfSpecialBuffers) {
  auto empty = steadyBuffer(0.3F, 16);
  // A zero-length buffer gets level 0 rather than a division by zero.
  empty->setFrameLength(0);
  EXPECT_EQ(MicGate::level(*empty), 0.0F);
  MicGate gate;
  EXPECT_FALSE(gate.isGateClosed(*empty));
  EXPECT_EQ(gate.belowCount, 1);  // level 0 is below the threshold

  // Only channel 0 counts, and signs do not cancel.
  auto stereo = platform::PcmBuffer::create(testing_support::floatFormat(48000, 2), 4);
  const float left[4] = {0.1F, -0.2F, 0.3F, -0.4F};
  for (int i = 0; i < 4; ++i) {
    stereo->floatChannelData()[0][i] = left[i];
    stereo->floatChannelData()[1][i] = 1.0F;
  }
  stereo->setFrameLength(4);
  // The absolute values are summed in sample order, giving about 0.25; the right channel's 1.0
  // samples are ignored.
  EXPECT_EQ(MicGate::level(*stereo), (((0.1F + 0.2F) + 0.3F) + 0.4F) / 4.0F);
}

TEST(MicGate, OverridesStayUntilTheFirstAdaptation) {
  LogCapture log;
  MicGate gate;
  gate.thresholdLinear = 0.2F;  // outside the adapted range
  gate.hangoverFrames = 3;
  auto buffer = steadyBuffer(0.1F);
  for (int i = 1; i <= 50; ++i) {
    // Because 0.1 is below the 0.2 override, the buffers are quiet and the gate closes from the
    // third. At buffer 51 the candidate 0.3 is clamped to 0.05, while hangoverFrames keeps its set
    // value.
    EXPECT_EQ(gate.isGateClosed(*buffer), i >= 3) << i;
    EXPECT_EQ(gate.thresholdLinear, 0.2F);
  }
  gate.isGateClosed(*buffer);
  EXPECT_EQ(gate.thresholdLinear, 0.05F);
  EXPECT_EQ(gate.hangoverFrames, 3);
  ASSERT_EQ(log.linesContaining("Adaptive threshold").size(), 1U);
  EXPECT_NE(log.linesContaining("Adaptive threshold")[0].find("0.2000 \u2192 0.0500"), std::string::npos);
}

TEST(MicGate, SmallCandidateChangeLeavesThresholdAndLogsNothing) {
  LogCapture log;
  MicGate gate;
  auto buffer = steadyBuffer(0.004F);
  const float candidate = referenceLevel(0.004F, 2046) * 3.0F;
  // A threshold only 0.0009 away from the candidate is too close to be replaced, so it survives 70
  // buffers and no Adaptive line is logged.
  gate.thresholdLinear = candidate + 0.0009F;
  for (int i = 0; i < 70; ++i) gate.isGateClosed(*buffer);
  EXPECT_EQ(gate.thresholdLinear, candidate + 0.0009F);
  EXPECT_TRUE(log.linesContaining("Adaptive threshold").empty());
}

TEST(MicGate, NoLogLinesBelowDebug) {
  // At info level the gate's debug lines are filtered out, yet it still adapts: 0.0001 × 3 is
  // clamped to 0.001.
  LogCapture log(LogLevel::info);
  MicGate gate;
  auto buffer = steadyBuffer(0.0001F);
  for (int i = 0; i < 60; ++i) gate.isGateClosed(*buffer);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(gate.thresholdLinear, 0.001F);
}

}  // namespace
}  // namespace kestrix
