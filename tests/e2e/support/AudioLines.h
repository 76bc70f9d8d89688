#pragma once
// The audio of a capture run: the stereo samples of its audio lines, and where clicks begin in
// one channel (for tests and the simulated-machine driver that play clicks through the tool).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RunKestrix.h"
#include "support/Base64Decode.h"

namespace kestrix::e2e {

struct CapturedAudio {
  std::vector<std::int16_t> left;     // the microphone
  std::vector<std::int16_t> right;    // the system audio
  std::vector<std::string> statuses;  // the standard output lines that are not audio
};

inline CapturedAudio capturedAudio(const RunResult& r) {
  CapturedAudio c;
  for (const auto& line : r.outLines()) {
    if (line.find(R"("type":"audio")") == std::string::npos) {
      c.statuses.push_back(line);
      continue;
    }
    const std::string bytes =
        testing::decodeBase64(nlohmann::json::parse(line)["data"].get<std::string>()).value_or(std::string());
    auto sample = [&bytes](std::size_t at) {
      return static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                       (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    for (std::size_t k = 0; k + 3 < bytes.size(); k += 4) {
      c.left.push_back(sample(k));
      c.right.push_back(sample(k + 2));
    }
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
