#include "platform/sim/SimSignalSources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kestrix::sim {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Recursive oscillators are set afresh from the exact phase this often, so rounding never
// builds up over a long render.
constexpr std::uint32_t kResyncFrames = 4096;

double frac(double x) { return x - std::floor(x); }

// e^(2πi·phase), turned by a fixed phase step per frame: one complex product per frame
// instead of a sine.
struct Rotor {
  double re = 1, im = 0, stepRe = 1, stepIm = 0;
  Rotor() = default;
  Rotor(double phaseCycles, double stepCycles) {
    const double a = kTwoPi * frac(phaseCycles);
    re = std::cos(a);
    im = std::sin(a);
    const double b = kTwoPi * frac(stepCycles);
    stepRe = std::cos(b);
    stepIm = std::sin(b);
  }
  void advance() {
    const double r = re * stepRe - im * stepIm;
    im = re * stepIm + im * stepRe;
    re = r;
  }
  // Turns by a small angle (a few hundredths of a radian at most), by its Taylor series.
  void turn(double radians) {
    const double a2 = radians * radians;
    const double c = 1.0 - a2 * (0.5 - a2 * (1.0 / 24.0));
    const double s = radians * (1.0 - a2 * (1.0 / 6.0 - a2 * (1.0 / 120.0)));
    const double r = re * c - im * s;
    im = re * s + im * c;
    re = r;
  }
};

// Sources whose every channel carries the same signal, computed per frame.
class MonoSource : public AudioSource {
 protected:
  void renderSpan(const SourceSpan& span, float* const* out, std::uint32_t channels) override {
    if (channels == 0) return;
    renderMono(span, out[0]);
    for (std::uint32_t c = 1; c < channels; ++c) std::memcpy(out[c], out[0], sizeof(float) * span.frames);
  }
  virtual void renderMono(const SourceSpan& span, float* out) const = 0;
  static double at(const SourceSpan& span, std::uint32_t i) { return span.start + static_cast<double>(i) * span.step; }
};

class Sine final : public MonoSource {
 public:
  Sine(double frequency, double amplitude) : frequency_(frequency), amplitude_(amplitude) {}

 protected:
  void renderMono(const SourceSpan& span, float* out) const override {
    for (std::uint32_t i = 0; i < span.frames; ++i) {
      out[i] = static_cast<float>(amplitude_ * std::sin(kTwoPi * frac(at(span, i) * frequency_ / span.rate)));
    }
  }

 private:
  double frequency_, amplitude_;
};

class Noise final : public MonoSource {
 public:
  Noise(double amplitude, std::uint64_t seed) : amplitude_(amplitude), seed_(seed) {}

 protected:
  void renderMono(const SourceSpan& span, float* out) const override {
    for (std::uint32_t i = 0; i < span.frames; ++i) {
      out[i] = static_cast<float>(amplitude_) * noiseAt(static_cast<std::uint64_t>(std::llround(at(span, i))), seed_);
    }
  }

 private:
  double amplitude_;
  std::uint64_t seed_;
};

class Chirp final : public MonoSource {
 public:
  Chirp(double from, double to, double duration, double amplitude)
      : from_(from), to_(to), duration_(duration), amplitude_(amplitude) {}

 protected:
  void renderMono(const SourceSpan& span, float* out) const override {
    for (std::uint32_t i = 0; i < span.frames; ++i) {
      const double t = std::fmod(at(span, i) / span.rate, duration_);
      const double phase = from_ * t + (to_ - from_) * t * t / (2.0 * duration_);
      out[i] = static_cast<float>(amplitude_ * std::sin(kTwoPi * frac(phase)));
    }
  }

 private:
  double from_, to_, duration_, amplitude_;
};

// Counted in frames, so a click begins on the same frame of every interval that is a whole
// number of frames long.
class Clicks final : public MonoSource {
 public:
  Clicks(double interval, double amplitude, double length) : interval_(interval), amplitude_(amplitude), length_(length) {}

 protected:
  void renderMono(const SourceSpan& span, float* out) const override {
    const double period = interval_ * span.rate;
    const double length = length_ * span.rate;
    for (std::uint32_t i = 0; i < span.frames; ++i) {
      out[i] = std::fmod(at(span, i), period) < length ? static_cast<float>(amplitude_) : 0.0F;
    }
  }

 private:
  double interval_, amplitude_, length_;
};

// Voiced syllables (a gliding fundamental with formant-weighted harmonics) grouped in words,
// with pauses between them that carry only a faint room noise. The fundamental's phase is
// 140 t − 30/(2π·0.7)·cos(2π·0.7 t); the syllable envelope is sin²(π·4.5 t). Rendered with
// recursive oscillators and the harmonics by the Chebyshev recurrence, one complex turn per
// frame instead of ten sines.
class SpeechLike final : public MonoSource {
 protected:
  void renderMono(const SourceSpan& span, float* out) const override {
    for (std::uint32_t done = 0; done < span.frames; done += kResyncFrames) {
      const std::uint32_t n = std::min(kResyncFrames, span.frames - done);
      renderPart(at(span, done), span.step, span.rate, n, out + done);
    }
  }

 private:
  static constexpr double kGlide = 30.0 / (kTwoPi * 0.7);
  static constexpr double kWeights[] = {1.0, 0.8, 0.6, 0.9, 0.7, 0.4, 0.5, 0.3};
  static constexpr std::uint64_t kRoomFrames = 8192;  // the room noise repeats after this many frames

  static const float* room() {
    static const auto* table = [] {
      auto* values = new float[kRoomFrames];
      for (std::uint64_t k = 0; k < kRoomFrames; ++k) values[k] = 0.0004F * noiseAt(k, 7);
      return values;
    }();
    return table;
  }

  static void renderPart(double start, double step, double rate, std::uint32_t frames, float* out) {
    const double dt = step / rate;
    const double t0 = start / rate;
    Rotor envelope(4.5 * t0, 4.5 * dt);
    Rotor glide(0.7 * t0, 0.7 * dt);
    Rotor carrier(140.0 * t0 - kGlide * glide.re, 0);
    double inWord = std::fmod(t0, 3.2);  // seconds into the current word and its pause
    const float* noise = SpeechLike::room();
    for (std::uint32_t i = 0; i < frames; ++i) {
      const double position = start + static_cast<double>(i) * step;
      const float room = noise[static_cast<std::uint64_t>(position + 0.5) % kRoomFrames];
      if (inWord >= 2.4) {
        out[i] = room;
      } else {
        // sin(kθ) for k = 1 … 8 from z = e^(iθ) by products of its powers.
        const double c = carrier.re;
        const double s1 = carrier.im;
        const double c2 = c * c - s1 * s1;
        const double s2 = 2.0 * c * s1;
        const double c3 = c2 * c - s2 * s1;
        const double s3 = s2 * c + c2 * s1;
        const double c4 = c2 * c2 - s2 * s2;
        const double s4 = 2.0 * c2 * s2;
        const double s5 = s4 * c + c4 * s1;
        const double s6 = s4 * c2 + c4 * s2;
        const double s7 = s4 * c3 + c4 * s3;
        const double s8 = 2.0 * c4 * s4;
        const double sum = kWeights[0] * s1 + kWeights[1] * s2 + kWeights[2] * s3 + kWeights[3] * s4 +
                           kWeights[4] * s5 + kWeights[5] * s6 + kWeights[6] * s7 + kWeights[7] * s8;
        const double level = 0.5 - 0.5 * envelope.re;
        out[i] = static_cast<float>(0.06 * level * sum) + room;
      }
      const double before = glide.re;
      glide.advance();
      carrier.turn(kTwoPi * (140.0 * dt - kGlide * (glide.re - before)));
      envelope.advance();
      inWord += dt;
      if (inWord >= 3.2) inWord -= 3.2;
    }
  }
};

// Four chords in turn (two seconds each), each note with two overtones, under a beat that
// decays from every half second. The notes are recursive oscillators set afresh at each beat.
class MusicLike final : public MonoSource {
 protected:
  void renderMono(const SourceSpan& span, float* out) const override {
    static constexpr double chords[4][3] = {
        {261.63, 329.63, 392.00}, {220.00, 261.63, 329.63}, {174.61, 220.00, 261.63}, {196.00, 246.94, 293.66}};
    const double dt = span.step / span.rate;
    const double decay = std::exp(-12.0 * dt);
    Rotor notes[3];
    double beat = 0;
    double currentBeat = -1;
    std::uint32_t sinceSync = 0;
    for (std::uint32_t i = 0; i < span.frames; ++i) {
      const double t = at(span, i) / span.rate;
      const double beatIndex = std::floor(2.0 * t);
      if (beatIndex != currentBeat || sinceSync == kResyncFrames) {
        currentBeat = beatIndex;
        sinceSync = 0;
        const auto& chord = chords[static_cast<std::size_t>(std::fmod(std::floor(beatIndex / 4.0), 4.0))];
        for (int k = 0; k < 3; ++k) notes[k] = Rotor(chord[k] * t, chord[k] * dt);
        beat = std::exp(-(2.0 * t - beatIndex) * 6.0);
      }
      ++sinceSync;
      double sum = 0;
      for (auto& note : notes) {
        const double s = note.im;
        const double twoCos = 2.0 * note.re;
        const double s2 = twoCos * s;
        const double s3 = twoCos * s2 - s;
        sum += s + 0.4 * s2 + 0.2 * s3;
        note.advance();
      }
      out[i] = static_cast<float>(0.1 * (0.55 + 0.45 * beat) * sum);
      beat *= decay;
    }
  }
};

}  // namespace

float noiseAt(std::uint64_t position, std::uint64_t seed) {
  std::uint64_t x = position * 0x9E3779B97F4A7C15ULL + seed * 0xD1B54A32D192ED03ULL + 0x632BE59BD9B4E019ULL;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return static_cast<float>(static_cast<double>(x >> 11) / 4503599627370496.0 - 1.0);
}

std::shared_ptr<AudioSource> sineSource(double frequency, double amplitude) {
  return std::make_shared<Sine>(frequency, amplitude);
}
std::shared_ptr<AudioSource> noiseSource(double amplitude, std::uint64_t seed) {
  return std::make_shared<Noise>(amplitude, seed);
}
std::shared_ptr<AudioSource> chirpSource(double from, double to, double duration, double amplitude) {
  return std::make_shared<Chirp>(from, to, duration, amplitude);
}
std::shared_ptr<AudioSource> clicksSource(double interval, double amplitude, double length) {
  return std::make_shared<Clicks>(interval, amplitude, length);
}
std::shared_ptr<AudioSource> speechLikeSource() { return std::make_shared<SpeechLike>(); }
std::shared_ptr<AudioSource> musicLikeSource() { return std::make_shared<MusicLike>(); }

}  // namespace kestrix::sim
