// Format converter throughput: 48 kHz mono Float32 microphone buffers (2046 frames, the tap
// size) to 16 kHz mono Int16, one buffer per conversion as the microphone path does it. The
// "x_realtime" counter is seconds of audio converted per second of CPU time (target: 1000).

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "capture/MicTapProcessing.h"
#include "platform/AudioConverter.h"

namespace {

using namespace kestrix;

// The conversion's source format: 48 kHz, one channel, Float32. The result of make is dereferenced
// directly, so this fixed format is expected to be accepted.
platform::AudioFormat floatMono48k() {
  return *platform::AudioFormat::make(platform::AudioCommonFormat::pcmFormatFloat32, 48000, 1, false);
}
platform::AudioFormat int16Mono16k() {
  return *platform::AudioFormat::make(platform::AudioCommonFormat::pcmFormatInt16, 16000, 1, false);
}

// Fills a 440 Hz sine at amplitude 0.5, with sample i taken at time i/48000. Setting the frame
// length afterwards marks every one of the frames as valid input for the converter.
std::shared_ptr<platform::PcmBuffer> toneBuffer(std::uint32_t frames) {
  auto buffer = platform::PcmBuffer::create(floatMono48k(), frames);
  for (std::uint32_t i = 0; i < frames; ++i) {
    buffer->floatChannelData()[0][i] =
        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
  }
  buffer->setFrameLength(frames);
  return buffer;
}

void BM_ConverterFloat48kToInt16_16k(benchmark::State& state) {
  // The frame count comes from the Arg values registered below: 2046 (the tap size) or 480.
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  auto converter = platform::AudioConverter::create(floatMono48k(), int16Mono16k());
  auto input = toneBuffer(frames);
  // 48 kHz to 16 kHz is a 3:1 ratio, so 2046 input frames give 682 output frames, and 480 give
  // 160. The extra frame leaves room for rounding.
  auto output = platform::PcmBuffer::create(int16Mono16k(), frames / 3 + 1);
  std::optional<platform::AudioConverterError> error;
  for (auto _ : state) {
    // Reset each iteration. The first input request gets the buffer with haveData; later requests
    // get nullptr with noDataNow. Each convert call therefore consumes exactly one buffer, one per
    // conversion as on the microphone path.
    bool given = false;
    auto status = converter->convert(*output, &error, [&](std::uint32_t, platform::AudioConverterInputStatus* s) {
      *s = given ? platform::AudioConverterInputStatus::noDataNow : platform::AudioConverterInputStatus::haveData;
      const platform::PcmBuffer* buffer = given ? nullptr : input.get();
      given = true;
      return buffer;
    });
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(output->int16ChannelData()[0][0]);
  }
  // Seconds of audio per iteration are frames/48000, e.g. 2046/48000 ≈ 42.6 ms. kIsRate divides
  // the total by the measured time, giving seconds of audio per second.
  const double audioSeconds = static_cast<double>(state.iterations()) * frames / 48000.0;
  state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * frames);
}
BENCHMARK(BM_ConverterFloat48kToInt16_16k)->Arg(2046)->Arg(480);

// The whole microphone conversion step, result vector included.
void BM_MicFormatConverter48kTo16k(benchmark::State& state) {
  // Built once outside the loop, so iterations time only int16MonoSamples, including the returned
  // vector.
  MicFormatConverter mic;
  auto input = toneBuffer(2046);
  const auto target = int16Mono16k();
  for (auto _ : state) {
    auto result = mic.int16MonoSamples(*input, target);
    benchmark::DoNotOptimize(result.samples);
  }
  // Same rate counter as above, with the buffer fixed at 2046 frames.
  const double audioSeconds = static_cast<double>(state.iterations()) * 2046 / 48000.0;
  state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MicFormatConverter48kTo16k);

}  // namespace
