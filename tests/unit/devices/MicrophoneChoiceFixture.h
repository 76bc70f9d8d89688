#pragma once
// Test support for the microphone choice: a simulated machine described by a small table
// (devices keyed by UID, defaults, faults), "{uid}" placeholders in expected texts that stand
// for the id the machine gave that device, and capture of standard output and the log.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "logging/Logger.h"
#include "platform/AudioHardware.h"
#include "platform/sim/Machine.h"
#include "runtime/LineWriter.h"
#include "DevicesTestSupport.h"

namespace kestrix::testing {

// A fault on the machine, with its object named by device UID ("" any object, "system" the
// system object).
struct FaultSetup {
  std::string object;
  const char* selector = nullptr;  // four characters, or null for any
  sim::Operation operation = sim::Operation::get;
  platform::OSStatus status = -1;
  int times = 1;
  int fromCall = 1;
  std::optional<std::uint32_t> scope = std::nullopt;
};

struct MachineSetup {
  std::vector<sim::DeviceSpec> devices;  // added in this order (the system order)
  std::string defaultInput;              // UID, "" for none
  std::string systemOutput;              // UID, "" for none
  std::vector<FaultSetup> faults;
};

inline std::uint32_t code(const char* text) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}

// Builds the machine of a setup; keeps the UID -> id map for placeholders.
class BuiltMachine {
 public:
  explicit BuiltMachine(const MachineSetup& setup) {
    auto& machine = sim::machine();
    machine.resetEmpty();
    // The 1 s waits after a set run on machine time; go faster (with room for a late thread).
    machine.setClock(sim::ClockMode::accelerated, 10.0);
    for (const auto& device : setup.devices) ids_[device.uid] = machine.addDevice(device);
    machine.setDefaultInput(id(setup.defaultInput));
    machine.setDefaultSystemOutput(id(setup.systemOutput));
    for (const auto& f : setup.faults) {
      sim::Fault fault;
      if (f.object == "system") fault.object = platform::kAudioObjectSystemObject;
      else if (!f.object.empty()) fault.object = id(f.object);
      if (f.selector) fault.selector = code(f.selector);
      fault.scope = f.scope;
      fault.operation = f.operation;
      fault.status = f.status;
      fault.times = f.times;
      fault.fromCall = f.fromCall;
      machine.addFault(fault);
    }
  }

  // The id of the device with this UID; 0 for "".
  platform::AudioObjectID id(const std::string& uid) const {
    if (uid.empty()) return 0;
    auto it = ids_.find(uid);
    if (it == ids_.end()) {
      ADD_FAILURE() << "no device with UID " << uid;
      return 0;
    }
    return it->second;
  }

  std::optional<platform::AudioObjectID> optionalId(const std::optional<std::string>& uid) const {
    if (!uid) return std::nullopt;
    return id(*uid);
  }

  // Replaces every "{uid}" by that device's id.
  std::string expand(std::string text) const {
    for (const auto& [uid, deviceId] : ids_) {
      const std::string token = "{" + uid + "}";
      for (auto pos = text.find(token); pos != std::string::npos; pos = text.find(token)) {
        text.replace(pos, token.size(), std::to_string(deviceId));
      }
    }
    return text;
  }

  std::vector<std::string> expand(const std::vector<std::string>& lines) const {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& line : lines) out.push_back(expand(line));
    return out;
  }

 private:
  std::map<std::string, platform::AudioObjectID> ids_;
};

// Standard output and this unit's log lines, captured for one test.
class ChoiceOutput {
 public:
  ChoiceOutput() : out_(standardOutput()), err_(standardError()) { Logger::setLevel(LogLevel::info); }

  std::vector<std::string> stdoutLines() const { return out_.lines(); }
  // Log lines of the unit "CoreAudioUtils" only (the machine may log on its own).
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    for (auto& line : err_.lines()) {
      if (line.find("][CoreAudioUtils] ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  CapturedStream out_;
  CapturedStream err_;
};

}  // namespace kestrix::testing
