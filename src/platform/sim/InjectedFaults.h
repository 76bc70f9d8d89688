#pragma once
// Faults a scenario injects into the machine's calls beyond property access: the audio engine's
// start, format converters, PCM buffer allocation, capture objects (process taps, aggregate
// devices, I/O blocks), screen-capture streams and their sample buffers, and event taps.
// Each fault counts the calls that match it and fires from the k-th one on, N times or always,
// as property faults do. The faults live until the machine is reset.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/AggregateDevice.h"
#include "platform/AudioConverter.h"
#include "platform/AudioFormat.h"
#include "platform/AudioHardware.h"
#include "platform/ShareableContent.h"

namespace kestrix::sim::detail {

enum class FaultPoint {
  startEngine,
  createConverter,
  convert,
  allocateBuffer,
  captureObject,  // a process-tap, aggregate-device or I/O call (which one: `captureCall`)
  createStream,
  addStreamOutput,
  startStream,
  stopStream,
  streamError,  // a running stream stops with an error instead of delivering a buffer
  sampleBuffer,
  sampleBufferList,
  createEventTap,
};

// What is wrong with a sample buffer a stream delivers.
enum class SampleBufferDefect {
  invalid,      // marked invalid
  zeroSamples,  // declares no samples
  undescribed,  // carries no format description
  empty,        // declares its samples but holds no bytes
  overstated,   // declares more samples than its bytes hold
};

struct InjectedFault {
  FaultPoint point = FaultPoint::startEngine;
  int times = -1;  // -1: always
  int fromCall = 1;

  // Which calls match (unset: any). Converters: their input and output formats; buffer
  // allocations: the buffer's format and the allocating thread's name.
  std::optional<double> inputRate;
  std::optional<std::uint32_t> inputChannels;
  std::optional<double> outputRate;
  std::optional<platform::AudioCommonFormat> sampleFormat;
  std::optional<std::string> threadName;
  platform::CaptureObjectCall captureCall = platform::CaptureObjectCall::createProcessTap;

  // What a matching call does instead.
  platform::OSStatus status = -1;  // capture objects and buffer lists fail with it
  platform::PlatformError error;  // of the engine's start, or of a stream that stops
  platform::AudioConverterFault conversion;
  SampleBufferDefect defect = SampleBufferDefect::invalid;
  std::uint32_t extraSamples = 1;  // for an overstated buffer

  // Set: not a fault but a timeline entry that runs, on a thread of its own, once the
  // `fromCall`-th matching call has been made; the call itself goes on unharmed.
  std::function<void()> then;
};

// The "times" (a count, -1 or "always"; default always) and "from" (1 or more; default 1)
// fields of a scenario fault entry.
void countedFields(const nlohmann::json& entry, const std::string& where, int& times, int& fromCall);

// The fault a scenario entry of the "faults" array describes, or nothing when its operation is
// a property operation (handled by the property faults). With `matchOnly` (the call a
// timeline entry waits for) the fields that say what fails are not needed. Throws
// std::invalid_argument, whose text starts with `where`, for a malformed entry.
std::optional<InjectedFault> injectedFault(const nlohmann::json& entry, const std::string& where,
                                           bool matchOnly = false);

// The scenario's "captureFaults" object: each capture-object call name maps to a status (the
// call always fails with it) or to {"status", "times", "from"}; "ioBufferAllocation" is true
// (every copy buffer on an aggregate device's I/O thread fails) or {"times", "from"}.
std::vector<InjectedFault> captureFaults(const nlohmann::json& value, const std::string& where);

// Adds faults (and installs the platform's fault hooks they need).
void addInjectedFaults(const std::vector<InjectedFault>& faults);
// Forgets every fault and its counts.
void clearInjectedFaults();

// What a call at `point` sees: the formats and, for allocations, the buffer's format.
struct FaultPointCall {
  const platform::AudioFormat* input = nullptr;
  const platform::AudioFormat* output = nullptr;
  platform::CaptureObjectCall captureCall = platform::CaptureObjectCall::createProcessTap;
};

// Counts the call against every matching fault and answers the first that fires (traced as
// "faultInjected").
std::optional<InjectedFault> takeInjectedFault(FaultPoint point, const FaultPointCall& call = {});

}  // namespace kestrix::sim::detail
