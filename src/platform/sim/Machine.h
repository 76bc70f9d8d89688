#pragma once
// The simulated machine: one process-wide simulated computer that implements the platform
// API on Linux. main() installs it from the environment (installFromEnvironment); tests build
// it in code through Machine's builder members and reset it between tests.
//
// Until something is installed the machine is the built-in default: macOS 14.5.0, built-in
// microphone (1 channel, 48 kHz) and speakers (2 channels, 48 kHz), one process playing
// music, every permission granted, one display.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioHardware.h"
#include "platform/ShareableContent.h"

namespace kestrix::sim {

using platform::AudioObjectID;
using platform::OSStatus;

// Reads KESTRIX_SIM_SCENARIO (a file path, or inline JSON starting with "{") and
// KESTRIX_SIM_TRACE (a file that trace lines are appended to). An unreadable or invalid
// scenario writes one line on standard error and ends the process with status 78.
void installFromEnvironment();

struct DeviceSpec {
  std::string name;
  std::string uid;
  std::uint32_t transport = platform::kAudioDeviceTransportTypeBuiltIn;
  // Channels per stream, in each direction (one stream of N channels is the usual device).
  std::vector<std::uint32_t> inputStreams;
  std::vector<std::uint32_t> outputStreams;
  double nominalRate = 48000.0;
  // The stream format the device reports ('sfmt'); derived from rate and channels (32-bit
  // float, packed) when absent.
  std::optional<platform::AudioStreamBasicDescription> inputFormat;
  std::optional<platform::AudioStreamBasicDescription> outputFormat;
  std::uint32_t bufferFrames = 512;
  // I/O cycle sizes, repeated in turn (empty: every cycle holds `bufferFrames`).
  std::vector<std::uint32_t> bufferFramePattern;
  // What the audio engine's tap on this device delivers, repeated in turn (empty: the size
  // the tap asks for, held within 100 to 400 ms at the device's rate).
  std::vector<std::uint32_t> tapBufferFrames;
  // A stream of this device that stops delivers the frames sampled since its last cycle in
  // one short last cycle.
  bool shortLastCycle = false;
  // The device's clock runs this many parts per million fast (negative: slow); it samples the
  // world (and sets the pace of its cycles) at its own rate.
  double clockSkewPpm = 0.0;
  // A stream of this device (its engine tap, an aggregate device it clocks, screen-capture
  // audio while it is the default output) hands its first cycle over this many seconds of
  // machine time late, and the cycles due meanwhile right after it.
  double startLatency = 0.0;
  // What the device hears / plays: kept as scenario JSON text for the signal sources.
  std::string signalJson;
  // Making this device the default input takes effect after this many seconds of machine
  // time (0: at once); never when `defaultInputNeverTakesEffect`.
  double defaultInputDelay = 0.0;
  bool defaultInputNeverTakesEffect = false;

  static DeviceSpec input(std::string name, std::string uid, std::uint32_t channels,
                          std::uint32_t transport = platform::kAudioDeviceTransportTypeBuiltIn, double rate = 48000.0);
  static DeviceSpec output(std::string name, std::string uid, std::uint32_t channels,
                           std::uint32_t transport = platform::kAudioDeviceTransportTypeBuiltIn, double rate = 48000.0);
  std::uint32_t inputChannels() const;
  std::uint32_t outputChannels() const;
};

struct ProcessSpec {
  std::int32_t pid = 0;
  std::optional<std::string> bundleId;
  bool runningInput = false;   // uses a microphone
  bool runningOutput = false;  // plays sound
  std::string soundJson;       // what it plays, as scenario JSON text
  // The device it takes input from, by UID (absent: the default input of the moment).
  std::optional<std::string> inputDevice = std::nullopt;
};

struct MicrophonePermission {
  int status = 3;         // 0 not determined, 1 restricted, 2 denied, 3 authorized, or any integer
  bool answer = true;     // the user's answer to a request
  double delay = 0.0;     // seconds of machine time before the answer arrives
  bool answerTwice = false;  // the completion is (wrongly) called a second time
};

struct ScreenPermission {
  enum class Result { granted, declined, error };
  Result result = Result::granted;
  std::int64_t errorCode = -3802;  // for Result::error
  std::string errorDescription = "The operation could not be completed.";
  double delay = 0.0;
};

struct InputMonitoringPermission {
  bool granted = true;
  // The user's answer to a request made while access is missing. A request never grants
  // access inside the call: a true answer takes effect `delay` seconds of machine time later,
  // on another thread.
  bool answer = false;
  double delay = 1.0;
};

enum class Operation { size, get, set, addListener, removeListener, unitGet };

// Objects a fault may match by kind instead of by id: any process tap, any aggregate device.
enum class ObjectKind { tap, aggregateDevice };

// A fault on matching calls. Unset fields match anything. The fault counts the calls that
// match it; it fires from the `fromCall`-th (1-based) on, `times` times (-1: forever).
struct Fault {
  std::optional<AudioObjectID> object;
  std::optional<ObjectKind> objectKind;
  std::optional<std::uint32_t> selector;
  std::optional<std::uint32_t> scope;
  Operation operation = Operation::get;
  std::optional<OSStatus> status;               // the call fails with this status
  std::optional<std::uint32_t> reportedSize;    // a size call reports this instead
  std::optional<std::uint32_t> deliveredBytes;  // a get call delivers at most this many bytes
  std::optional<double> delay;                  // a set call goes on this many machine seconds later
  int times = 1;
  int fromCall = 1;

  // The call fails with `status` (`times` times; -1 forever).
  static Fault failing(Operation operation, std::optional<AudioObjectID> object, std::optional<std::uint32_t> selector,
                       OSStatus status, int times = 1) {
    Fault f;
    f.operation = operation;
    f.object = object;
    f.selector = selector;
    f.status = status;
    f.times = times;
    return f;
  }
  // A size call reports `size`.
  static Fault reportingSize(std::optional<AudioObjectID> object, std::optional<std::uint32_t> selector,
                             std::uint32_t size, int times = -1) {
    Fault f;
    f.operation = Operation::size;
    f.object = object;
    f.selector = selector;
    f.reportedSize = size;
    f.times = times;
    return f;
  }
  // A get call delivers at most `bytes` bytes.
  static Fault delivering(std::optional<AudioObjectID> object, std::optional<std::uint32_t> selector,
                          std::uint32_t bytes, int times = -1) {
    Fault f;
    f.operation = Operation::get;
    f.object = object;
    f.selector = selector;
    f.deliveredBytes = bytes;
    f.times = times;
    return f;
  }
  Fault& inScope(std::uint32_t s) {
    scope = s;
    return *this;
  }
  Fault& fromCallNumber(int k) {
    fromCall = k;
    return *this;
  }
};

struct CallCountFilter {
  Operation operation = Operation::get;
  std::optional<AudioObjectID> object;
  std::optional<std::uint32_t> selector;
  std::optional<std::uint32_t> scope;
};

enum class ClockMode { realtime, accelerated, unpaced };

class Machine {
 public:
  static Machine& instance();

  // ---- whole-machine set-up ----
  // An empty machine: no devices, processes or displays; defaults none; every permission
  // granted; macOS 14.5.0; real-time clock; no faults; no trace; counters cleared. Pending
  // timeline events and delayed changes are dropped, listeners forgotten.
  void resetEmpty();
  // The built-in default machine.
  void resetDefault();
  // The default machine with the scenario's top-level keys replacing the default's. Returns
  // an error text (and leaves the machine unchanged) when the scenario is invalid.
  std::optional<std::string> loadScenarioJson(const std::string& jsonText);
  // Appends trace lines to `path` from now on ("" stops tracing).
  void setTraceFile(const std::string& path);

  // ---- builder / live changes (each notifies listeners as the real change would) ----
  AudioObjectID addDevice(const DeviceSpec& device);
  void removeDevice(AudioObjectID device);  // reselects defaults that pointed at it
  // Changes the device's nominal rate (its stream formats follow); listeners of the rate and
  // the stream format hear it, and running streams clocked by the device go on at the new rate.
  void setDeviceNominalRate(AudioObjectID device, double rate);
  // Changes the stream format of one direction (its rate becomes the nominal rate, its channel
  // count the direction's channels).
  void setDeviceStreamFormat(AudioObjectID device, bool input, const platform::AudioStreamBasicDescription& format);
  std::optional<AudioObjectID> deviceByUID(const std::string& uid) const;
  void setDefaultInput(AudioObjectID device);  // 0: none
  void setDefaultOutput(AudioObjectID device);
  void setDefaultSystemOutput(AudioObjectID device);
  AudioObjectID addProcess(const ProcessSpec& process);
  void removeProcess(AudioObjectID process);
  // The process starts or stops taking input (from `device` when given, a device UID).
  void setProcessRunningInput(AudioObjectID process, bool running, const std::optional<std::string>& device = {});

  void setOSVersion(std::int64_t major, std::int64_t minor, std::int64_t patch);
  void setMicrophonePermission(const MicrophonePermission& permission);
  void setScreenPermission(const ScreenPermission& permission);
  void setInputMonitoringPermission(const InputMonitoringPermission& permission);
  void setDisplays(const std::vector<platform::Display>& displays, platform::DisplayID mainDisplay);
  void setProcessID(std::int32_t pid);

  void setClock(ClockMode mode, double factor = 1.0);
  // Device cycles one at a time in machine-time order (true), or each device on its own
  // thread and clock, callbacks overlapping (false, the default after a reset).
  void setOrderedDeviceCycles(bool ordered);

  void addFault(const Fault& fault);
  void clearFaults();

  // An audio unit whose current device is `device`, or (when absent) the default input at
  // the time of each query. Owned by the machine; valid until the next reset.
  platform::AudioUnit createAudioUnit(std::optional<AudioObjectID> device = std::nullopt);

  // ---- observation ----
  std::uint64_t callCount(const CallCountFilter& filter) const;
  std::uint64_t permissionRequestCount() const;
  std::uint64_t listenerCount() const;  // registered listener blocks
  AudioObjectID defaultInput() const;
  AudioObjectID defaultOutput() const;
  AudioObjectID defaultSystemOutput() const;
  // Blocks until every queued listener delivery has been made.
  void drainNotifications();

 private:
  Machine();
};

// Shorthand for Machine::instance().
Machine& machine();

}  // namespace kestrix::sim
