/*
 * Checks AudioFormat and PcmBuffer. For formats it covers validation of rate, channel count and
 * sample type, the description text, equality, conversion to and from AudioStreamBasicDescription,
 * and shortestDecimal. For buffers it covers channel access per layout, frame-length clamping, the
 * allocation fault hook, wrapping an existing buffer list, and deep copies. The fmt helper builds
 * formats that the tests expect to be valid.
 */
#include "platform/AudioFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/PcmBuffer.h"

namespace kestrix::platform {
namespace {

using CF = AudioCommonFormat;

// Unwraps make's optional and records a test failure when make rejects the arguments.
AudioFormat fmt(CF type, double rate, std::uint32_t channels, bool interleaved = false) {
  auto f = AudioFormat::make(type, rate, channels, interleaved);
  EXPECT_TRUE(f.has_value());
  return *f;
}

TEST(AudioFormat, CreationRejectsInvalidRatesAndChannelCounts) {
  // Zero, negative, NaN and infinite rates are all rejected, for both float and integer layouts.
  const double bad[] = {0.0, -1.0, -48000.0, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (double rate : bad) {
    EXPECT_FALSE(AudioFormat::make(CF::pcmFormatFloat32, rate, 1, false)) << rate;
    EXPECT_FALSE(AudioFormat::make(CF::pcmFormatInt16, rate, 2, true)) << rate;
  }
  EXPECT_FALSE(AudioFormat::make(CF::pcmFormatFloat32, 48000, 0, false));
  // otherFormat cannot be requested directly; it appears only from stream descriptions such as the
  // 24-bit case below.
  EXPECT_FALSE(AudioFormat::make(CF::otherFormat, 48000, 1, false));
  // A positive but tiny rate of 1e-3 Hz is rejected too.
  EXPECT_FALSE(AudioFormat::make(CF::pcmFormatFloat32, 1e-3, 1, false));
}

TEST(AudioFormat, DescriptionIsStable) {
  struct Case { CF type; double rate; std::uint32_t ch; bool inter; const char* text; };
  // The interleaved suffix appears only for multichannel interleaved formats. Mono prints the same
  // either way.
  const Case cases[] = {
      {CF::pcmFormatFloat32, 48000, 1, false, "1 ch, 48000 Hz, Float32"},
      {CF::pcmFormatInt16, 16000, 1, false, "1 ch, 16000 Hz, Int16"},
      {CF::pcmFormatInt16, 16000, 1, true, "1 ch, 16000 Hz, Int16"},
      {CF::pcmFormatInt16, 16000, 2, true, "2 ch, 16000 Hz, Int16, interleaved"},
      {CF::pcmFormatFloat32, 44100, 2, false, "2 ch, 44100 Hz, Float32"},
      {CF::pcmFormatFloat32, 22050.5, 1, false, "1 ch, 22050.5 Hz, Float32"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(c.type, c.rate, c.ch, c.inter).description(), c.text);
}

TEST(AudioFormat, EqualityComparesEveryField) {
  const auto base = fmt(CF::pcmFormatFloat32, 48000, 2, false);
  EXPECT_EQ(base, fmt(CF::pcmFormatFloat32, 48000, 2, false));
  EXPECT_NE(base, fmt(CF::pcmFormatInt16, 48000, 2, false));
  EXPECT_NE(base, fmt(CF::pcmFormatFloat32, 44100, 2, false));
  EXPECT_NE(base, fmt(CF::pcmFormatFloat32, 48000, 1, false));
  EXPECT_NE(base, fmt(CF::pcmFormatFloat32, 48000, 2, true));
  // One channel has one layout, whatever the interleaving flag says.
  EXPECT_EQ(fmt(CF::pcmFormatInt16, 16000, 1, true), fmt(CF::pcmFormatInt16, 16000, 1, false));
}

TEST(AudioFormat, StreamDescriptionRoundTrip) {
  // Pins the 40-byte struct layout that the aggregate initializer in the 24-bit case relies on.
  static_assert(sizeof(AudioStreamBasicDescription) == 40);
  const auto floatMono = fmt(CF::pcmFormatFloat32, 48000, 1, false).streamDescription();
  EXPECT_EQ(floatMono.mFormatID, kAudioFormatLinearPCM);
  // Non-interleaved float: each buffer holds one channel, so a frame is 4 bytes whatever the
  // channel count.
  EXPECT_EQ(floatMono.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved);
  EXPECT_EQ(floatMono.mBytesPerFrame, 4U);
  EXPECT_EQ(floatMono.mBitsPerChannel, 32U);

  const auto intStereo = fmt(CF::pcmFormatInt16, 16000, 2, true).streamDescription();
  // Interleaved Int16 stereo has no non-interleaved flag, and a frame is 2 channels × 2 bytes = 4
  // bytes.
  EXPECT_EQ(intStereo.mFormatFlags, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
  EXPECT_EQ(intStereo.mBytesPerFrame, 4U);
  EXPECT_EQ(intStereo.mBytesPerPacket, 4U);
  EXPECT_EQ(intStereo.mChannelsPerFrame, 2U);

  // Each format must survive the trip to a stream description and back, compared field by field
  // with operator==.
  for (const auto& f : {fmt(CF::pcmFormatFloat32, 48000, 1), fmt(CF::pcmFormatFloat32, 44100, 2, false),
                        fmt(CF::pcmFormatFloat32, 44100, 2, true), fmt(CF::pcmFormatInt16, 16000, 2, true)}) {
    auto back = AudioFormat::fromStreamDescription(f.streamDescription());
    ASSERT_TRUE(back) << f.description();
    EXPECT_EQ(*back, f);
  }
}

TEST(AudioFormat, StreamDescriptionRejectsWhatIsNotPcm) {
  auto asbd = fmt(CF::pcmFormatFloat32, 48000, 1).streamDescription();
  // Each field is broken on a fresh copy, so every check exercises a single fault.
  auto broken = asbd;
  broken.mFormatID = fourCC("aac ");
  EXPECT_FALSE(AudioFormat::fromStreamDescription(broken));
  broken = asbd;
  broken.mSampleRate = 0;
  EXPECT_FALSE(AudioFormat::fromStreamDescription(broken));
  broken = asbd;
  broken.mChannelsPerFrame = 0;
  EXPECT_FALSE(AudioFormat::fromStreamDescription(broken));
  broken = asbd;
  broken.mBytesPerFrame = 0;
  EXPECT_FALSE(AudioFormat::fromStreamDescription(broken));

  // 24-bit integer PCM is PCM without a common format.
  AudioStreamBasicDescription int24{48000, kAudioFormatLinearPCM,
                                    kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 6, 1, 6, 2, 24, 0};
  auto other = AudioFormat::fromStreamDescription(int24);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->commonFormat(), CF::otherFormat);
  auto buffer = PcmBuffer::create(*other, 10);
  ASSERT_TRUE(buffer);
  // The buffer is allocated, but neither typed accessor exposes samples of a format without a
  // common type.
  EXPECT_EQ(buffer->floatChannelData(), nullptr);
  EXPECT_EQ(buffer->int16ChannelData(), nullptr);
}

TEST(AudioFormat, ShortestDecimal) {
  // Whole numbers keep a trailing ".0", and NaN prints as "nan".
  EXPECT_EQ(shortestDecimal(0.0), "0.0");
  EXPECT_EQ(shortestDecimal(44100.0), "44100.0");
  EXPECT_EQ(shortestDecimal(22050.5), "22050.5");
  EXPECT_EQ(shortestDecimal(-1.0), "-1.0");
  EXPECT_EQ(shortestDecimal(0.1), "0.1");
  EXPECT_EQ(shortestDecimal(std::numeric_limits<double>::quiet_NaN()), "nan");
}

// ---- PCM buffers ----

TEST(PcmBuffer, ChannelDataMatchesTheCommonFormat) {
  // Non-interleaved stereo: two separate channel pointers, a stride of 1 and one list entry per
  // channel.
  auto f = PcmBuffer::create(fmt(CF::pcmFormatFloat32, 48000, 2, false), 2046);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frameCapacity(), 2046U);
  EXPECT_EQ(f->frameLength(), 0U);
  ASSERT_NE(f->floatChannelData(), nullptr);
  EXPECT_EQ(f->int16ChannelData(), nullptr);
  EXPECT_NE(f->floatChannelData()[0], f->floatChannelData()[1]);
  EXPECT_EQ(f->stride(), 1U);
  EXPECT_EQ(f->audioBufferList()->mNumberBuffers, 2U);

  // Interleaved stereo: one list entry holding both channels, with a stride of 2 samples between
  // frames of the same channel.
  auto i = PcmBuffer::create(fmt(CF::pcmFormatInt16, 16000, 2, true), 100);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->floatChannelData(), nullptr);
  ASSERT_NE(i->int16ChannelData(), nullptr);
  EXPECT_EQ(i->stride(), 2U);
  EXPECT_EQ(i->audioBufferList()->mNumberBuffers, 1U);
}

TEST(PcmBuffer, FrameLengthIsHeldToCapacityAndSizesTheBufferList) {
  auto b = PcmBuffer::create(fmt(CF::pcmFormatFloat32, 48000, 1), 480);
  ASSERT_TRUE(b);
  b->setFrameLength(100);
  EXPECT_EQ(b->frameLength(), 100U);
  // 100 Float32 frames give 400 bytes, so the list's byte size follows the frame length.
  EXPECT_EQ(b->audioBufferList()->mBuffers[0].mDataByteSize, 400U);
  // A length beyond capacity is clamped to the capacity of 480.
  b->setFrameLength(10000);
  EXPECT_EQ(b->frameLength(), 480U);
  auto empty = PcmBuffer::create(fmt(CF::pcmFormatInt16, 16000, 1), 0);
  ASSERT_TRUE(empty);
  // Even a zero-capacity buffer gives a non-null channel pointer.
  EXPECT_NE(empty->int16ChannelData()[0], nullptr);
}

TEST(PcmBuffer, AllocationCanBeMadeToFail) {
  int calls = 0;
  // The hook is consulted on every create while it is set, and returning true makes that
  // allocation fail. Only Int16 at capacity 682 fails here. After the hook is cleared it is no
  // longer called, so calls ends at 3.
  setPcmBufferAllocationFaultHook([&](const AudioFormat& f, std::uint32_t capacity) {
    ++calls;
    return f.commonFormat() == CF::pcmFormatInt16 && capacity == 682;
  });
  EXPECT_FALSE(PcmBuffer::create(fmt(CF::pcmFormatInt16, 16000, 1), 682));
  EXPECT_TRUE(PcmBuffer::create(fmt(CF::pcmFormatInt16, 16000, 1), 683));
  EXPECT_TRUE(PcmBuffer::create(fmt(CF::pcmFormatFloat32, 16000, 1), 682));
  setPcmBufferAllocationFaultHook(nullptr);
  EXPECT_TRUE(PcmBuffer::create(fmt(CF::pcmFormatInt16, 16000, 1), 682));
  EXPECT_EQ(calls, 3);
}

TEST(PcmBuffer, WrapsABufferListWithoutCopying) {
  float left[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  float right[8] = {};
  // The storage is sized for a two-buffer list and aligned for AudioBufferList.
  alignas(AudioBufferList) unsigned char storage[audioBufferListSize(2)] = {};
  auto* list = reinterpret_cast<AudioBufferList*>(storage);
  list->mNumberBuffers = 2;
  list->mBuffers[0] = {1, sizeof left, left};
  // The right channel declares 28 bytes, or 7 frames, while left has 8. Capacity and length take
  // the smaller count, 7.
  list->mBuffers[1] = {1, sizeof right - 4, right};
  auto b = PcmBuffer::wrapNoCopy(fmt(CF::pcmFormatFloat32, 48000, 2), list);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->frameCapacity(), 7U);
  EXPECT_EQ(b->frameLength(), 7U);
  EXPECT_EQ(b->floatChannelData()[0], left);
  // A write through the buffer lands in the caller's array, which shows the wrapper does not copy.
  b->floatChannelData()[1][0] = 9;
  EXPECT_EQ(right[0], 9);
  // A list whose buffer count differs from the format's channel count is rejected.
  list->mNumberBuffers = 1;
  EXPECT_FALSE(PcmBuffer::wrapNoCopy(fmt(CF::pcmFormatFloat32, 48000, 2), list));
}

TEST(PcmBuffer, CopyIsDeep) {
  auto b = PcmBuffer::create(fmt(CF::pcmFormatInt16, 16000, 2, false), 4);
  b->int16ChannelData()[1][3] = 7;
  b->setFrameLength(4);
  // Changing the copy's sample afterwards leaves the original at 7, which shows the copy owns its
  // own storage.
  auto c = b->copy();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->frameLength(), 4U);
  EXPECT_EQ(c->int16ChannelData()[1][3], 7);
  c->int16ChannelData()[1][3] = 8;
  EXPECT_EQ(b->int16ChannelData()[1][3], 7);
}

}  // namespace
}  // namespace kestrix::platform
