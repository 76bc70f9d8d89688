// Captures the output of every process as one mono stream: a private process tap excluding no
// processes, then a private stacked aggregate device that lists the tap by its UUID and
// auto-starts it. setupSystemAudioTapAndReadFormat builds both in that order and stores
// systemAudioTapID, systemTapFormat and systemAggregateDeviceID, which destroySystemAudioTap later
// clears. Any failure after the tap exists destroys it before throwing, so no half-built pair is
// kept.
#define KESTRIX_LOG_UNIT "CoreAudioCaptureService"
// The process tap of every process's output and the private aggregate device that wraps it.
#include <array>
#include <string_view>

#include "capture/coreaudio/CoreAudioCaptureService.h"
#include "devices/AudioCaptureError.h"
#include "devices/CoreAudioUtils.h"
#include "logging/Logger.h"
#include "platform/AggregateDevice.h"
#include "platform/ProcessTap.h"

namespace kestrix {

namespace {

using platform::AudioObjectPropertyAddress;

// Every property read in this file uses the global scope and main element, so only the selector
// varies.
constexpr AudioObjectPropertyAddress globalAddress(platform::AudioObjectPropertySelector selector) {
  return {selector, platform::kAudioObjectPropertyScopeGlobal, platform::kAudioObjectPropertyElementMain};
}

// Applications whose audio processes the debug diagnostics point out.
constexpr std::array<std::string_view, 3> kDiagnosticTargets = {
    "com.orvane.demo.musicplayer", "com.orvane.demo.browser.helper", "com.orvane.demo.audioeditor"};

// Gives -1 both when the read falls back to its default and when it throws, so a diagnostic line
// is still printed for that process.
std::int32_t readPID(platform::AudioObjectID process) {
  try {
    return AudioObject{process}.read<std::int32_t>(globalAddress(platform::kAudioProcessPropertyPID), -1);
  } catch (const std::exception&) {
    return -1;
  }
}

// The bundle identifier; throws the read error.
std::string readBundleID(platform::AudioObjectID process) {
  platform::StringRef ref =
      AudioObject{process}.read<platform::StringRef>(globalAddress(platform::kAudioProcessPropertyBundleID), nullptr);
  std::string text = platform::stringToStd(ref);
  // The text is copied out before the reference is released, so the returned string does not
  // depend on it.
  platform::stringRelease(ref);
  return text;
}

}  // namespace

// Two passes over one process list: at verbose level, every process is printed with "[N/A]" for an
// unreadable bundle; then bundles matching kDiagnosticTargets are logged. At verbose level each
// bundle ID is therefore read twice.
void CoreAudioCaptureService::dumpProcessDiagnostics() {
  const std::vector<platform::AudioObjectID> processes = AudioObject::readProcessObjectIDs();
  LOG_DEBUG("Found " + std::to_string(processes.size()) + " audio process ObjectIDs total. Dumping details:");
  if (Logger::enabled(LogLevel::verbose)) {
    for (platform::AudioObjectID process : processes) {
      const std::int32_t pid = readPID(process);
      std::string bundle;
      try {
        bundle = readBundleID(process);
      } catch (const std::exception&) {
        bundle.clear();
      }
      LOG_VERBOSE("  - ObjectID: " + std::to_string(process) + ", PID: " + std::to_string(pid) +
                  ", BundleID: " + (bundle.empty() ? std::string("[N/A]") : bundle));
    }
    LOG_VERBOSE("--- End of process list dump ---");
  }
  for (platform::AudioObjectID process : processes) {
    std::string bundle;
    try {
      bundle = readBundleID(process);
    } catch (const std::exception& error) {
      // An unreadable process is only warned about; the scan goes on with the next one.
      LOG_WARNING("Warning: Failed to read properties for ObjectID " + std::to_string(process) + ": " + error.what() +
                  ". Skipping.");
      continue;
    }
    if (bundle.empty()) continue;
    for (std::string_view target : kDiagnosticTargets) {
      if (bundle == target) {
        LOG_DEBUG("Matched target: BundleID=" + bundle + ", ObjectID=" + std::to_string(process) +
                  ", PID=" + std::to_string(readPID(process)));
      }
    }
  }
}

void CoreAudioCaptureService::setupSystemAudioTapAndReadFormat() {
  // Clears any earlier tap and device first, so a repeated setup does not leave them behind; with
  // both IDs at 0 this only resets the format.
  destroySystemAudioTap();
  if (Logger::enabled(LogLevel::debug)) dumpProcessDiagnostics();

  // The empty exclusion list means no process is left out of the tap.
  platform::CATapDescription description = platform::CATapDescription::monoGlobalTapButExcludeProcesses({});
  description.name = "OrvaneTap_AllProcesses";
  // The same UUID is put in the aggregate's tap list below, which is how the aggregate finds this
  // tap.
  description.uuid = platform::makeUUIDString();
  description.isPrivate = true;
  description.muteBehavior = platform::TapMuteBehavior::unmuted;

  platform::AudioObjectID tap = 0;
  const platform::OSStatus tapStatus = platform::AudioHardwareCreateProcessTap(description, &tap);
  // A zero ID counts as failure even when the status is noErr.
  if (tapStatus != platform::noErr || tap == 0) {
    throw TextError("Failed to create audio process tap for ALL active AudioObjectIDs (Error: " +
                    std::to_string(tapStatus) + ")");
  }
  // Stored before the format read so that the cleanup on a bad format can destroy this tap.
  systemAudioTapID = tap;
  LOG_INFO("Successfully created tap with ID " + std::to_string(tap) + " for ALL active AudioObjectIDs");

  const auto asbd = AudioObject{tap}.read<platform::AudioStreamBasicDescription>(
      globalAddress(platform::kAudioTapPropertyFormat), platform::AudioStreamBasicDescription{});
  const auto format = platform::AudioFormat::fromStreamDescription(asbd);
  if (!format) {
    destroySystemAudioTap();
    throw TextError("Failed to create AVAudioFormat from tap stream description.");
  }
  systemTapFormat = format;
  // A channel count other than 1 only raises a warning; the format is kept.
  if (format->channelCount() != 1) {
    report("warning", "Expected mono from monoGlobalTap, but got " + std::to_string(format->channelCount()) +
                          " ch. System audio processing might be incorrect.");
  }
  report("status", "Read system tap format: " + format->description());

  const platform::AudioObjectID output = AudioObject::readDefaultSystemOutputDevice();
  const std::string outputUID = AudioObject{output}.readDeviceUID();
  // The output UID is only reported; it is not placed in the aggregate description below.
  report("status", "Using default output device (UID: " + outputUID + ") as clock source.");

  platform::AggregateDeviceDescription aggregate;
  aggregate[platform::kAudioAggregateDeviceNameKey] = "OrvaneAggregate_AllProcesses";
  aggregate[platform::kAudioAggregateDeviceUIDKey] = platform::makeUUIDString();
  aggregate[platform::kAudioAggregateDeviceIsPrivateKey] = true;
  aggregate[platform::kAudioAggregateDeviceIsStackedKey] = true;
  aggregate[platform::kAudioAggregateDeviceTapAutoStartKey] = true;
  platform::PropertyListValue::Dictionary tapEntry;
  tapEntry[platform::kAudioSubTapUIDKey] = description.uuid;
  aggregate[platform::kAudioAggregateDeviceTapListKey] = platform::PropertyListValue::Array{tapEntry};

  platform::AudioObjectID device = 0;
  const platform::OSStatus deviceStatus = platform::AudioHardwareCreateAggregateDevice(aggregate, &device);
  // At this point systemAggregateDeviceID is still 0, so the cleanup destroys only the tap.
  if (deviceStatus != platform::noErr || device == 0) {
    destroySystemAudioTap();
    throw TextError("Failed to create aggregate device (Error: " + std::to_string(deviceStatus) + ")");
  }
  systemAggregateDeviceID = device;
  report("status", "CoreAudio tap (ID: " + std::to_string(tap) + ") and aggregate device (ID: " +
                       std::to_string(device) + ") created.");

  // A missing rate is reported as a warning and does not undo the setup.
  if (const auto rate = AudioObject{device}.readNominalSampleRate()) {
    report("debug", "Aggregate device nominal sample\u2011rate: " + platform::shortestDecimal(*rate) + " Hz");
  } else {
    report("warning",
           "Could not read a valid nominal sample\u2011rate for the aggregate device. This might indicate an issue "
           "with the clock source.");
  }
}

// The aggregate device, which lists the tap, is destroyed before the tap. Each ID is set back to 0
// even when its destroy call fails, so a later call does not try it again.
void CoreAudioCaptureService::destroySystemAudioTap() {
  if (systemAggregateDeviceID != 0) {
    if (platform::AudioHardwareDestroyAggregateDevice(systemAggregateDeviceID) == platform::noErr) {
      report("status", "Aggregate device destroyed.");
    } else {
      report("warning", "Failed to destroy aggregate device.");
    }
    systemAggregateDeviceID = 0;
  }
  if (systemAudioTapID != 0) {
    if (platform::AudioHardwareDestroyProcessTap(systemAudioTapID) == platform::noErr) {
      report("status", "CoreAudio tap destroyed.");
    } else {
      report("warning", "Failed to destroy CoreAudio tap.");
    }
    systemAudioTapID = 0;
  }
  systemTapFormat.reset();
}

}  // namespace kestrix
