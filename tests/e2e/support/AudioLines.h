#pragma once
// The audio of a capture run: the stereo samples of its audio lines, and where clicks begin in
// one channel (for tests and the simulated-machine driver that play clicks through the tool).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RunKestrix.h"

namespace kestrix::e2e {

// Standard base64 (characters outside the alphabet are skipped).
inline std::vector<unsigned char> base64Bytes(const std::string& text) {
  std::vector<unsigned char> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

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
    const auto bytes = base64Bytes(nlohmann::json::parse(line)["data"].get<std::string>());
    for (std::size_t k = 0; k + 3 < bytes.size(); k += 4) {
      c.left.push_back(static_cast<std::int16_t>(bytes[k] | (bytes[k + 1] << 8)));
      c.right.push_back(static_cast<std::int16_t>(bytes[k + 2] | (bytes[k + 3] << 8)));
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
