// Cost of one audio line on the flusher thread: base64 of a 4092-byte chunk (1023 stereo
// 16-bit frames) with "/" escaped, wrapped in its JSON object, into a reused string.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "protocol/Base64.h"
#include "protocol/Json.h"

namespace {

constexpr std::size_t kChunkBytes = 4092;
constexpr std::int64_t kChunkBytesSigned = 4092;

std::vector<unsigned char> randomChunk() {
  std::mt19937 rng(42);
  std::vector<unsigned char> chunk(kChunkBytes);
  for (auto& b : chunk) b = static_cast<unsigned char>(rng() & 0xFF);
  return chunk;
}

// One audio line per iteration into a string reused across lines, as on the flusher thread.
void renderLines(benchmark::State& state, const std::vector<unsigned char>& chunk) {
  std::string line;
  for (auto _ : state) {
    kestrix::renderAudioLine(chunk.data(), chunk.size(), line);
    benchmark::DoNotOptimize(line.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kChunkBytesSigned);
}

void BM_RenderAudioLine(benchmark::State& state) { renderLines(state, randomChunk()); }
BENCHMARK(BM_RenderAudioLine);

// Worst case for the escaping: every base64 character is "/".
void BM_RenderAudioLineAllSlashes(benchmark::State& state) {
  renderLines(state, std::vector<unsigned char>(kChunkBytes, 0xFF));
}
BENCHMARK(BM_RenderAudioLineAllSlashes);

void BM_Base64Encode(benchmark::State& state) {
  const auto chunk = randomChunk();
  for (auto _ : state) {
    std::string encoded = kestrix::base64Encode(chunk.data(), chunk.size());
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetBytesProcessed(state.iterations() * kChunkBytesSigned);
}
BENCHMARK(BM_Base64Encode);

// The general path the fast one replaces: base64, then the record through the JSON writer.
void BM_EncodeAudioRecord(benchmark::State& state) {
  const auto chunk = randomChunk();
  for (auto _ : state) {
    auto line = kestrix::encodeToJson(kestrix::AudioDataMessage{
        "audio", "stereo", kestrix::base64Encode(chunk.data(), chunk.size())});
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(state.iterations() * kChunkBytesSigned);
}
BENCHMARK(BM_EncodeAudioRecord);

}  // namespace
