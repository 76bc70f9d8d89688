#pragma once
// Reading back what a capture run wrote: the audio lines' chunks decoded into their two
// channels, where clicks of a click-track signal begin, and simulator trace events by name.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RunKestrix.h"
#include "support/Base64Decode.h"

namespace kestrix::e2e {

// The chunks of a capture run, in order: each audio line's "data" decoded. A line that is
// not JSON (the plain "[HFP Check]" lines) or carries no data is skipped.
inline std::vector<std::vector<std::uint8_t>> audioChunks(const RunResult& r) {
  std::vector<std::vector<std::uint8_t>> chunks;
  for (const auto& line : r.outLines()) {
    if (line.empty() || line[0] != '{') continue;
    const auto j = nlohmann::json::parse(line);
    if (!j.contains("data")) continue;
    const auto bytes = testing::decodeBase64(j["data"].get<std::string>());
    chunks.push_back(bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end()) : std::vector<std::uint8_t>{});
  }
  return chunks;
}

// One channel of interleaved 16-bit little-endian stereo chunks (0: microphone, 1: system).
inline std::vector<std::int16_t> chunkChannel(const std::vector<std::vector<std::uint8_t>>& chunks, int which) {
  std::vector<std::int16_t> out;
  for (const auto& c : chunks) {
    for (std::size_t at = 2 * static_cast<std::size_t>(which); at + 1 < c.size(); at += 4) {
      out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(c[at] | (c[at + 1] << 8))));
    }
  }
  return out;
}

// Sample positions where a click begins: the first sample above `threshold` after at least
// `quiet` samples at or below it.
inline std::vector<std::size_t> clickStarts(const std::vector<std::int16_t>& samples, int threshold = 8000,
                                            std::size_t quiet = 400) {
  std::vector<std::size_t> out;
  std::optional<std::size_t> lastLoud;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(static_cast<int>(samples[i])) <= threshold) continue;
    if (!lastLoud || i - *lastLoud > quiet) out.push_back(i);
    lastLoud = i;
  }
  return out;
}

// Differences between successive positions.
inline std::vector<std::size_t> intervals(const std::vector<std::size_t>& positions) {
  std::vector<std::size_t> out;
  for (std::size_t i = 1; i < positions.size(); ++i) out.push_back(positions[i] - positions[i - 1]);
  return out;
}

// The trace events with this name, in order.
inline std::vector<nlohmann::json> traceEvents(const std::string& tracePath, const std::string& name) {
  std::vector<nlohmann::json> out;
  for (auto& t : readJsonLines(tracePath)) {
    if (t.value("event", "") == name) out.push_back(std::move(t));
  }
  return out;
}

// How many whole stdout lines of the run equal `line`.
inline std::size_t lineCount(const RunResult& r, const std::string& line) {
  const auto lines = r.outLines();
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace kestrix::e2e
