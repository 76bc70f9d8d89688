#pragma once
// The audio of a capture run: the stereo samples of its audio lines, and where clicks begin in
// one channel (for tests and the simulated-machine driver that play clicks through the tool).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CapturedAudio.h"
#include "RunKestrix.h"

namespace kestrix::e2e {

struct CapturedAudio {
  std::vector<std::int16_t> left;     // the microphone
  std::vector<std::int16_t> right;    // the system audio
  std::vector<std::string> statuses;  // the standard output lines that are not audio
};

inline CapturedAudio capturedAudio(const RunResult& r) {
  const auto chunks = audioChunks(r);
  CapturedAudio c{chunkChannel(chunks, 0), chunkChannel(chunks, 1), {}};
  for (const auto& line : r.outLines()) {
    if (line.find(R"("type":"audio")") == std::string::npos) c.statuses.push_back(line);
  }
  return c;
}

// Where each click begins (a rise above half scale after quiet; not one already under way at
// the first sample or still under way at the last), and how long it stays loud.
struct Click {
  std::size_t at;
  std::size_t length;
};

inline std::vector<Click> clicks(const std::vector<std::int16_t>& samples) {
  std::vector<Click> out;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const bool loud = std::abs(static_cast<int>(samples[i])) > 16000;
    const bool before = std::abs(static_cast<int>(samples[i - 1])) > 16000;
    if (loud && !before) out.push_back({i, 0});
    if (loud && !out.empty() && out.back().at + out.back().length == i) out.back().length += 1;
  }
  if (!out.empty() && out.back().at + out.back().length == samples.size()) out.pop_back();
  return out;
}

}  // namespace kestrix::e2e
