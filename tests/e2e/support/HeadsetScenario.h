#pragma once
// The machine of scenarios/bluetooth-headset.json, the one a user with a Bluetooth headset has:
// the headset is the default input and output, beside the built-in microphone and speakers. As
// the file, and as a scenario text with some of its parts replaced (faults, clock).

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrix::e2e {

// The headset's input, the user's default input.
inline const char* const kHeadsetInput = "AA-BB-CC-DD-EE-01:input";

inline std::string headsetScenarioFile() { return std::string(KESTRIX_SOURCE_DIR) + "/scenarios/bluetooth-headset.json"; }

// The headset machine with the JSON object `changes` merged over it (a merge patch: a member
// given here, such as "faults" or "clock", replaces the scenario's own).
inline std::string headsetScenario(const std::string& changes) {
  std::ifstream file(headsetScenarioFile());
  nlohmann::json scenario = nlohmann::json::parse(file);
  scenario.merge_patch(nlohmann::json::parse(changes));
  return scenario.dump();
}

}  // namespace kestrix::e2e
