#pragma once
// Internal state of the simulated machine, shared by the files of the simulator only.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioHardware.h"
#include "platform/sim/Machine.h"

namespace kestrix::sim::detail {

// What a property read produces. A string property carries one new reference in
// `ownedString` (and its pointer bytes in `bytes`); whoever drops the value without handing
// the reference on releases it.
struct PropertyValue {
  std::vector<std::byte> bytes;
  platform::StringRef ownedString = nullptr;

  template <class T>
  static PropertyValue of(const T& value) {
    PropertyValue v;
    v.bytes.resize(sizeof(T));
    std::memcpy(v.bytes.data(), &value, sizeof(T));
    return v;
  }
  static PropertyValue string(const std::string& text);
};

struct State;

// One audio object. Kinds add their properties by overriding read/write; the system object,
// devices and process objects live here, later kinds (taps, aggregates) add classes.
class Object {
 public:
  explicit Object(AudioObjectID id) : id_(id) {}
  virtual ~Object() = default;
  AudioObjectID id() const { return id_; }
  // Fills `out` for the address; a status other than 0 when the object has no such property.
  virtual OSStatus read(const State& state, const platform::AudioObjectPropertyAddress& address,
                        PropertyValue& out) const = 0;
  // Applies a write; the default refuses every property.
  virtual OSStatus write(State& state, const platform::AudioObjectPropertyAddress& address,
                         const std::byte* data, std::uint32_t size);

 private:
  AudioObjectID id_;
};

class DeviceObject;
class ProcessObject;

struct ListenerEntry {
  AudioObjectID object;
  platform::AudioObjectPropertyAddress address;
  platform::AudioObjectPropertyListenerBlock block;
};

struct Delivery {
  platform::AudioObjectPropertyListenerBlock block;
  platform::AudioObjectPropertyAddress address;
};

struct FaultState {
  Fault fault;
  int matched = 0;
  int fired = 0;
  // Set: not a fault but a timeline entry that runs (on a thread of its own, once the call
  // has released the machine) when the fault would fire.
  std::function<void()> then = nullptr;
};

struct ScheduledAction {
  double at;
  std::uint64_t sequence;
  std::function<void()> action;  // runs without the lock held
};

// The whole machine's state, guarded by `mutex`.
struct State {
  mutable std::mutex mutex;

  // objects
  std::map<AudioObjectID, std::unique_ptr<Object>> objects;
  std::vector<AudioObjectID> deviceOrder;   // system order of devices
  std::vector<AudioObjectID> processOrder;  // system order of process objects
  AudioObjectID nextId = 40;
  AudioObjectID defaultInput = 0;
  AudioObjectID defaultOutput = 0;
  AudioObjectID defaultSystemOutput = 0;

  // system facts
  std::int64_t osMajor = 14, osMinor = 5, osPatch = 0;
  std::int32_t pid = 0;
  MicrophonePermission microphone;
  ScreenPermission screen;
  InputMonitoringPermission inputMonitoring;
  std::vector<platform::Display> displays;
  platform::DisplayID mainDisplay = 0;

  // faults and counters
  std::vector<FaultState> faults;
  std::uint64_t permissionRequests = 0;

  // listeners
  std::vector<ListenerEntry> listeners;
  std::deque<Delivery> deliveries;
  const void* inFlightBlock = nullptr;
  std::thread::id notifierThreadId;
  std::condition_variable notifierCv;  // deliveries queued / in-flight finished / posts ended
  std::uint64_t machinePosts = 0;      // notifications being posted by machine objects
  bool notifierStarted = false;

  // scheduled changes (timeline, delayed defaults, permission answers)
  std::vector<ScheduledAction> scheduled;
  std::uint64_t scheduleSequence = 0;
  std::uint64_t generation = 0;  // bumped by every reset: drops what was scheduled before
  std::condition_variable schedulerCv;
  bool schedulerStarted = false;

  // audio units
  std::vector<std::unique_ptr<platform::AudioUnitInstance>> units;

  DeviceObject* device(AudioObjectID id) const;
  ProcessObject* process(AudioObjectID id) const;
};

State& state();

class DeviceObject : public Object {
 public:
  DeviceObject(AudioObjectID id, DeviceSpec deviceConfig) : Object(id), config(std::move(deviceConfig)) {}
  OSStatus read(const State& state, const platform::AudioObjectPropertyAddress& address,
                PropertyValue& out) const override;
  DeviceSpec config;
  std::uint32_t runningIOCount = 0;  // I/O started on this device by this process
};

class ProcessObject : public Object {
 public:
  ProcessObject(AudioObjectID id, ProcessSpec processConfig) : Object(id), config(std::move(processConfig)) {}
  OSStatus read(const State& state, const platform::AudioObjectPropertyAddress& address,
                PropertyValue& out) const override;
  ProcessSpec config;
};

class SystemObject : public Object {
 public:
  SystemObject() : Object(platform::kAudioObjectSystemObject) {}
  OSStatus read(const State& state, const platform::AudioObjectPropertyAddress& address,
                PropertyValue& out) const override;
  OSStatus write(State& state, const platform::AudioObjectPropertyAddress& address, const std::byte* data,
                 std::uint32_t size) override;
};

// ---- helpers used across the simulator (lock held where noted) ----

// Queues deliveries to every listener of (object, selector) (lock held).
void notifyLocked(State& s, AudioObjectID object, std::uint32_t selector,
                  std::uint32_t scope = platform::kAudioObjectPropertyScopeGlobal);
// Schedules `action` at machine time `at` (lock held).
void scheduleLocked(State& s, double at, std::function<void()> action);
// Changes a default (lock held); notifies and traces when it changed.
void setDefaultLocked(State& s, std::uint32_t selector, AudioObjectID device);
// Records a call and applies matching faults (lock held). Returns the fault that fired.
std::optional<Fault> recordCallLocked(State& s, Operation op, AudioObjectID object, std::uint32_t selector,
                                      std::uint32_t scope);
// Resets the state to an empty machine (lock held).
void resetLocked(State& s);
// Builds the default machine into an empty state (lock held).
void buildDefaultLocked(State& s);

// Trace: appends one JSON line (an object text without the time, which is added).
void trace(const std::string& event, const std::string& fieldsJson = "");
// While one exists, the calling thread writes no trace lines.
class TraceMuted {
 public:
  TraceMuted();
  ~TraceMuted();
  TraceMuted(const TraceMuted&) = delete;
  TraceMuted& operator=(const TraceMuted&) = delete;
};
bool tracing();
void setTracePath(const std::string& path);
// `text` as a JSON string, quotes included.
std::string jsonString(const std::string& text);
// `text` on one line: line breaks and other control characters become escapes ("\n", "\u001b",
// ...), as do the Unicode line separators; everything else stays as it is.
std::string oneLine(const std::string& text);
std::string codeText(std::uint32_t code);

// Clock set-up (the platform clock lives in Clock.cpp).
void configureClock(ClockMode mode, double factor, std::optional<double> wallClockStart);
void stepWallClock(double seconds);
void resetClock();
// Moves machine time forward to `machineTime` at once (no effect when it is already
// there); the device scheduler does this in unpaced mode.
void advanceClockTo(double machineTime);

// A notification that a machine object posts from a thread of its own in answer to a
// listener delivery (the audio engine's configuration change): drainNotifications() waits
// for it too. Begun on the delivering thread, ended once posted.
void beginMachinePost();
void endMachinePost();

// Runs `fn` on a new detached thread after `delay` seconds of machine time (also after a
// reset: a completion handed to the platform is always called).
void runLater(double delay, std::function<void()> fn);

}  // namespace kestrix::sim::detail

namespace kestrix::platform {
struct AudioUnitInstance {
  std::optional<AudioObjectID> device;  // absent: follows the default input
};
}  // namespace kestrix::platform

namespace kestrix::sim::detail {
AudioObjectID addDeviceLocked(State& s, const DeviceSpec& device);
void removeDeviceLocked(State& s, AudioObjectID id);
AudioObjectID addProcessLocked(State& s, const ProcessSpec& process);
// The first device, in system order, with input (or output) channels; 0 when none.
AudioObjectID defaultDeviceFor(const State& s, bool input);

// Whether the device runs somewhere: I/O of this process on it, a process taking input from it
// (its own input device, else the default input) or playing while it is the default output.
bool runningSomewhereLocked(const State& s, const DeviceObject& device);
// A process starts or stops taking input, from `device` (a UID) when given; notifies the
// listeners of the process and of every device whose running-somewhere flag changes (lock held).
void setProcessInputLocked(State& s, ProcessObject& process, bool running, const std::optional<std::string>& device);
// The same for the first process with this pid (none: nothing happens).
void setProcessInputLocked(State& s, std::int32_t pid, bool running, const std::optional<std::string>& device);

// This process's own I/O on a device starts or stops (the audio engine on its input device):
// the device's running flags count it. The start answers the machine's generation, which the
// stop passes back, so that a stop after a reset touches nothing.
std::uint64_t deviceIOStarted(AudioObjectID device);
void deviceIOStopped(AudioObjectID device, std::uint64_t generation);
}  // namespace kestrix::sim::detail
