#pragma once
// Test support for the microphone choice: a simulated machine described by a small table
// (devices keyed by UID, defaults, faults), "{uid}" placeholders in expected texts that stand
// for the id the machine gave that device, and capture of standard output and the log.

#include <sys/mman.h>
#include <unistd.h>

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

namespace kestrix::testing {

// Redirects one standard-stream writer into an anonymous file for the lifetime of the object
// (a file never fills up, so a chatty test cannot block on its own output).
class CapturedLines {
 public:
  explicit CapturedLines(LineWriter& writer) : writer_(writer) {
    fd_ = ::memfd_create("captured-lines", 0);
    if (fd_ < 0) ADD_FAILURE() << "memfd_create failed";
    previous_ = writer_.redirectForTesting(fd_);
  }
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;
  ~CapturedLines() {
    writer_.redirectForTesting(previous_);
    ::close(fd_);
  }

  // Every line written so far, without its line feed; a last unterminated piece is kept too.
  std::vector<std::string> lines() const {
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        out.push_back(text.substr(start) + "<no line feed>");
        break;
      }
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

 private:
  LineWriter& writer_;
  int fd_ = -1;
  int previous_ = -1;
};

// A fault on the machine, with its object named by device UID ("" any object, "system" the
// system object).
struct FaultSpec {
  std::string object;
  const char* selector = nullptr;  // four characters, or null for any
  sim::Operation operation = sim::Operation::get;
  platform::OSStatus status = -1;
  int times = 1;
  int fromCall = 1;
  std::optional<std::uint32_t> scope = std::nullopt;
};

struct MachineSpec {
  std::vector<sim::DeviceSpec> devices;  // added in this order (the system order)
  std::string defaultInput;              // UID, "" for none
  std::string systemOutput;              // UID, "" for none
  std::vector<FaultSpec> faults;
};

inline std::uint32_t code(const char* text) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}

// Builds the machine of a spec; keeps the UID -> id map for placeholders.
class BuiltMachine {
 public:
  explicit BuiltMachine(const MachineSpec& spec) {
    auto& machine = sim::machine();
    machine.resetEmpty();
    // The 1 s waits after a set run on machine time; go faster (with room for a late thread).
    machine.setClock(sim::ClockMode::accelerated, 10.0);
    for (const auto& device : spec.devices) ids_[device.uid] = machine.addDevice(device);
    machine.setDefaultInput(id(spec.defaultInput));
    machine.setDefaultSystemOutput(id(spec.systemOutput));
    for (const auto& f : spec.faults) {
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
  CapturedLines out_;
  CapturedLines err_;
};

}  // namespace kestrix::testing
