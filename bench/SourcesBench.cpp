// Cost of the simulated machine's built-in sources per rendered cycle (4800 frames at 48 kHz),
// next to a per-sample reference that evaluates the same speech-like and music-like formulas
// with one sine per partial and frame (how they were rendered before).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/sim/SimAudioSources.h"
#include "platform/sim/SimSignalSources.h"

namespace {

using kestrix::sim::AudioSource;
using kestrix::sim::SourceSpan;

// 4800 frames is 0.1 s at 48 kHz.
constexpr std::uint32_t kFrames = 4800;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Fractional part in [0, 1), also for negatives: frac(-0.25) = 0.75.
double frac(double x) { return x - std::floor(x); }

float speechReference(std::uint64_t n, double rate) {
  const double t = static_cast<double>(n) / rate;
  const float room = 0.0004F * kestrix::sim::noiseAt(n, 7);
  // The last 0.8 s of each 3.2 s cycle holds only the room noise, e.g. t = 2.5 gives fmod 2.5 ≥
  // 2.4.
  if (std::fmod(t, 3.2) >= 2.4) return room;
  const double envelope = std::pow(std::sin(std::numbers::pi * frac(t * 4.5)), 2.0);
  // The derivative of this phase is 140 + 30·sin(2π·0.7·t), so the pitch swings ±30 Hz around 140
  // Hz at 0.7 Hz.
  const double phase = 140.0 * t - 30.0 / (kTwoPi * 0.7) * std::cos(kTwoPi * 0.7 * t);
  static constexpr double weights[] = {1.0, 0.8, 0.6, 0.9, 0.7, 0.4, 0.5, 0.3};
  double sum = 0;
  // Eight harmonics of the phase with fixed weights. frac keeps each sine argument within one
  // cycle, which stops precision loss as t grows.
  for (int k = 0; k < 8; ++k) sum += weights[k] * std::sin(kTwoPi * frac(phase * (k + 1)));
  return static_cast<float>(0.06 * envelope * sum) + room;
}

float musicReference(std::uint64_t n, double rate) {
  static constexpr double chords[4][3] = {
      {261.63, 329.63, 392.00}, {220.00, 261.63, 329.63}, {174.61, 220.00, 261.63}, {196.00, 246.94, 293.66}};
  const double t = static_cast<double>(n) / rate;
  // The row changes every 2 s and cycles through the four rows, e.g. t = 5 gives fmod(2.5, 4),
  // which selects row 2.
  const auto& chord = chords[static_cast<std::size_t>(std::fmod(t / 2.0, 4.0))];
  // 1.0 at the start of each half second (frac = 0), decaying toward 0.55 within it.
  const double beat = 0.55 + 0.45 * std::exp(-frac(t * 2.0) * 6.0);
  double sum = 0;
  for (double f : chord) {
    // p is the phase in cycles. Each chord note adds its fundamental plus second and third
    // harmonics at 0.4 and 0.2.
    const double p = static_cast<double>(n) * f / rate;
    sum += std::sin(kTwoPi * frac(p)) + 0.4 * std::sin(kTwoPi * frac(2 * p)) + 0.2 * std::sin(kTwoPi * frac(3 * p));
  }
  return static_cast<float>(0.1 * beat * sum);
}

// Takes the reference as a template argument, so it is called directly. position carries across
// iterations, so each iteration computes the next 4800 samples rather than repeating the same
// ones.
template <float (*Reference)(std::uint64_t, double)>
void perSampleReference(benchmark::State& state) {
  std::vector<float> out(kFrames);
  std::uint64_t position = 0;
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kFrames; ++i) out[i] = Reference(position + i, 48000.0);
    position += kFrames;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);
}

// Renders one channel per call through a one-entry pointer array. Position advances by frames
// times step, so successive iterations continue the source.
void renderSource(benchmark::State& state, const std::shared_ptr<AudioSource>& source, double step) {
  std::vector<float> out(kFrames);
  float* channel = out.data();
  double position = 0;
  for (auto _ : state) {
    source->render(SourceSpan{position, step, kFrames, 48000.0}, &channel, 1);
    position += kFrames * step;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames);
}

void SpeechReferencePerSample(benchmark::State& state) { perSampleReference<speechReference>(state); }
void MusicReferencePerSample(benchmark::State& state) { perSampleReference<musicReference>(state); }
void Speech(benchmark::State& state) { renderSource(state, kestrix::sim::speechLikeSource(), 1.0); }
void Music(benchmark::State& state) { renderSource(state, kestrix::sim::musicLikeSource(), 1.0); }
// The step is 1/1.0002 ≈ 0.99980, so positions drift off whole samples over the run.
void SpeechSkewed(benchmark::State& state) { renderSource(state, kestrix::sim::speechLikeSource(), 1.0 / 1.0002); }
// The same period, amplitude and length as the clicks signal in the drift scenario.
void Clicks(benchmark::State& state) { renderSource(state, kestrix::sim::clicksSource(0.5, 0.9, 0.001), 1.0); }
void Sine(benchmark::State& state) { renderSource(state, kestrix::sim::sineSource(440, 0.5), 1.0); }

// Each per-sample reference is registered next to the block source that computes the same formula.
BENCHMARK(SpeechReferencePerSample);
BENCHMARK(Speech);
BENCHMARK(SpeechSkewed);
BENCHMARK(MusicReferencePerSample);
BENCHMARK(Music);
BENCHMARK(Clicks);
BENCHMARK(Sine);

}  // namespace
