/*
 * Tests the simulated audio sources: generated signals built from JSON descriptions, audio files
 * read through libsndfile, and the sound board. Signals are checked sample by sample at absolute
 * frame positions. Files are checked for looping, linear interpolation and resampling to the
 * rendering rate. The sound board is checked for per-device and per-process sounds, scenario
 * fallbacks, timeline actions, and mixing. The board is a shared singleton, so each board test
 * resets it before and after use.
 */
#include "platform/sim/SimAudioSources.h"

#include "platform/Clock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

namespace kestrix::sim {
namespace {

// Renders frames samples of one channel, starting at absolute frame at, through the source's
// channel-pointer-array interface.
std::vector<float> render(AudioSource& source, std::uint64_t at, std::uint32_t frames, double rate) {
  std::vector<float> out(frames);
  float* channel = out.data();
  source.render(at, frames, rate, &channel, 1);
  return out;
}

// Root mean square of the samples; it is exactly 0 only when every sample is 0.
double rms(const std::vector<float>& s) {
  double sum = 0;
  for (float x : s) sum += static_cast<double>(x) * static_cast<double>(x);
  return std::sqrt(sum / static_cast<double>(s.size()));
}

// A failed parse is recorded as a test failure but still returns the null source, so callers that
// dereference it crash rather than continue.
std::shared_ptr<AudioSource> make(const std::string& json, double rate = 48000) {
  std::string error;
  auto source = makeAudioSource(json, rate, &error);
  EXPECT_TRUE(source) << json << ": " << error;
  return source;
}

TEST(AudioSources, GeneratedSignals) {
  auto sine = make(R"({"kind":"sine","frequency":1000,"amplitude":0.25})");
  auto s = render(*sine, 12, 48, 48000);
  for (std::uint32_t i = 0; i < 48; ++i) {
    // Samples follow the absolute frame number, not the buffer index. At frame 12, 1000·12/48000
    // is a quarter period, so s[0] = 0.25·sin(π/2) = 0.25.
    EXPECT_NEAR(s[i], 0.25 * std::sin(2 * std::numbers::pi * 1000.0 * (12 + i) / 48000.0), 1e-6);
  }
  // Any stretch renders the same samples, whatever the starting point.
  auto whole = render(*sine, 0, 4800, 48000);
  auto part = render(*sine, 1000, 100, 48000);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(part[static_cast<std::size_t>(i)], whole[static_cast<std::size_t>(1000 + i)]);

  EXPECT_EQ(rms(render(*make(R"({"kind":"silence"})"), 0, 1000, 48000)), 0.0);

  auto noise = render(*make(R"({"kind":"noise","amplitude":0.1,"seed":3})"), 0, 48000, 48000);
  // Uniform noise in [-a, a] has RMS a/√3, about 0.0577 for a = 0.1.
  EXPECT_NEAR(rms(noise), 0.1 / std::sqrt(3.0), 0.005);
  for (float x : noise) ASSERT_LE(std::fabs(x), 0.1F);
  // The same seed must reproduce the same 48000 samples exactly.
  EXPECT_EQ(noise, render(*make(R"({"kind":"noise","amplitude":0.1,"seed":3})"), 0, 48000, 48000));

  auto clicks = render(*make(R"({"kind":"clicks","interval":0.5,"amplitude":0.9,"length":0.001})"), 0, 48000, 48000);
  int loud = 0;
  for (float x : clicks) loud += x > 0.5F ? 1 : 0;
  // One click every 0.5 s over one second gives two clicks, each 1 ms long, or 48 frames at 48
  // kHz: 96 samples above 0.5.
  EXPECT_EQ(loud, 2 * 48);

  auto chirp = render(*make(R"({"kind":"chirp","from":100,"to":1000,"duration":1,"amplitude":0.5})"), 0, 48000, 48000);
  int early = 0, late = 0;
  // Sign changes are counted over the first 0.1 s and the last 0.1 s of the one-second sweep;
  // crossings scale with frequency.
  for (std::size_t i = 1; i < 4800; ++i) early += (chirp[i - 1] < 0) != (chirp[i] < 0);
  for (std::size_t i = 43201; i < 48000; ++i) late += (chirp[i - 1] < 0) != (chirp[i] < 0);
  EXPECT_GT(late, 5 * early);  // the frequency rises

  // 6.0206 dB is 20·log10(2), so gainDb here doubles the amplitude of the same sine.
  auto louder = render(*make(R"({"kind":"sine","frequency":1000,"amplitude":0.25,"gainDb":6.0206})"), 12, 48, 48000);
  for (std::uint32_t i = 0; i < 48; ++i) EXPECT_NEAR(louder[i], 2 * s[i], 1e-5);
  auto halved = render(*make(R"({"kind":"sine","frequency":1000,"amplitude":0.25,"gain":0.5})"), 12, 48, 48000);
  for (std::uint32_t i = 0; i < 48; ++i) EXPECT_NEAR(halved[i], 0.5F * s[i], 1e-6);
}

TEST(AudioSources, SpeechHasWordsAndPausesAndMusicPlaysOn) {
  auto speech = speechLikeSource();
  const double word = rms(render(*speech, 0, 48000, 48000));            // 0 … 1 s: speaking
  // 2500·48 = 120000 frames, 2.5 s into the speech source.
  const double pause = rms(render(*speech, 2500 * 48, 24000, 48000));   // 2.5 … 3.0 s: pause
  EXPECT_GT(word, 0.02);
  EXPECT_LT(pause, 0.001);
  EXPECT_GT(pause, 0.0);  // a faint room, not digital silence
  auto music = musicLikeSource();
  for (int second = 0; second < 8; ++second) {
    EXPECT_GT(rms(render(*music, static_cast<std::uint64_t>(second) * 48000, 48000, 48000)), 0.05) << second;
  }
}

TEST(AudioSources, InvalidDescriptions) {
  // Each entry must fail: an unknown kind, a non-object, a non-numeric frequency, a file without a
  // path, an unreadable file, malformed JSON, a zero-length chirp, a negative seed.
  const char* bad[] = {R"({"kind":"laser"})", R"([1,2])", R"({"kind":"sine","frequency":"high"})",
                       R"({"kind":"file"})", R"({"kind":"file","path":"/nonexistent/x.wav"})", "{not json",
                       R"({"kind":"chirp","duration":0})", R"({"kind":"noise","seed":-1})"};
  for (const char* json : bad) {
    std::string error;
    EXPECT_FALSE(makeAudioSource(json, 48000, &error)) << json;
    EXPECT_FALSE(error.empty()) << json;
  }
}

class AudioFileSources : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the array in place and returns that array.
    char dirTemplate[] = "/tmp/kestrix-sources-XXXXXX";
    dir = mkdtemp(dirTemplate);
  }
  void TearDown() override {
    for (auto& f : files) std::remove(f.c_str());
    rmdir(dir.c_str());
  }
  std::string write(const std::string& name, int format, int rate, int channels, const std::vector<float>& interleaved) {
    const std::string path = dir + "/" + name;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    // The frame count is the interleaved sample count divided by the channel count, e.g. 960 / 2 =
    // 480 stereo frames.
    sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels)));
    sf_close(f);
    files.push_back(path);
    return path;
  }
  std::string dir;
  std::vector<std::string> files;
};

TEST_F(AudioFileSources, WavAtTheDeviceRateLoops) {
  std::vector<float> stereo;
  for (int i = 0; i < 480; ++i) {
    // The left channel is a ramp i/1000, so each left sample shows its own frame index; the right
    // channel stays at -0.5.
    stereo.push_back(static_cast<float>(i) / 1000.0F);
    stereo.push_back(-0.5F);
  }
  const auto path = write("a.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, stereo);
  auto source = make(R"({"kind":"file","path":")" + path + R"("})");
  std::vector<float> left(960), right(960);
  float* channels[2] = {left.data(), right.data()};
  source->render(0, 960, 48000, channels, 2);
  EXPECT_EQ(left[479], 0.479F);
  EXPECT_EQ(left[480 + 7], 0.007F);  // looped
  EXPECT_EQ(right[100], -0.5F);

  auto once = make(R"({"kind":"file","path":")" + path + R"(","loop":false})");
  auto mono = render(*once, 470, 20, 48000);
  // mono[5] is file frame 475, giving 0.475. mono[15] is frame 485, past the 480-frame file;
  // without looping it reads 0.
  EXPECT_EQ(mono[5], 0.475F);
  EXPECT_EQ(mono[15], 0.0F);
}

// A skewed device reads between the file's samples: a straight line between neighbours,
// across the loop's end when it loops and into silence when it does not.
TEST_F(AudioFileSources, PositionsBetweenSamplesInterpolateAcrossTheEnd) {
  std::vector<float> ramp(100);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 100.0F;
  const auto path = write("c.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, ramp);
  for (const bool loop : {true, false}) {
    auto source = make(R"({"kind":"file","path":")" + path + R"(","loop":)" + (loop ? "true" : "false") + "}");
    // Step 1.01 over 40 frames advances 39.39 positions. Looping, 190.25 wraps to 90.25 and passes
    // the end at 100; once, 90.25 runs past 100 into silence.
    const SourceSpan span{loop ? 190.25 : 90.25, 1.01, 40, 48000.0};  // both reach the end
    std::vector<float> out(span.frames);
    float* channel = out.data();
    source->render(span, &channel, 1);
    for (std::uint32_t i = 0; i < span.frames; ++i) {
      const double position = span.start + i * span.step;
      const auto at = static_cast<std::size_t>(position);
      // Past the end the expected sample is 0 when not looping; looping, positions wrap modulo the
      // 100-sample file.
      auto sample = [&](std::size_t k) { return !loop && k >= ramp.size() ? 0.0F : ramp[k % ramp.size()]; };
      // Linear interpolation between neighbours, e.g. position 90.25 gives 0.90 + 0.25·(0.91 −
      // 0.90) = 0.9025.
      const float expected = sample(at) + static_cast<float>(position - static_cast<double>(at)) * (sample(at + 1) - sample(at));
      EXPECT_FLOAT_EQ(out[i], expected) << (loop ? "looped" : "once") << ", frame " << i;
    }
  }
}

TEST_F(AudioFileSources, FlacAtAnotherRateIsResampled) {
  std::vector<float> tone(44100);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 44100.0));
  }
  const auto path = write("b.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, tone);
  auto source = make(R"({"kind":"file","path":")" + path + R"(","loop":false})", 48000);
  auto out = render(*source, 0, 48000, 48000);
  // One second of a 1 kHz tone, now at 48 kHz: about 2000 zero crossings and the same level.
  int crossings = 0;
  for (std::size_t i = 1; i < out.size(); ++i) crossings += (out[i - 1] < 0) != (out[i] < 0);
  // A sine crosses zero twice per period, so a 1 kHz tone gives about 2000 crossings per second at
  // any sample rate.
  EXPECT_NEAR(crossings, 2000, 4);
  // This takes 0.1 s to 0.9 s, leaving out both ends of the rendered second.
  std::vector<float> middle(out.begin() + 4800, out.begin() + 43200);
  // A sine of amplitude 0.5 has RMS 0.5/√2, about 0.354.
  EXPECT_NEAR(rms(middle), 0.5 / std::sqrt(2.0), 0.01);
}

// A file that the timeline gives a process or a device is resampled to the rate of whoever
// renders it: a 1 kHz tone keeps its pitch at 44.1 kHz and at 48 kHz.
TEST_F(AudioFileSources, TimelineFileSoundsFollowTheRenderingRate) {
  std::vector<float> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    // The tone is written at 16 kHz, a rate matching neither rendering rate below.
    tone[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 16000.0));
  }
  const auto path = write("c.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, tone);
  const std::string file = R"({"kind":"file","path":")" + path + R"("})";
  auto& board = SoundBoard::instance();
  board.reset();
  (*soundTimelineAction(nlohmann::json::parse(R"({"event":"startSound","pid":9,"sound":)" + file + "}"), "startSound",
                        "t"))();
  (*soundTimelineAction(nlohmann::json::parse(R"({"event":"setSignal","device":"mic","signal":)" + file + "}"),
                        "setSignal", "t"))();
  for (double rate : {44100.0, 48000.0}) {
    // The first source is the sound the timeline started for process 9; the second is the signal
    // it set on device "mic".
    for (const auto& source : {board.processSound(9, "", false).source, board.deviceSource("mic", "").source}) {
      ASSERT_TRUE(source);
      // Rendering rate frames is one second at that rate.
      const auto out = render(*source, 0, static_cast<std::uint32_t>(rate), rate);  // one second
      int crossings = 0;
      for (std::size_t i = 1; i < out.size(); ++i) crossings += (out[i - 1] < 0) != (out[i] < 0);
      EXPECT_NEAR(crossings, 2000, 4) << rate;
    }
  }
  board.reset();
}

TEST(AudioSoundBoard, OverridesAndProcessSounds) {
  auto& board = SoundBoard::instance();
  board.reset();
  auto scenario = board.deviceSource("mic", R"({"kind":"sine","frequency":500})").source;
  // A repeated identical description returns the same cached source object.
  EXPECT_EQ(board.deviceSource("mic", R"({"kind":"sine","frequency":500})").source, scenario);  // cached
  board.stopDeviceSource("mic");
  // After stopDeviceSource, the device renders silence even with an empty description.
  EXPECT_EQ(rms(render(*board.deviceSource("mic", "").source, 0, 100, 48000)), 0.0);
  auto noise = make(R"({"kind":"noise"})");
  board.setDeviceSource("mic", noise);
  EXPECT_EQ(board.deviceSource("mic", "").source, noise);
  // Clearing the override with nullptr brings back the cached scenario source.
  board.setDeviceSource("mic", nullptr);
  EXPECT_EQ(board.deviceSource("mic", R"({"kind":"sine","frequency":500})").source, scenario);

  // Processes: their scenario sound while they play output, what the timeline gives them
  // after that; the tap hears the sum.
  EXPECT_EQ(board.processSound(100, "", false).source, nullptr);
  auto scenarioSound = board.processSound(100, R"({"kind":"sine","frequency":1000,"amplitude":0.25})", true);
  ASSERT_TRUE(scenarioSound.source);
  // Scenario sounds are timed from the board's origin, not from when they were asked for.
  EXPECT_EQ(scenarioSound.startTime, board.origin());
  // A sound the timeline starts plays from the moment it starts.
  const double before = platform::monotonicNow();
  board.setProcessSound(200, make(R"({"kind":"sine","frequency":1000,"amplitude":0.5})"));
  const auto started = board.processSound(200, "", false);
  ASSERT_TRUE(started.source);
  EXPECT_GE(started.startTime, before);
  EXPECT_LE(started.startTime, platform::monotonicNow());
  std::vector<float> mix(48, 0.0F);
  float* channel = mix.data();
  DeviceCycle cycle;
  cycle.frames = 48;
  cycle.sampleRate = cycle.actualRate = 48000.0;
  // The cycle begins 12 frames at 48 kHz after the timeline sound started.
  cycle.startTime = started.startTime + 12.0 / 48000.0;
  // The scenario's sound has played since the world began; the other one for 12 frames.
  const double scenarioAt = (cycle.startTime - board.origin()) * 48000.0;
  // The heard span starts at (cycle.startTime − start)·48000 = 12 frames into the sound.
  EXPECT_NEAR(heardSpan(cycle, started.startTime).start, 12.0, 0.0);
  // The default PlayingSound has no source, and the expected sum below leaves it out.
  mixSounds({scenarioSound, started, PlayingSound{}}, cycle, &channel, 1);
  for (std::uint32_t i = 0; i < 48; ++i) {
    const double scenarioPart = 0.25 * std::sin(2 * std::numbers::pi * 1000.0 * (scenarioAt + i) / 48000.0);
    EXPECT_NEAR(mix[i], scenarioPart + 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * (12 + i) / 48000.0), 1e-5);
  }
  board.stopProcessSound(100);
  // Once stopped, a process stays silent even when a scenario sound is described and it is
  // playing.
  EXPECT_EQ(board.processSound(100, R"({"kind":"sine"})", true).source, nullptr);
  board.reset();
}

TEST(AudioSoundBoard, TimelineEntries) {
  auto& board = SoundBoard::instance();
  board.reset();
  // A non-sound event yields no action, and this does not throw.
  EXPECT_FALSE(soundTimelineAction(nlohmann::json::parse(R"({"at":1,"event":"addDevice"})"), "addDevice", "timeline[0]"));

  auto set = soundTimelineAction(
      nlohmann::json::parse(R"({"at":1,"event":"setSignal","device":"mic","signal":{"kind":"sine","frequency":100}})"),
      "setSignal", "timeline[0]");
  ASSERT_TRUE(set);
  (*set)();
  // The timeline signal overrides the silence description; with no amplitude given, the expected
  // value uses 0.5.
  auto heard = render(*board.deviceSource("mic", R"({"kind":"silence"})").source, 120, 1, 48000);
  EXPECT_NEAR(heard[0], 0.5 * std::sin(2 * std::numbers::pi * 100.0 * 120 / 48000.0), 1e-6);

  auto stop = soundTimelineAction(nlohmann::json::parse(R"({"event":"stopSignal","device":"mic"})"), "stopSignal", "t");
  ASSERT_TRUE(stop);
  (*stop)();
  // After stopSignal, the device is silent even though a sine description is passed.
  EXPECT_EQ(rms(render(*board.deviceSource("mic", R"({"kind":"sine"})").source, 0, 100, 48000)), 0.0);

  auto start = soundTimelineAction(nlohmann::json::parse(R"({"event":"startSound","pid":7,"sound":{"kind":"music"}})"),
                                   "startSound", "t");
  ASSERT_TRUE(start);
  (*start)();
  EXPECT_TRUE(board.processSound(7, "", false).source);
  auto quiet = soundTimelineAction(nlohmann::json::parse(R"({"event":"stopSound","pid":7})"), "stopSound", "t");
  (*quiet)();
  // After stopSound, no scenario fallback applies even with playing set to true.
  EXPECT_FALSE(board.processSound(7, "", true).source);

  const char* bad[][2] = {{R"({"event":"setSignal","signal":{"kind":"sine"}})", "setSignal"},
                          {R"({"event":"setSignal","device":"mic","signal":{"kind":"laser"}})", "setSignal"},
                          {R"({"event":"startSound","pid":"x","sound":{"kind":"music"}})", "startSound"},
                          {R"({"event":"startSound","pid":1})", "startSound"}};
  for (auto& entry : bad) {
    try {
      soundTimelineAction(nlohmann::json::parse(entry[0]), entry[1], "timeline[3]");
      ADD_FAILURE() << entry[0];
    } catch (const std::invalid_argument& e) {
      // Errors must begin with the given location plus a dot, e.g. "timeline[3].".
      EXPECT_EQ(std::string(e.what()).rfind("timeline[3].", 0), 0U) << e.what();
    }
  }
  board.reset();
}

}  // namespace
}  // namespace kestrix::sim
