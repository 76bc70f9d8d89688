/*
 * Tests MicFormatConverter::int16MonoSamples, which turns one tap buffer into mono Int16 samples
 * in a target format. It passes samples through when the buffer is already in the target format
 * and otherwise builds, reuses or replaces its converter as the input format changes. Each call
 * returns optional samples, an optional error text, debug messages and whether the converter was
 * reconfigured. Fault hooks for buffer allocation, converter creation and conversion force each
 * failure path, and TearDown clears all three. The last two tests feed long runs of buffers and
 * compare the output sample for sample with a single converter fed the same signal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "capture/MicTapProcessing.h"
#include "MicTestSupport.h"

namespace kestrix {
namespace {

using platform::AudioConverterError;
using platform::AudioConverterFault;
using platform::AudioConverterOutputStatus;
using platform::AudioFormat;
using testing_support::floatBuffer;
using testing_support::floatFormat;
using testing_support::int16Format;
using testing_support::LogCapture;

// The waveform is indexed by absolute frame number `from + i`, so consecutive calls continue one
// unbroken signal: a buffer starting at 2046 picks up exactly where one of 2046 frames from 0
// ended. The two sines peak together at no more than 0.5, and 3111 Hz stays below the 8 kHz limit
// of a 16 kHz target.
std::vector<float> tone(std::uint64_t from, std::uint32_t frames, double rate) {
  std::vector<float> s(frames);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(from + i) / rate;
    s[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 523.25 * t) +
                              0.2 * std::sin(2 * std::numbers::pi * 3111.0 * t));
  }
  return s;
}

class MicFormatConverterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::setPcmBufferAllocationFaultHook(nullptr);
    platform::setAudioConverterCreationFaultHook(nullptr);
    platform::setAudioConverterConversionFaultHook(nullptr);
  }
  MicFormatConverter mic;
  const AudioFormat target = int16Format(16000);
};

TEST_F(MicFormatConverterTest, OutputCapacityIsTheTruncatedRatioPlusOne) {
  struct Case { std::uint32_t frames; double in; double out; std::optional<std::uint32_t> capacity; };
  // Worked values: 1000 × 16000 / 44100 = 362.8, truncated to 362, plus one gives 363. 2046 ×
  // 16000 / 44100 = 742.3 gives 743, and 480 / 3 = 160 gives 161. Two frames at a third give 0.67,
  // which truncates to zero and yields no capacity rather than one. Zero frames, a zero input rate
  // or a NaN rate also yield no capacity.
  const Case cases[] = {
      {1000, 44100, 16000, 363},  // 362.8 truncated to 362, plus one
      {2046, 48000, 16000, 683},  // exactly 682, plus one
      {2046, 44100, 16000, 743},
      {480, 48000, 16000, 161},
      {3, 48000, 16000, 2},
      {2, 48000, 16000, std::nullopt},  // truncates to 0
      {0, 48000, 16000, std::nullopt},
      {2046, 0, 16000, std::nullopt},
      {2046, std::nan(""), 16000, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MicFormatConverter::outputCapacity(c.frames, c.in, c.out), c.capacity) << c.frames << " @ " << c.in;
  }
}

TEST_F(MicFormatConverterTest, AllocatesTheOutputCapacity) {
  std::vector<std::uint32_t> capacities;
  // The hook sees every buffer allocation; only those in the target format are recorded, and
  // returning false lets each allocation go ahead.
  platform::setPcmBufferAllocationFaultHook([&](const AudioFormat& f, std::uint32_t capacity) {
    if (f == target) capacities.push_back(capacity);
    return false;
  });
  mic.int16MonoSamples(*floatBuffer(tone(0, 1000, 44100), 44100), target);
  mic.int16MonoSamples(*floatBuffer(tone(0, 2046, 48000), 48000), target);
  // The truncated ratio plus one frame of room, so the converter's latency cannot grow.
  EXPECT_EQ(capacities, (std::vector<std::uint32_t>{363, 683}));
}

TEST_F(MicFormatConverterTest, PassThroughAndReconfiguration) {
  // Already in the target format: its own samples, no converter.
  auto ints = platform::PcmBuffer::create(target, 5);
  // Five known values from -2000 to 2000, so a pass-through must return them unchanged.
  for (int i = 0; i < 5; ++i) ints->int16ChannelData()[0][i] = static_cast<std::int16_t>(i * 1000 - 2000);
  ints->setFrameLength(5);
  auto r = mic.int16MonoSamples(*ints, target);
  EXPECT_EQ(r.samples, (std::vector<std::int16_t>{-2000, -1000, 0, 1000, 2000}));
  EXPECT_FALSE(r.didReconfigureConverter);
  EXPECT_TRUE(r.debugMessages.empty());
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(mic.converter);

  // Another format builds a converter.
  r = mic.int16MonoSamples(*floatBuffer(tone(0, 2046, 48000), 48000), target);
  EXPECT_TRUE(r.didReconfigureConverter);
  EXPECT_EQ(r.debugMessages,
            std::vector<std::string>{"Mic: Configured audio converter: 1 ch, 48000 Hz, Float32 -> 1 ch, 16000 Hz, Int16"});
  ASSERT_TRUE(r.samples);
  EXPECT_FALSE(r.error);
  // Kept so the next call can show the same converter object is reused.
  auto first = mic.converter;

  // The same format reuses it.
  r = mic.int16MonoSamples(*floatBuffer(tone(2046, 2046, 48000), 48000), target);
  EXPECT_FALSE(r.didReconfigureConverter);
  EXPECT_TRUE(r.debugMessages.empty());
  EXPECT_EQ(mic.converter, first);

  // A new input format replaces it.
  r = mic.int16MonoSamples(*floatBuffer(tone(0, 2046, 44100), 44100), target);
  EXPECT_TRUE(r.didReconfigureConverter);
  EXPECT_NE(mic.converter, first);
  EXPECT_EQ(mic.converter->inputFormat(), floatFormat(44100));

  // The target format again drops it.
  r = mic.int16MonoSamples(*ints, target);
  // Returning to the target format drops the converter, and this is not reported as a
  // reconfiguration.
  EXPECT_FALSE(mic.converter);
  EXPECT_FALSE(r.didReconfigureConverter);

  // A zero-frame buffer in the target format: nothing, and no error.
  ints->setFrameLength(0);
  r = mic.int16MonoSamples(*ints, target);
  EXPECT_FALSE(r.samples);
  EXPECT_FALSE(r.error);
}

TEST_F(MicFormatConverterTest, StereoInputTakesChannelZero) {
  auto stereo = platform::PcmBuffer::create(floatFormat(16000, 2), 3);
  const float left[3] = {0.5F, -0.25F, 0.0F};
  for (int i = 0; i < 3; ++i) {
    stereo->floatChannelData()[0][i] = left[i];
    stereo->floatChannelData()[1][i] = 0.75F;
  }
  stereo->setFrameLength(3);
  auto r = mic.int16MonoSamples(*stereo, target);
  // Only channel 0 is used, scaled by 32768: 0.5 becomes 16384 and -0.25 becomes -8192, while the
  // constant 0.75 in channel 1 never appears.
  EXPECT_EQ(r.samples, (std::vector<std::int16_t>{16384, -8192, 0}));
}

TEST_F(MicFormatConverterTest, ErrorTexts) {
  auto in48 = floatBuffer(tone(0, 2046, 48000), 48000);

  // A creation hook that returns true fails every converter creation. The attempt still counts as
  // a reconfiguration, but the "Configured" debug message is missing.
  platform::setAudioConverterCreationFaultHook([](const AudioFormat&, const AudioFormat&) { return true; });
  auto r = mic.int16MonoSamples(*in48, target);
  EXPECT_EQ(r.error, "Mic: Failed to create or reconfigure converter for 1 ch, 48000 Hz, Float32 -> 1 ch, 16000 Hz, Int16.");
  EXPECT_TRUE(r.didReconfigureConverter);
  EXPECT_TRUE(r.debugMessages.empty());
  EXPECT_FALSE(r.samples);
  platform::setAudioConverterCreationFaultHook(nullptr);

  // Failing only target-format allocations lets the converter be built but fails its output
  // buffer.
  platform::setPcmBufferAllocationFaultHook([&](const AudioFormat& f, std::uint32_t) { return f == target; });
  r = mic.int16MonoSamples(*in48, target);
  EXPECT_EQ(r.error, "Failed to create converted buffer for mic.");
  EXPECT_EQ(r.debugMessages.size(), 1U);  // the converter was configured first
  platform::setPcmBufferAllocationFaultHook(nullptr);

  // Too few frames for one output frame.
  r = mic.int16MonoSamples(*floatBuffer({0.1F, 0.2F}, 48000), target);
  EXPECT_EQ(r.error, "Failed to create converted buffer for mic.");
  EXPECT_FALSE(r.didReconfigureConverter);

  struct FaultCase { AudioConverterOutputStatus status; const char* description; const char* text; };
  // The text gives the output status as a number (haveData 0, inputRanDry 1, error 3) and the
  // error's description, or "Unknown error" when there is none. Any attached error fails the call,
  // even with a haveData or inputRanDry status.
  const FaultCase faults[] = {
      {AudioConverterOutputStatus::error, "The operation failed.", "Mic buffer conversion failed: Status=3, Error=The operation failed."},
      {AudioConverterOutputStatus::error, nullptr, "Mic buffer conversion failed: Status=3, Error=Unknown error"},
      {AudioConverterOutputStatus::haveData, "late error", "Mic buffer conversion failed: Status=0, Error=late error"},
      {AudioConverterOutputStatus::inputRanDry, "dry", "Mic buffer conversion failed: Status=1, Error=dry"},
  };
  for (const auto& c : faults) {
    AudioConverterFault fault;
    fault.status = c.status;
    if (c.description) fault.error = AudioConverterError{-50, "test", c.description};
    platform::setAudioConverterConversionFaultHook(
        [fault](const AudioFormat&, const AudioFormat&) { return std::optional(fault); });
    r = mic.int16MonoSamples(*in48, target);
    EXPECT_EQ(r.error, c.text);
    EXPECT_FALSE(r.samples);
  }

  // End of stream without an attached error is not a failure: no samples, only a debug note.
  platform::setAudioConverterConversionFaultHook([](const AudioFormat&, const AudioFormat&) {
    return std::optional(AudioConverterFault{AudioConverterOutputStatus::endOfStream, std::nullopt});
  });
  r = mic.int16MonoSamples(*in48, target);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.samples);
  EXPECT_EQ(r.debugMessages, std::vector<std::string>{"Mic buffer conversion: End of stream."});

  // Likewise, input running dry without an error gives only a debug note.
  platform::setAudioConverterConversionFaultHook([](const AudioFormat&, const AudioFormat&) {
    return std::optional(AudioConverterFault{AudioConverterOutputStatus::inputRanDry, std::nullopt});
  });
  r = mic.int16MonoSamples(*in48, target);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.samples);
  EXPECT_EQ(r.debugMessages, std::vector<std::string>{"Mic buffer conversion: Input ran dry."});
  platform::setAudioConverterConversionFaultHook(nullptr);
}

TEST_F(MicFormatConverterTest, ResultFormatChecks) {
  auto in48 = floatBuffer(tone(0, 2046, 48000), 48000);
  const auto floatTarget = floatFormat(16000);
  // Conversion to a Float32 target succeeds, but the result then fails the Int16 check.
  auto r = mic.int16MonoSamples(*in48, floatTarget);
  EXPECT_EQ(r.error, "Mic buffer format after processing is not Int16 (1 ch, 16000 Hz, Float32). Expected 1 ch, 16000 Hz, Float32.");

  // A buffer already in a non-Int16 target goes through the same check.
  mic.converter.reset();
  r = mic.int16MonoSamples(*floatBuffer(tone(0, 100, 16000), 16000), floatTarget);
  EXPECT_EQ(r.error, "Mic buffer format after processing is not Int16 (1 ch, 16000 Hz, Float32). Expected 1 ch, 16000 Hz, Float32.");
  EXPECT_FALSE(mic.converter);

  const auto stereoTarget = int16Format(16000, 2, true);
  mic.converter.reset();
  // A two-channel Int16 target passes the Int16 check but fails the channel count, and the message
  // names both formats.
  r = mic.int16MonoSamples(*in48, stereoTarget);
  EXPECT_EQ(r.error, "Mic buffer has 2 channels, expected 1 (Format: 2 ch, 16000 Hz, Int16, interleaved, Target: 2 ch, 16000 Hz, Int16, interleaved).");
}

TEST_F(MicFormatConverterTest, VerboseLineNamesTheBufferInHand) {
  // The verbose line names the buffer after conversion (16 kHz Int16), not the 48 kHz Float32
  // input. The rfind at position 0 checks that the line starts with the expected prefix.
  LogCapture log(LogLevel::verbose);
  mic.int16MonoSamples(*floatBuffer(tone(0, 2046, 48000), 48000), target);
  const auto lines = log.linesContaining("Mic Tap: Processing buffer");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind("[VERBOSE][MicTapProcessing] Mic Tap: Processing buffer, format=1 ch, 16000 Hz, Int16, frameLength=", 0), 0U);
}

// Buffer after buffer, the microphone comes out exactly as one continuous conversion would
// give it: no frame handed over twice, none lost, and no ran-dry notes in steady state.
TEST_F(MicFormatConverterTest, ConsecutiveBuffersNeitherRepeatNorDropAudio) {
  struct Case { double rate; std::uint32_t frames; };
  for (const Case c : {Case{48000, 2046}, Case{44100, 1000}, Case{44100, 2046}}) {
    MicFormatConverter converter;
    std::vector<std::int16_t> piecewise;
    const std::uint32_t buffers = 200;
    for (std::uint32_t b = 0; b < buffers; ++b) {
      auto r = converter.int16MonoSamples(*floatBuffer(tone(std::uint64_t{b} * c.frames, c.frames, c.rate), c.rate), target);
      ASSERT_FALSE(r.error) << *r.error;
      if (b > 0) {
        // Only the first buffer may carry a debug message, its "Configured" line; any later
        // message, such as a ran-dry note, fails the test.
        EXPECT_TRUE(r.debugMessages.empty()) << r.debugMessages.front();
      }
      if (r.samples) piecewise.insert(piecewise.end(), r.samples->begin(), r.samples->end());
    }
    // Latency is bounded: what was delivered is the whole input minus a small, fixed hold-back.
    const double expected = buffers * c.frames * 16000.0 / c.rate;
    EXPECT_GT(static_cast<double>(piecewise.size()), expected - 1200) << c.rate;

    auto whole = platform::AudioConverter::create(floatFormat(c.rate), target);
    auto all = floatBuffer(tone(0, buffers * c.frames, c.rate), c.rate);
    // Ten frames above the expected total leaves room for all the output of one conversion.
    auto out = platform::PcmBuffer::create(target, static_cast<std::uint32_t>(expected) + 10);
    std::optional<AudioConverterError> error;
    bool given = false;
    // The whole input goes in through one callback and noDataNow follows, without an end of
    // stream. This gives what one continuous conversion yields before it is flushed.
    whole->convert(*out, &error, [&](std::uint32_t, platform::AudioConverterInputStatus* s) -> const platform::PcmBuffer* {
      *s = given ? platform::AudioConverterInputStatus::noDataNow : platform::AudioConverterInputStatus::haveData;
      const platform::PcmBuffer* give = given ? nullptr : all.get();
      given = true;
      return give;
    });
    // The reference must have produced at least as much; only the piecewise length is compared.
    ASSERT_GE(out->frameLength(), piecewise.size());
    for (std::size_t i = 0; i < piecewise.size(); ++i) {
      ASSERT_EQ(piecewise[i], out->int16ChannelData()[0][i]) << "rate " << c.rate << " sample " << i;
    }
  }
}

// Three minutes of 2046-frame tap buffers through one MicFormatConverter: the samples match a
// converter fed the same signal in other piece sizes, sample for sample, so no input frame
// is repeated or lost; what the converter holds back does not grow (an output room cut to the
// truncated rate ratio leaves input behind with every 44.1 kHz buffer, which shows within a
// few minutes); and at the end of the stream everything comes out.
TEST_F(MicFormatConverterTest, MinutesOfTapBuffersStayContinuous) {
  for (double rate : {44100.0, 48000.0}) {
    // A sine plus a pseudo-random part, from a table whose prime length matches no piece size,
    // so a skipped or repeated stretch shows.
    std::vector<float> table(1000003);
    std::uint64_t x = 88172645463325252ULL;
    for (std::size_t i = 0; i < table.size(); ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // x % 20001 / 20000 spans 0 to 1, so after subtracting 0.5 the noise lies in [-0.5, 0.5].
      // Scaled by 0.1 and added to a 0.4 sine, the peak stays at 0.45.
      const double noise = static_cast<double>(x % 20001) / 20000.0 - 0.5;
      table[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate) +
                                    0.1 * noise);
    }
    auto piece = [&](std::uint64_t at, std::uint32_t n) {
      auto b = platform::PcmBuffer::create(floatFormat(rate), n);
      // Positions wrap modulo the table length, so both paths get identical samples for the same
      // absolute frame however they cut the signal.
      for (std::uint32_t i = 0; i < n; ++i) b->floatChannelData()[0][i] = table[(at + i) % table.size()];
      b->setFrameLength(n);
      return b;
    };

    MicFormatConverter tapPath;
    auto reference = platform::AudioConverter::create(floatFormat(rate), target);
    auto referenceOut = platform::PcmBuffer::create(target, 4096);
    std::vector<std::int16_t> fromTap, fromReference;
    std::size_t compared = 0;
    std::uint64_t delivered = 0, maxQueued = 0, maxQueuedFirstMinute = 0, referenceAt = 0;
    // Three minutes of input: 44100 × 180 = 7,938,000 or 48000 × 180 = 8,640,000 frames, both
    // 2,880,000 at 16 kHz.
    const std::uint64_t frames = static_cast<std::uint64_t>(rate) * 60 * 3;
    for (std::uint64_t at = 0; at < frames; at += 2046) {
      // Only the last piece can be shorter than 2046 frames.
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(2046, frames - at));
      auto r = tapPath.int16MonoSamples(*piece(at, n), target);
      ASSERT_FALSE(r.error) << *r.error;
      if (r.samples) {
        fromTap.insert(fromTap.end(), r.samples->begin(), r.samples->end());
        delivered += r.samples->size();
      }
      maxQueued = std::max(maxQueued, tapPath.converter->queuedOutputFrames());
      // While still in the first minute, this snapshot follows the running maximum; after that it
      // is frozen for the final comparison.
      if (at < static_cast<std::uint64_t>(rate) * 60) maxQueuedFirstMinute = maxQueued;

      // The reference takes 3001-frame pieces until it has consumed at least as far as the tap
      // path, so it runs ahead by at most 3000 input frames.
      while (referenceAt < at + n) {
        const auto m = static_cast<std::uint32_t>(std::min<std::uint64_t>(3001, frames - referenceAt));
        auto in = piece(referenceAt, m);
        bool given = false;
        std::optional<AudioConverterError> error;
        reference->convert(*referenceOut, &error,
                           [&](std::uint32_t, platform::AudioConverterInputStatus* s) -> const platform::PcmBuffer* {
                             *s = given ? platform::AudioConverterInputStatus::noDataNow
                                        : platform::AudioConverterInputStatus::haveData;
                             const platform::PcmBuffer* give = given ? nullptr : in.get();
                             given = true;
                             return give;
                           });
        ASSERT_FALSE(error);
        const std::int16_t* p = referenceOut->int16ChannelData()[0];
        fromReference.insert(fromReference.end(), p, p + referenceOut->frameLength());
        referenceAt += m;
      }
      // Only the overlap of the two outputs is compared; it is then erased from both. `compared`
      // keeps the absolute output index, and the pending vectors stay small.
      const std::size_t common = std::min(fromTap.size(), fromReference.size());
      for (std::size_t i = 0; i < common; ++i) {
        if (fromTap[i] != fromReference[i]) {
          FAIL() << "rate " << rate << ": output sample " << compared + i << " is " << fromTap[i] << ", expected "
                 << fromReference[i];
        }
      }
      compared += common;
      fromTap.erase(fromTap.begin(), fromTap.begin() + static_cast<std::ptrdiff_t>(common));
      fromReference.erase(fromReference.begin(), fromReference.begin() + static_cast<std::ptrdiff_t>(common));
    }
    // One frame above the truncated ratio per buffer: what the converter holds back stays what
    // it was in the first minute instead of growing by a fraction of a frame per buffer.
    EXPECT_LE(maxQueued, maxQueuedFirstMinute) << rate;
    // Besides not growing, the held-back output stays under an absolute limit of 1024 frames.
    EXPECT_LE(maxQueued, 1024U) << rate;
    // The end of the stream brings out the rest: in total, the input length in the output rate.
    std::optional<AudioConverterError> error;
    auto out = platform::PcmBuffer::create(target, 4096);
    // Signalling end of stream makes the converter flush what it holds; the loop drains it until a
    // status other than haveData comes back.
    auto end = [](std::uint32_t, platform::AudioConverterInputStatus* status) -> const platform::PcmBuffer* {
      *status = platform::AudioConverterInputStatus::endOfStream;
      return nullptr;
    };
    while (tapPath.converter->convert(*out, &error, end) == AudioConverterOutputStatus::haveData) {
      delivered += out->frameLength();
    }
    const double expected = static_cast<double>(frames) * 16000.0 / rate;
    // Tap output plus the flush must come within one frame of 2,880,000 for either rate.
    EXPECT_NEAR(static_cast<double>(delivered), expected, 1.0) << rate;
    // The reference may still hold frames back and the last overlap may be short, so fewer than
    // 2000 frames may go uncompared.
    EXPECT_GT(static_cast<double>(compared), expected - 2000) << rate;
  }
}

}  // namespace
}  // namespace kestrix
