/*
 * Tests AudioConverter end to end. The cases cover rounding and clamping from Float32 to Int16,
 * bit-exact pass-through, channel mapping, the pull-style input block and the statuses convert
 * returns, format and rate checks, and the fault hooks. The last cases check that piecewise
 * conversion matches one-piece conversion and that 48 kHz to 16 kHz resampling of a sine keeps a
 * high signal-to-noise ratio. The helpers build mono float buffers, an input block that hands one
 * buffer over once, and a flush that signals end of stream until the converter stops returning
 * data.
 */
#include "platform/AudioConverter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

namespace kestrix::platform {
namespace {

using CF = AudioCommonFormat;
using OS = AudioConverterOutputStatus;

// Dereferences the result of make directly, so callers pass only formats that can be made.
AudioFormat fmt(CF type, double rate, std::uint32_t channels = 1, bool interleaved = false) {
  return *AudioFormat::make(type, rate, channels, interleaved);
}

// Creates a buffer with capacity for exactly n frames, copies the samples into channel 0 and marks
// all n frames valid.
std::shared_ptr<PcmBuffer> floatMono(double rate, const float* samples, std::uint32_t n) {
  auto b = PcmBuffer::create(fmt(CF::pcmFormatFloat32, rate), n);
  std::memcpy(b->floatChannelData()[0], samples, sizeof(float) * n);
  b->setFrameLength(n);
  return b;
}

// Hands `buffer` over once per call, then answers "no data now".
AudioConverterInputBlock once(const PcmBuffer* buffer) {
  // The flag is shared through a shared_ptr, so every copy of the block sees the buffer as already
  // given.
  auto given = std::make_shared<bool>(false);
  // The number of packets asked for is ignored; the whole buffer is handed over on the first call.
  return [buffer, given](std::uint32_t, AudioConverterInputStatus* status) -> const PcmBuffer* {
    if (*given) {
      *status = AudioConverterInputStatus::noDataNow;
      return nullptr;
    }
    *given = true;
    *status = AudioConverterInputStatus::haveData;
    return buffer;
  };
}

// Converts one buffer into an output of `capacity` frames; appends the Int16 mono output.
OS convertOnce(AudioConverter& converter, const PcmBuffer& in, std::uint32_t capacity, std::vector<std::int16_t>& out) {
  // After convert, frameLength holds the number of frames actually written, up to capacity.
  auto output = PcmBuffer::create(converter.outputFormat(), capacity);
  std::optional<AudioConverterError> error;
  OS status = converter.convert(*output, &error, once(&in));
  EXPECT_FALSE(error.has_value());
  const std::int16_t* p = output->int16ChannelData()[0];
  out.insert(out.end(), p, p + output->frameLength());
  return status;
}

// Ends the stream and appends everything the converter still holds.
void flushInto(AudioConverter& converter, std::vector<std::int16_t>& out) {
  // Calls convert repeatedly with an end-of-stream block until the status is no longer haveData,
  // which drains what the converter holds back.
  auto buffer = PcmBuffer::create(converter.outputFormat(), 1024);
  std::optional<AudioConverterError> error;
  auto end = [](std::uint32_t, AudioConverterInputStatus* status) -> const PcmBuffer* {
    *status = AudioConverterInputStatus::endOfStream;
    return nullptr;
  };
  while (converter.convert(*buffer, &error, end) == AudioConverterOutputStatus::haveData) {
    out.insert(out.end(), buffer->int16ChannelData()[0], buffer->int16ChannelData()[0] + buffer->frameLength());
  }
}

// Test signal: a sine plus a deterministic pseudo-random part, so any skipped or repeated
// stretch shows.
float signalAt(std::uint64_t n, double rate) {
  const double t = static_cast<double>(n) / rate;
  // The index is mixed by a 64-bit multiply-add that wraps, then an xor-shift, so each sample
  // depends only on n and any stretch can be regenerated exactly.
  std::uint64_t x = n * 6364136223846793005ULL + 1442695040888963407ULL;
  x ^= x >> 33;
  // x % 20001 lies in 0..20000, which maps onto [-0.5, 0.5].
  const double noise = static_cast<double>(x % 20001) / 20000.0 - 0.5;
  // Sine amplitude 0.4 plus at most 0.05 of noise, so the signal stays within ±0.45.
  return static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440.0 * t) + 0.1 * noise);
}

// The scale is 32768: 0.5 maps to 16384, and 1.0 clamps to 32767 because 32768 does not fit. Ties
// round to even, so 2.5 LSB gives 2 and 3.5 LSB gives 4. Infinities clamp, and NaN gives 0.
TEST(AudioConverter, FloatToInt16RoundsToNearestAndClamps) {
  auto converter = AudioConverter::create(fmt(CF::pcmFormatFloat32, 16000), fmt(CF::pcmFormatInt16, 16000));
  ASSERT_TRUE(converter);
  struct Case { float in; std::int16_t out; };
  const float lsb = 1.0F / 32768.0F;
  const Case cases[] = {
      {0.0F, 0},          {-0.0F, 0},          {1.0F, 32767},       {-1.0F, -32768},    {0.5F, 16384},
      {-0.5F, -16384},    {1.5F, 32767},       {-1.5F, -32768},     {100.0F, 32767},    {-100.0F, -32768},
      {lsb, 1},           {-lsb, -1},          {0.49F * lsb, 0},    {0.51F * lsb, 1},   {-0.51F * lsb, -1},
      {2.5F * lsb, 2},    {3.5F * lsb, 4},     {32766.6F * lsb, 32767}, {-32767.6F * lsb, -32768},
      {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  // All cases go into one buffer of matching capacity, so a single convert at an unchanged rate
  // yields them in order.
  std::vector<float> input;
  for (const auto& c : cases) input.push_back(c.in);
  auto in = floatMono(16000, input.data(), static_cast<std::uint32_t>(input.size()));
  std::vector<std::int16_t> out;
  EXPECT_EQ(convertOnce(*converter, *in, static_cast<std::uint32_t>(input.size()), out), OS::haveData);
  ASSERT_EQ(out.size(), input.size());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], cases[i].out) << "input " << cases[i].in;
}

// Equal formats must copy bits: values beyond ±1 are not clamped, and the denormal at index 7 is
// not flushed to zero.
TEST(AudioConverter, EqualFormatsPassThroughBitExact) {
  std::vector<float> samples(4096);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = signalAt(i, 48000) * 3.0F;  // beyond ±1 too
  samples[7] = std::numeric_limits<float>::denorm_min();
  auto converter = AudioConverter::create(fmt(CF::pcmFormatFloat32, 48000), fmt(CF::pcmFormatFloat32, 48000));
  ASSERT_TRUE(converter);
  auto in = floatMono(48000, samples.data(), 4096);
  auto out = PcmBuffer::create(converter->outputFormat(), 4096);
  std::optional<AudioConverterError> error;
  EXPECT_EQ(converter->convert(*out, &error, once(in.get())), OS::haveData);
  ASSERT_EQ(out->frameLength(), 4096U);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out->floatChannelData()[0][i]), std::bit_cast<std::uint32_t>(samples[i]));
  }

  // Interleaved stereo keeps both channels in one array, so 1000 frames hold 2000 samples; the
  // memcmp covers 4000 bytes, which is 1000 frames × 2 channels × 2 bytes.
  auto ints = AudioConverter::create(fmt(CF::pcmFormatInt16, 16000, 2, true), fmt(CF::pcmFormatInt16, 16000, 2, true));
  auto inInt = PcmBuffer::create(ints->inputFormat(), 1000);
  for (int i = 0; i < 2000; ++i) inInt->int16ChannelData()[0][i] = static_cast<std::int16_t>(i * 33 - 32768);
  inInt->setFrameLength(1000);
  auto outInt = PcmBuffer::create(ints->outputFormat(), 1000);
  EXPECT_EQ(ints->convert(*outInt, &error, once(inInt.get())), OS::haveData);
  EXPECT_EQ(std::memcmp(inInt->int16ChannelData()[0], outInt->int16ChannelData()[0], 4000), 0);
}

TEST(AudioConverter, SeveralChannelsToOneTakesChannelZero) {
  for (bool interleaved : {false, true}) {
    auto converter = AudioConverter::create(fmt(CF::pcmFormatFloat32, 48000, 2, interleaved),
                                            fmt(CF::pcmFormatInt16, 48000, 1));
    ASSERT_TRUE(converter);
    // Planar input fills channels 0 and 1 separately, while interleaved input alternates left and
    // right in channel 0.
    auto in = PcmBuffer::create(converter->inputFormat(), 4);
    const float left[4] = {0.25F, -0.25F, 0.5F, 1.0F};
    const float right[4] = {-1.0F, 1.0F, 0.75F, -0.5F};
    for (int i = 0; i < 4; ++i) {
      if (interleaved) {
        in->floatChannelData()[0][2 * i] = left[i];
        in->floatChannelData()[0][2 * i + 1] = right[i];
      } else {
        in->floatChannelData()[0][i] = left[i];
        in->floatChannelData()[1][i] = right[i];
      }
    }
    in->setFrameLength(4);
    std::vector<std::int16_t> out;
    convertOnce(*converter, *in, 4, out);
    // Only the left channel appears: 0.25 × 32768 = 8192, and 1.0 clamps to 32767.
    EXPECT_EQ(out, (std::vector<std::int16_t>{8192, -8192, 16384, 32767})) << interleaved;
  }
}

// Mono input is copied to both output channels; 16384 / 32768 = 0.5, and -32768 gives -1.0.
TEST(AudioConverter, MonoFeedsEveryOutputChannel) {
  auto converter = AudioConverter::create(fmt(CF::pcmFormatInt16, 16000), fmt(CF::pcmFormatFloat32, 16000, 2));
  auto in = PcmBuffer::create(converter->inputFormat(), 2);
  in->int16ChannelData()[0][0] = 16384;
  in->int16ChannelData()[0][1] = -32768;
  in->setFrameLength(2);
  auto out = PcmBuffer::create(converter->outputFormat(), 2);
  std::optional<AudioConverterError> error;
  converter->convert(*out, &error, once(in.get()));
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(out->floatChannelData()[c][0], 0.5F);
    EXPECT_EQ(out->floatChannelData()[c][1], -1.0F);
  }
}

TEST(AudioConverter, StatusesAndInputPulls) {
  auto converter = AudioConverter::create(fmt(CF::pcmFormatFloat32, 48000), fmt(CF::pcmFormatInt16, 16000));
  ASSERT_TRUE(converter);
  // 682 output frames at 16 kHz correspond to 2046 input frames at 48 kHz, a ratio of 3.
  auto out = PcmBuffer::create(converter->outputFormat(), 682);
  std::optional<AudioConverterError> error;

  // No input: ran dry, nothing written, the block asked exactly once.
  int asks = 0;
  auto none = [&](std::uint32_t packets, AudioConverterInputStatus* status) -> const PcmBuffer* {
    ++asks;
    // The converter asks for enough input to fill the output: 682 × 3 = 2046 frames.
    EXPECT_EQ(packets, 2046U);
    *status = AudioConverterInputStatus::noDataNow;
    return nullptr;
  };
  EXPECT_EQ(converter->convert(*out, &error, none), OS::inputRanDry);
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(out->frameLength(), 0U);

  // A buffer handed over once is used; the output holds it (minus the filter's latency).
  std::vector<float> samples(2046);
  for (std::uint32_t i = 0; i < 2046; ++i) samples[i] = signalAt(i, 48000);
  auto in = floatMono(48000, samples.data(), 2046);
  EXPECT_EQ(converter->convert(*out, &error, once(in.get())), OS::haveData);
  // Frames written plus frames still queued inside the converter. The range allows for the
  // resampler holding some frames back as latency.
  const std::uint64_t first = out->frameLength() + converter->queuedOutputFrames();
  EXPECT_GT(first, 400U);
  EXPECT_LE(first, 682U);

  // End of stream flushes the rest, then reports the end.
  auto end = [](std::uint32_t, AudioConverterInputStatus* status) -> const PcmBuffer* {
    *status = AudioConverterInputStatus::endOfStream;
    return nullptr;
  };
  // This equals the frames written by the previous call; the queued frames are counted when the
  // flush below writes them.
  std::uint64_t total = first - converter->queuedOutputFrames();
  OS status = OS::haveData;
  // The loop is capped at 10 calls, so a converter that never reports the end cannot hang the
  // test.
  for (int i = 0; i < 10 && status == OS::haveData; ++i) {
    status = converter->convert(*out, &error, end);
    total += out->frameLength();
  }
  EXPECT_EQ(status, OS::endOfStream);
  // 2046 / 3 = 682, so the whole input came out once the stream was flushed.
  EXPECT_EQ(total, 682U);  // every input frame came out, in the output rate

  // reset clears the end-of-stream state, so the same input is accepted again and yields data.
  converter->reset();
  EXPECT_EQ(converter->convert(*out, &error, once(in.get())), OS::haveData);
}

TEST(AudioConverter, WrongInputFormatIsAnError) {
  auto converter = AudioConverter::create(fmt(CF::pcmFormatFloat32, 48000), fmt(CF::pcmFormatInt16, 16000));
  // A 44100 Hz buffer fed to a converter made for 48000 Hz; the error's description names the
  // format it received.
  auto in = PcmBuffer::create(fmt(CF::pcmFormatFloat32, 44100), 10);
  in->setFrameLength(10);
  auto out = PcmBuffer::create(converter->outputFormat(), 10);
  std::optional<AudioConverterError> error;
  EXPECT_EQ(converter->convert(*out, &error, once(in.get())), OS::error);
  ASSERT_TRUE(error);
  EXPECT_NE(error->localizedDescription.find("1 ch, 44100 Hz, Float32"), std::string::npos);
}

// A stream description may carry any rate; a converter is made only between rates a format
// can be made with, so the resampler is never set up for a rate no machine has.
TEST(AudioConverter, RatesNoMachineHasMakeNoConverter) {
  // Builds the format from a stream description with an arbitrary rate, which skips the checks in
  // make.
  const auto described = [](double rate) {
    AudioStreamBasicDescription asbd = fmt(CF::pcmFormatFloat32, 48000).streamDescription();
    asbd.mSampleRate = rate;
    return *AudioFormat::fromStreamDescription(asbd);
  };
  struct Case {
    double rate;
    bool made;
  };
  // 1000 and 384000 are the outermost rates accepted; 999 and 384001 are refused, as are the huge
  // values. Each rate is checked as both input and output.
  const Case cases[] = {{1e15, false}, {1e300, false}, {384001, false}, {999, false}, {384000, true}, {1000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(AudioConverter::create(described(c.rate), fmt(CF::pcmFormatInt16, 16000)) != nullptr, c.made);
    EXPECT_EQ(AudioConverter::create(fmt(CF::pcmFormatInt16, 16000), described(c.rate)) != nullptr, c.made);
  }
}

TEST(AudioConverter, CreationAndConversionFaultsCanBeInjected) {
  // The creation hook returns true to make creation fail, here only for a 44100 Hz source; passing
  // nullptr removes it.
  setAudioConverterCreationFaultHook([](const AudioFormat& from, const AudioFormat&) { return from.sampleRate() == 44100; });
  EXPECT_FALSE(AudioConverter::create(fmt(CF::pcmFormatFloat32, 44100), fmt(CF::pcmFormatInt16, 16000)));
  EXPECT_TRUE(AudioConverter::create(fmt(CF::pcmFormatFloat32, 48000), fmt(CF::pcmFormatInt16, 16000)));
  setAudioConverterCreationFaultHook(nullptr);
  EXPECT_TRUE(AudioConverter::create(fmt(CF::pcmFormatFloat32, 44100), fmt(CF::pcmFormatInt16, 16000)));

  auto converter = AudioConverter::create(fmt(CF::pcmFormatFloat32, 48000), fmt(CF::pcmFormatInt16, 16000));
  // While this hook is set, convert returns the fault's status and error; the null input block
  // shows the block is not needed on that path.
  setAudioConverterConversionFaultHook([](const AudioFormat&, const AudioFormat&) {
    return AudioConverterFault{OS::error, AudioConverterError{-1, "test", "boom"}};
  });
  auto out = PcmBuffer::create(converter->outputFormat(), 10);
  std::optional<AudioConverterError> error;
  EXPECT_EQ(converter->convert(*out, &error, nullptr), OS::error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription, "boom");
  // The hooks are global, so each one is cleared before the test ends.
  setAudioConverterConversionFaultHook(nullptr);
}

// The same signal fed in 2046-frame pieces and in one piece comes out the same, sample for
// sample: nothing is repeated or dropped at the piece boundaries.
TEST(AudioConverter, PiecewiseConversionEqualsOnePiece) {
  // 48000 gives an integer ratio of 3 to 16000, while 44100 gives a fractional one.
  for (double rate : {48000.0, 44100.0}) {
    // 40 full pieces and a final partial piece of 517 frames, 82357 frames in all.
    const std::uint32_t total = 2046 * 40 + 517;
    std::vector<float> samples(total);
    for (std::uint32_t i = 0; i < total; ++i) samples[i] = signalAt(i, rate);
    const auto to = fmt(CF::pcmFormatInt16, 16000);

    auto whole = AudioConverter::create(fmt(CF::pcmFormatFloat32, rate), to);
    auto wholeIn = floatMono(rate, samples.data(), total);
    std::vector<std::int16_t> reference;
    // Capacity total is more than the output needs, so one call converts the whole signal.
    convertOnce(*whole, *wholeIn, total, reference);

    auto pieces = AudioConverter::create(fmt(CF::pcmFormatFloat32, rate), to);
    std::vector<std::int16_t> piecewise;
    for (std::uint32_t at = 0; at < total; at += 2046) {
      const std::uint32_t n = std::min<std::uint32_t>(2046, total - at);
      auto in = floatMono(rate, samples.data() + at, n);
      // Room for one piece's share plus one frame: at 48000 that is 682 + 1 = 683; at 44100, 742.3
      // truncates to 742, plus 1 gives 743.
      const auto capacity = static_cast<std::uint32_t>(static_cast<double>(n) * 16000 / rate) + 1;
      convertOnce(*pieces, *in, capacity, piecewise);
    }
    // Both streams are flushed, so the frames held back as latency are compared as well.
    flushInto(*whole, reference);
    flushInto(*pieces, piecewise);
    ASSERT_EQ(piecewise.size(), reference.size()) << rate;
    // At 48000 this is 82357 / 3 ≈ 27452.3, so the count must land within one frame of it.
    EXPECT_NEAR(static_cast<double>(reference.size()), total * 16000.0 / rate, 1.0);
    for (std::size_t i = 0; i < reference.size(); ++i) ASSERT_EQ(piecewise[i], reference[i]) << "rate " << rate << " sample " << i;
  }
}

// Solves the 2×2 normal equations for the sine and cosine weights a and b; the residual left after
// the fit counts as noise. skip drops that many samples at each end to exclude filter transients,
// so out must hold more than 2 × skip samples.
double snrOfSine(const std::vector<std::int16_t>& out, double frequency, double rate, std::size_t skip) {
  // Least-squares fit of a sine and a cosine at the frequency; the rest is noise.
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (std::size_t i = skip; i < out.size() - skip; ++i) {
    const double w = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    const double s = std::sin(w), c = std::cos(w), y = out[i];
    ss += s * s; cc += c * c; sc += s * c; ys += y * s; yc += y * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double signal = 0, noise = 0;
  for (std::size_t i = skip; i < out.size() - skip; ++i) {
    const double w = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    const double fit = a * std::sin(w) + b * std::cos(w);
    signal += fit * fit;
    noise += (out[i] - fit) * (out[i] - fit);
  }
  // The ratio of fit energy to residual energy, in decibels.
  return 10 * std::log10(signal / noise);
}

TEST(AudioConverter, SineAt48kTo16kInt16HasHighSnr) {
  // A sine at -1 dBFS, about 0.891, which leaves headroom below clipping.
  const double amplitude = std::pow(10.0, -1.0 / 20.0);
  auto converter = AudioConverter::create(fmt(CF::pcmFormatFloat32, 48000), fmt(CF::pcmFormatInt16, 16000));
  std::vector<std::int16_t> out;
  std::vector<float> piece(2046);
  // 47 pieces of 2046 frames, just over two seconds at 48 kHz; the phase runs on across pieces
  // through at + i.
  for (std::uint64_t at = 0; at < 48000 * 2; at += 2046) {
    for (std::uint32_t i = 0; i < 2046; ++i) {
      piece[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(at + i) / 48000.0));
    }
    auto in = floatMono(48000, piece.data(), 2046);
    // 683 = 2046 / 3 + 1, enough room for each piece's output.
    convertOnce(*converter, *in, 683, out);
  }
  const double snr = snrOfSine(out, 1000.0, 16000.0, 400);
  // An ideal full-scale sine quantized to 16 bits reaches about 98 dB, so 85 dB leaves a margin
  // for resampling error.
  EXPECT_GE(snr, 85.0);
}

}  // namespace
}  // namespace kestrix::platform
