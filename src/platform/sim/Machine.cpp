// The simulated machine's property calls, faults, listeners, scheduled changes and the
// Machine builder.
#include "platform/sim/Machine.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <tuple>

#include "platform/Clock.h"
#include "platform/sim/InjectedFaults.h"
#include "platform/sim/Internal.h"
#include "platform/sim/SimAudioSources.h"
#include "platform/sim/SimCaptureObjectsInternal.h"
#include "platform/sim/SimDeviceScheduler.h"
#include "runtime/NamedThread.h"

namespace kestrix::sim::detail {

using namespace kestrix::platform;

// Returns the one machine state of the process, built with the default machine on first use.
// call_once makes any thread that arrives during that first build wait until it is done, so no
// caller sees a half-built machine.
State& state() {
  // Never destroyed: threads of the machine may outlive static destruction.
  static auto* s = new State();
  static std::once_flag built;
  std::call_once(built, [] {
    // The machine a scenario may replace at once: its devices are not traced, so the trace
    // lists each device of the machine in use once.
    const TraceMuted muted;
    std::lock_guard<std::mutex> lock(s->mutex);
    resetLocked(*s);
    buildDefaultLocked(*s);
  });
  return *s;
}

namespace {

// Maps each recorded Operation to the name of the platform call it stands for; this is the "call"
// field of trace lines. "?" is returned only for a value outside the switch.
const char* operationName(Operation op) {
  switch (op) {
    case Operation::size: return "AudioObjectGetPropertyDataSize";
    case Operation::get: return "AudioObjectGetPropertyData";
    case Operation::set: return "AudioObjectSetPropertyData";
    case Operation::addListener: return "AudioObjectAddPropertyListenerBlock";
    case Operation::removeListener: return "AudioObjectRemovePropertyListenerBlock";
    case Operation::unitGet: return "AudioUnitGetProperty";
  }
  return "?";
}

// Whether `object` is of `kind`: a process tap, or an aggregate device (the only other kind of
// object besides the system, devices, processes and taps).
bool isOfKind(const State& s, AudioObjectID object, ObjectKind kind) {
  // An unknown ID is never of either kind, and neither is the system object.
  auto it = s.objects.find(object);
  if (it == s.objects.end() || object == kAudioObjectSystemObject) return false;
  const bool tap = dynamic_cast<const TapObject*>(it->second.get()) != nullptr;
  if (kind == ObjectKind::tap) return tap;
  // Anything left that is neither a tap, a device nor a process object counts as an aggregate.
  return !tap && s.device(object) == nullptr && s.process(object) == nullptr;
}

// Each optional field of the fault that is set must equal the call's value, and unset fields match
// anything. For example, a fault with only the operation `get` and a selector set matches get
// calls with that selector on every object and scope.
bool matches(const State& s, const Fault& f, Operation op, AudioObjectID object, std::uint32_t selector,
             std::uint32_t scope) {
  return f.operation == op && (!f.object || *f.object == object) && (!f.selector || *f.selector == selector) &&
         (!f.scope || *f.scope == scope) && (!f.objectKind || isOfKind(s, object, *f.objectKind));
}

// The identity under which calls are counted. operator< compares op, object, selector and scope in
// that order so the key can order a std::map.
struct CallKey {
  Operation op;
  AudioObjectID object;
  std::uint32_t selector;
  std::uint32_t scope;
  bool operator<(const CallKey& o) const {
    return std::tie(op, object, selector, scope) < std::tie(o.op, o.object, o.selector, o.scope);
  }
};

// Counters per CallKey, kept apart from State and, like the state, never destroyed. They are
// cleared by resetLocked and read by Machine::callCount.
std::map<CallKey, std::uint64_t>& callCounts() {
  static auto* m = new std::map<CallKey, std::uint64_t>();  // guarded by State::mutex
  return *m;
}

// Builds the fields only when tracing is on, so untraced runs skip the string work. The address
// fields are left out when `a` is null, as for audio unit calls. `extra` is appended after the
// status, so it must start with a comma.
void traceCall(Operation op, AudioObjectID object, const AudioObjectPropertyAddress* a, OSStatus status,
               const std::string& extra = "") {
  if (!tracing()) return;
  std::string fields = "\"call\":" + jsonString(operationName(op)) + ",\"object\":" + std::to_string(object);
  if (a != nullptr) {
    fields += ",\"selector\":" + jsonString(codeText(a->mSelector)) + ",\"scope\":" + jsonString(codeText(a->mScope)) +
              ",\"element\":" + std::to_string(a->mElement);
  }
  fields += ",\"status\":" + std::to_string(status) + extra;
  trace("call", fields);
}

// Body of the single notifier thread. It takes deliveries in queue order, one at a time, and calls
// each block with the lock released, so a listener may call back into the machine.
void notifierLoop() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.notifierCv.wait(lock, [&] { return !s.deliveries.empty(); });
    Delivery d = std::move(s.deliveries.front());
    s.deliveries.pop_front();
    // A block that was removed after its delivery was queued is skipped. The notify still wakes
    // drainNotifications, which waits for the queue to empty.
    const bool registered = std::any_of(s.listeners.begin(), s.listeners.end(),
                                        [&](const ListenerEntry& e) { return e.block.get() == d.block.get(); });
    if (!registered) {
      s.notifierCv.notify_all();
      continue;
    }
    // Marks the block as running so that removing it can wait until this call returns.
    s.inFlightBlock = d.block.get();
    lock.unlock();
    try {
      (*d.block)(1, &d.address);
    } catch (...) {
      // A listener's failure stays with the listener.
    }
    // The delivery's reference to the block is dropped before the lock is taken again, so anything
    // freed with it is freed without the machine lock held.
    d.block.reset();
    lock.lock();
    s.inFlightBlock = nullptr;
    s.notifierCv.notify_all();
  }
}

// Body of the timeline thread. Each pass picks the earliest action; on equal times the lower
// sequence wins, so actions set for the same moment run in the order they were scheduled.
void schedulerLoop() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    if (s.scheduled.empty()) {
      s.schedulerCv.wait(lock, [&] { return !s.scheduled.empty(); });
      continue;
    }
    auto first = std::min_element(s.scheduled.begin(), s.scheduled.end(), [](const auto& x, const auto& y) {
      return x.at < y.at || (x.at == y.at && x.sequence < y.sequence);
    });
    // A due action is removed first and then run without the lock, so it may schedule further
    // actions or call into the machine.
    if (platform::monotonicNow() >= first->at) {
      auto action = std::move(first->action);
      s.scheduled.erase(first);
      lock.unlock();
      action();
      lock.lock();
      continue;
    }
    // Otherwise it sleeps until `at` in machine time, or until the list's size or the generation
    // changes. Example: while it waits for an action at 5.0, scheduling one at 2.0 grows the list
    // from 1 to 2 entries, which wakes the loop so it picks 2.0.
    const double at = first->at;
    const auto count = s.scheduled.size();
    const auto generation = s.generation;
    platform::waitUntil(s.schedulerCv, lock, at,
                        [&] { return s.scheduled.size() != count || s.generation != generation; });
  }
}

}  // namespace

// Counts the call first, so refused calls are counted too. It then walks the faults in the order
// they were added.
std::optional<Fault> recordCallLocked(State& s, Operation op, AudioObjectID object, std::uint32_t selector,
                                      std::uint32_t scope) {
  ++callCounts()[CallKey{op, object, selector, scope}];
  std::optional<Fault> fired;
  for (auto& fs : s.faults) {
    if (!matches(s, fs.fault, op, object, selector, scope)) continue;
    // `matched` counts every matching call, also those before `fromCall` and after the fault has
    // used up its `times`.
    ++fs.matched;
    // A timeline entry runs only on the call where `matched` equals `fromCall`; with `fromCall` 3
    // it runs on the third matching call and never again. It never takes the place of a fault.
    if (fs.then) {
      // Its action needs the machine, which this call holds until it is done.
      if (fs.matched == fs.fault.fromCall) runLater(0, fs.then);
      continue;
    }
    // At most one fault fires per call: the first eligible one in added order. Later matching
    // faults still count the match but do not advance `fired`.
    if (fired) continue;
    // Example with fromCall 2 and times 1: the first match has matched=1 and does not fire, the
    // second fires, and the third fails because fired=1 is not below 1. A negative `times` means
    // no limit.
    if (fs.matched >= fs.fault.fromCall && (fs.fault.times < 0 || fs.fired < fs.fault.times)) {
      ++fs.fired;
      fired = fs.fault;
    }
  }
  return fired;
}

namespace {

// The object a property call acts on, or nothing with `status` set when an injected fault or a
// missing object refuses the call.
Object* objectForCallLocked(State& s, AudioObjectID object, const std::optional<Fault>& fault, OSStatus& status) {
  // A fault carrying a status refuses the call even when the object exists. A fault without one,
  // which only changes sizes or timing, lets the call go on.
  if (fault && fault->status) {
    status = *fault->status;
    return nullptr;
  }
  auto it = s.objects.find(object);
  if (it == s.objects.end()) {
    // An ID not among the objects gives the bad-object error.
    status = kAudioHardwareBadObjectError;
    return nullptr;
  }
  return it->second.get();
}

}  // namespace

// Queues one delivery per matching listener entry. A block registered twice on the same property
// is therefore called twice.
void notifyLocked(State& s, AudioObjectID object, std::uint32_t selector, std::uint32_t scope) {
  constexpr std::uint32_t wildcard = fourCC("****");
  bool queued = false;
  for (const auto& e : s.listeners) {
    if (e.object != object) continue;
    // The listener's selector must equal the notified one or be the wildcard; for scope, a
    // wildcard on either side matches. The element is not compared.
    if (e.address.mSelector != selector && e.address.mSelector != wildcard) continue;
    if (e.address.mScope != scope && e.address.mScope != wildcard && scope != wildcard) continue;
    // The delivered address carries the notified selector and scope with element 0, not the
    // address the listener registered.
    s.deliveries.push_back(Delivery{e.block, AudioObjectPropertyAddress{selector, scope, 0}});
    queued = true;
  }
  if (!queued) return;
  // The notifier thread starts on the first delivery. Its ID is kept so that listener removal and
  // drainNotifications can tell when they run on it and must not wait for themselves.
  if (!s.notifierStarted) {
    s.notifierStarted = true;
    std::thread t = startNamedThread("sim.notifier", notifierLoop);
    s.notifierThreadId = t.get_id();
    t.detach();
  }
  s.notifierCv.notify_all();
}

// The running sequence number gives actions set for the same time first-in, first-out order. The
// timeline thread starts on the first schedule, and the notify makes it look again for the
// earliest action.
void scheduleLocked(State& s, double at, std::function<void()> action) {
  s.scheduled.push_back(ScheduledAction{at, s.scheduleSequence++, std::move(action)});
  if (!s.schedulerStarted) {
    s.schedulerStarted = true;
    startNamedThread("sim.timeline", schedulerLoop).detach();
  }
  s.schedulerCv.notify_all();
}

// Any selector other than default input or default output goes to the system-output slot.
void setDefaultLocked(State& s, std::uint32_t selector, AudioObjectID device) {
  AudioObjectID* slot = selector == kAudioHardwarePropertyDefaultInputDevice    ? &s.defaultInput
                        : selector == kAudioHardwarePropertyDefaultOutputDevice ? &s.defaultOutput
                                                                                : &s.defaultSystemOutput;
  // Setting the device that is already the default neither traces nor notifies.
  if (*slot == device) return;
  *slot = device;
  const char* which = selector == kAudioHardwarePropertyDefaultInputDevice    ? "input"
                      : selector == kAudioHardwarePropertyDefaultOutputDevice ? "output"
                                                                              : "systemOutput";
  std::string uid;
  // The UID stays empty when the ID is not a device, such as 0 for "no default".
  if (const DeviceObject* d = s.device(device)) uid = d->config.uid;
  trace("defaultDeviceChanged",
        "\"which\":" + jsonString(which) + ",\"device\":" + std::to_string(device) + ",\"uid\":" + jsonString(uid));
  notifyLocked(s, kAudioObjectSystemObject, selector);
}

// While this count is above zero, drainNotifications keeps waiting.
void beginMachinePost() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.machinePosts;
}

// Wakes the waiters because the count may just have reached zero.
void endMachinePost() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  --s.machinePosts;
  s.notifierCv.notify_all();
}

// Each call gets a thread of its own, so a slow or delayed `fn` holds up no other. Nothing checks
// the generation, so `fn` runs even after a reset.
void runLater(double delay, std::function<void()> fn) {
  startNamedThread("sim.later", [delay, fn = std::move(fn)] {
    platform::sleepFor(delay);
    fn();
  }).detach();
}

// Sound-board timeline changes are reset here so they end together with the machine.
void resetLocked(State& s) {
  SoundBoard::instance().reset();  // timeline changes of signals and sounds end with the machine
  s.objects.clear();
  s.objects.emplace(kAudioObjectSystemObject, std::make_unique<SystemObject>());
  s.deviceOrder.clear();
  s.processOrder.clear();
  s.nextId = 40;
  s.defaultInput = s.defaultOutput = s.defaultSystemOutput = 0;
  s.osMajor = 14;
  s.osMinor = 5;
  s.osPatch = 0;
  s.pid = 0;
  s.microphone = MicrophonePermission{};
  s.screen = ScreenPermission{};
  s.inputMonitoring = InputMonitoringPermission{};
  s.displays.clear();
  s.mainDisplay = 0;
  s.faults.clear();
  // Injected faults are cleared along with this machine's own faults and call counters.
  clearInjectedFaults();
  callCounts().clear();
  s.permissionRequests = 0;
  s.listeners.clear();
  s.deliveries.clear();
  s.scheduled.clear();
  // Bumping the generation lets code that kept an older value, such as the I/O stop, ignore work
  // from before the reset. Both condition variables are woken so the scheduler looks again and
  // drain waiters re-check; a listener call already in flight still finishes.
  ++s.generation;
  s.schedulerCv.notify_all();
  s.notifierCv.notify_all();
  // Audio units handed out before stay valid (callers may still hold them) but follow the
  // new machine's default input.
  for (auto& u : s.units) u->device.reset();
}

// IDs come from one counter shared with process objects, so no two objects get the same ID until
// the next reset. The device goes to the end of the system order, and the defaults are left as
// they are.
AudioObjectID addDeviceLocked(State& s, const DeviceSpec& device) {
  const AudioObjectID id = s.nextId++;
  s.objects.emplace(id, std::make_unique<DeviceObject>(id, device));
  s.deviceOrder.push_back(id);
  trace("deviceAdded", "\"device\":" + std::to_string(id) + ",\"uid\":" + jsonString(device.uid));
  notifyLocked(s, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  return id;
}

// Example: with the order [A output-only, B with 2 input channels], input gives B and output gives
// A. With no device at all, it gives 0.
AudioObjectID defaultDeviceFor(const State& s, bool input) {
  for (AudioObjectID id : s.deviceOrder) {
    const DeviceObject* d = s.device(id);
    if (d != nullptr && (input ? d->config.inputChannels() : d->config.outputChannels()) > 0) return id;
  }
  return 0;
}

// An ID that is not a device is ignored.
void removeDeviceLocked(State& s, AudioObjectID id) {
  const DeviceObject* d = s.device(id);
  if (d == nullptr) return;
  trace("deviceRemoved", "\"device\":" + std::to_string(id) + ",\"uid\":" + jsonString(d->config.uid));
  // The device leaves the objects and the order before any default is chosen again, so
  // defaultDeviceFor cannot pick it back.
  s.objects.erase(id);
  s.deviceOrder.erase(std::remove(s.deviceOrder.begin(), s.deviceOrder.end(), id), s.deviceOrder.end());
  notifyLocked(s, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  if (s.defaultInput == id) setDefaultLocked(s, kAudioHardwarePropertyDefaultInputDevice, defaultDeviceFor(s, true));
  if (s.defaultOutput == id) setDefaultLocked(s, kAudioHardwarePropertyDefaultOutputDevice, defaultDeviceFor(s, false));
  if (s.defaultSystemOutput == id) {
    setDefaultLocked(s, kAudioHardwarePropertyDefaultSystemOutputDevice, defaultDeviceFor(s, false));
  }
  // Listeners registered on the removed device are dropped last, after the system-level
  // notifications are queued.
  s.listeners.erase(std::remove_if(s.listeners.begin(), s.listeners.end(),
                                   [id](const ListenerEntry& e) { return e.object == id; }),
                    s.listeners.end());
}

// Shares the ID counter with devices. Unlike a device, it writes no trace line.
AudioObjectID addProcessLocked(State& s, const ProcessSpec& process) {
  const AudioObjectID id = s.nextId++;
  s.objects.emplace(id, std::make_unique<ProcessObject>(id, process));
  s.processOrder.push_back(id);
  notifyLocked(s, kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  return id;
}

}  // namespace kestrix::sim::detail

// ---- the platform API ----
namespace kestrix::platform {

using namespace kestrix::sim::detail;
using kestrix::sim::Operation;

// Asks the object's read and throws the value away. This check is neither counted nor traced, and
// no fault applies to it.
bool AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  if (address == nullptr) return false;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.objects.find(object);
  if (it == s.objects.end()) return false;
  PropertyValue v;
  const OSStatus status = it->second->read(s, *address, v);
  stringRelease(v.ownedString);
  return status == noErr;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        std::uint32_t, const void*, std::uint32_t* outDataSize) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Missing pointers are refused after locking but before counting, so such calls are neither
  // counted nor traced.
  if (address == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  const auto fault = recordCallLocked(s, Operation::size, object, address->mSelector, address->mScope);
  OSStatus status = noErr;
  std::uint32_t size = 0;
  if (Object* o = objectForCallLocked(s, object, fault, status)) {
    PropertyValue v;
    status = o->read(s, *address, v);
    stringRelease(v.ownedString);
    size = static_cast<std::uint32_t>(v.bytes.size());
    // A fault's reportedSize replaces the size of a successful read only.
    if (status == noErr && fault && fault->reportedSize) size = *fault->reportedSize;
  }
  // On failure the caller's size is left untouched.
  if (status == noErr) *outDataSize = size;
  traceCall(Operation::size, object, address, status, status == noErr ? ",\"size\":" + std::to_string(size) : "");
  return status;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t, const void*, std::uint32_t* ioDataSize, void* outData) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (address == nullptr || ioDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  const auto fault = recordCallLocked(s, Operation::get, object, address->mSelector, address->mScope);
  OSStatus status = noErr;
  std::uint32_t delivered = 0;
  if (Object* o = objectForCallLocked(s, object, fault, status)) {
    PropertyValue v;
    status = o->read(s, *address, v);
    if (status == noErr) {
      // A null buffer means a capacity of 0, which is success with 0 bytes delivered.
      const std::uint32_t capacity = outData == nullptr ? 0 : *ioDataSize;
      std::size_t n = std::min<std::size_t>(capacity, v.bytes.size());
      if (fault && fault->deliveredBytes) n = std::min<std::size_t>(n, *fault->deliveredBytes);
      // Example: an 8-byte string reference with a capacity of 4 delivers 0 bytes rather than half
      // a pointer.
      if (v.ownedString != nullptr && n < sizeof(StringRef)) {
        n = 0;  // a string reference is delivered whole or not at all
      }
      if (n > 0) std::memcpy(outData, v.bytes.data(), n);
      delivered = static_cast<std::uint32_t>(n);
      // Ownership passes to the caller only when the whole reference was copied; otherwise the
      // release below frees it.
      if (v.ownedString != nullptr && n == sizeof(StringRef)) v.ownedString = nullptr;  // the caller owns it now
    }
    stringRelease(v.ownedString);
  }
  if (status == noErr) *ioDataSize = delivered;
  traceCall(Operation::get, object, address, status,
            status == noErr ? ",\"bytes\":" + std::to_string(delivered) : "");
  return status;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t, const void*, std::uint32_t dataSize, const void* data) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  const auto fault = recordCallLocked(s, Operation::set, object, address->mSelector, address->mScope);
  // The lock is released while the delayed call sleeps, so other calls and threads go on. The
  // object is looked up only after the lock is taken again, so one removed meanwhile gives the
  // bad-object error.
  if (fault && fault->delay) {
    // A call the machine answers late; the rest of the machine goes on meanwhile.
    trace("callDelayed", "\"operation\":\"set\",\"object\":" + std::to_string(object) + ",\"selector\":" +
                             jsonString(codeText(address->mSelector)));
    lock.unlock();
    platform::sleepFor(*fault->delay);
    lock.lock();
  }
  OSStatus status = noErr;
  std::string value;
  // Only 4-byte values are copied into the trace line.
  if (data != nullptr && dataSize == 4) {
    std::uint32_t v = 0;
    std::memcpy(&v, data, 4);
    value = ",\"value\":" + std::to_string(v);
  }
  if (Object* o = objectForCallLocked(s, object, fault, status)) {
    status = o->write(s, *address, static_cast<const std::byte*>(data), dataSize);
  }
  traceCall(Operation::set, object, address, status, value);
  return status;
}

// Refused before counting when the address or block is missing. The same block may be added more
// than once, and each entry gets its own deliveries.
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             AudioObjectPropertyListenerBlock block) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (address == nullptr || !block) return kAudioHardwareIllegalOperationError;
  const auto fault = recordCallLocked(s, Operation::addListener, object, address->mSelector, address->mScope);
  OSStatus status = noErr;
  if (objectForCallLocked(s, object, fault, status) != nullptr) {
    s.listeners.push_back(ListenerEntry{object, *address, std::move(block)});
  }
  traceCall(Operation::addListener, object, address, status);
  if (status == noErr) {
    trace("listenerAdded", "\"object\":" + std::to_string(object) + ",\"selector\":" +
                               jsonString(codeText(address->mSelector)));
  }
  return status;
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                AudioObjectPropertyListenerBlock block) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (address == nullptr || !block) return kAudioHardwareIllegalOperationError;
  const auto fault = recordCallLocked(s, Operation::removeListener, object, address->mSelector, address->mScope);
  OSStatus status = noErr;
  if (objectForCallLocked(s, object, fault, status) != nullptr) {
    // An entry matches on object, full address including element, and block identity. Only the
    // first matching entry is removed.
    auto it = std::find_if(s.listeners.begin(), s.listeners.end(), [&](const ListenerEntry& e) {
      return e.object == object && e.address == *address && e.block.get() == block.get();
    });
    if (it == s.listeners.end()) {
      // Removing a block that is not registered gives the unknown-property error.
      status = kAudioHardwareUnknownPropertyError;
    } else {
      s.listeners.erase(it);
    }
  }
  traceCall(Operation::removeListener, object, address, status);
  if (status != noErr) return status;
  trace("listenerRemoved", "\"object\":" + std::to_string(object) + ",\"selector\":" +
                               jsonString(codeText(address->mSelector)));
  // Wait for an in-flight call of this block, unless we are that call's thread.
  if (std::this_thread::get_id() != s.notifierThreadId) {
    // Once this returns, the block is not running on the notifier thread. On that thread itself,
    // waiting would wait for its own call forever, so it is skipped.
    const void* target = block.get();
    s.notifierCv.wait(lock, [&] { return s.inFlightBlock != target; });
  }
  return noErr;
}

// Counted under object 0 with the property as selector. Only the current-device property is
// answered.
OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                              AudioUnitElement, void* outData, std::uint32_t* ioDataSize) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (unit == nullptr) return kAudioUnitErr_InvalidParameter;
  const auto fault = recordCallLocked(s, Operation::unitGet, 0, property, scope);
  OSStatus status = noErr;
  if (fault && fault->status) {
    status = *fault->status;
  } else if (property != kAudioOutputUnitProperty_CurrentDevice) {
    status = kAudioUnitErr_InvalidProperty;
  } else if (ioDataSize == nullptr || outData == nullptr || *ioDataSize < sizeof(AudioObjectID)) {
    status = kAudioUnitErr_InvalidPropertyValue;
  } else {
    // A unit created without a device reports the default input as it is at the moment of the
    // call.
    const AudioObjectID device = unit->device.value_or(s.defaultInput);
    std::memcpy(outData, &device, sizeof device);
    *ioDataSize = sizeof device;
  }
  traceCall(Operation::unitGet, 0, nullptr, status, ",\"property\":" + std::to_string(property));
  return status;
}

}  // namespace kestrix::platform

// ---- the builder ----
namespace kestrix::sim {

using namespace kestrix::sim::detail;

// The channel count of a side is the sum over its streams. For example, streams {2, 1} give 3.
std::uint32_t DeviceSpec::inputChannels() const {
  std::uint32_t n = 0;
  for (auto c : inputStreams) n += c;
  return n;
}
std::uint32_t DeviceSpec::outputChannels() const {
  std::uint32_t n = 0;
  for (auto c : outputStreams) n += c;
  return n;
}

// A channel count of 0 leaves the device with no input streams, so defaultDeviceFor never picks it
// for input.
DeviceSpec DeviceSpec::input(std::string name, std::string uid, std::uint32_t channels, std::uint32_t transport,
                             double rate) {
  DeviceSpec d;
  d.name = std::move(name);
  d.uid = std::move(uid);
  d.transport = transport;
  if (channels > 0) d.inputStreams = {channels};
  d.nominalRate = rate;
  return d;
}

DeviceSpec DeviceSpec::output(std::string name, std::string uid, std::uint32_t channels, std::uint32_t transport,
                              double rate) {
  DeviceSpec d;
  d.name = std::move(name);
  d.uid = std::move(uid);
  d.transport = transport;
  if (channels > 0) d.outputStreams = {channels};
  d.nominalRate = rate;
  return d;
}

Machine::Machine() = default;

// Calls state() so the default machine exists before the builder is first used.
Machine& Machine::instance() {
  static auto* m = new Machine();
  state();
  return *m;
}

Machine& machine() { return Machine::instance(); }

// The lock is released before resetClock and drainNotifications. Draining takes the lock itself
// and waits for any listener call still running from before the reset.
void Machine::resetEmpty() {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    resetLocked(s);
  }
  resetClock();
  drainNotifications();
}

// The same as resetEmpty, but the default machine is built under the same lock, so no call sees
// the empty machine in between.
void Machine::resetDefault() {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    resetLocked(s);
    buildDefaultLocked(s);
  }
  resetClock();
  drainNotifications();
}

void Machine::setTraceFile(const std::string& path) { setTracePath(path); }

AudioObjectID Machine::addDevice(const DeviceSpec& device) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return addDeviceLocked(s, device);
}

void Machine::removeDevice(AudioObjectID device) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  removeDeviceLocked(s, device);
}

void Machine::setDeviceNominalRate(AudioObjectID device, double rate) {
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    DeviceObject* d = s.device(device);
    if (d == nullptr) return;
    // The stored formats follow the new rate so the device reports one rate everywhere.
    d->config.nominalRate = rate;  // a device may report a rate that is no rate (0, NaN)
    for (auto* format : {&d->config.inputFormat, &d->config.outputFormat}) {
      if (*format) (*format)->mSampleRate = rate;
    }
    trace("nominalRateChanged", "\"device\":" + std::to_string(device) + ",\"rate\":" + std::to_string(rate));
    // Three notifications: nominal rate, then the input and output stream formats.
    notifyLocked(s, device, platform::kAudioDevicePropertyNominalSampleRate);
    notifyLocked(s, device, platform::kAudioDevicePropertyStreamFormat, platform::kAudioObjectPropertyScopeInput);
    notifyLocked(s, device, platform::kAudioDevicePropertyStreamFormat, platform::kAudioObjectPropertyScopeOutput);
  }
  // Runs outside the lock, and only for a positive rate.
  if (rate > 0) followDeviceRate(device);
}

void Machine::setDeviceStreamFormat(AudioObjectID device, bool input,
                                    const platform::AudioStreamBasicDescription& format) {
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    DeviceObject* d = s.device(device);
    // The `!(>0)` form also refuses a NaN rate, and an unknown device is ignored.
    if (d == nullptr || !(format.mSampleRate > 0)) return;
    (input ? d->config.inputFormat : d->config.outputFormat) = format;
    auto& streams = input ? d->config.inputStreams : d->config.outputStreams;
    // A side with one stream or none takes the format's channel count as its only stream; a side
    // with several streams keeps them.
    if (streams.size() <= 1) streams = {format.mChannelsPerFrame};
    d->config.nominalRate = format.mSampleRate;
    // The other side's format and the nominal rate take the new rate too, so the device keeps one
    // rate.
    for (auto* other : {&d->config.inputFormat, &d->config.outputFormat}) {
      if (*other) (*other)->mSampleRate = format.mSampleRate;
    }
    trace("streamFormatChanged", "\"device\":" + std::to_string(device) + ",\"scope\":" +
                                     jsonString(input ? "input" : "output") + ",\"rate\":" +
                                     std::to_string(format.mSampleRate) + ",\"channels\":" +
                                     std::to_string(format.mChannelsPerFrame));
    notifyLocked(s, device, platform::kAudioDevicePropertyStreamFormat,
                 input ? platform::kAudioObjectPropertyScopeInput : platform::kAudioObjectPropertyScopeOutput);
    notifyLocked(s, device, platform::kAudioDevicePropertyNominalSampleRate);
  }
  followDeviceRate(device);
}

// Returns the first device in system order with this UID, or nothing when none has it.
std::optional<AudioObjectID> Machine::deviceByUID(const std::string& uid) const {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (AudioObjectID id : s.deviceOrder) {
    if (const DeviceObject* d = s.device(id); d != nullptr && d->config.uid == uid) return id;
  }
  return std::nullopt;
}

// Takes any ID as given, including one that is not a device.
void Machine::setDefaultInput(AudioObjectID device) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  setDefaultLocked(s, platform::kAudioHardwarePropertyDefaultInputDevice, device);
}

void Machine::setDefaultOutput(AudioObjectID device) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  setDefaultLocked(s, platform::kAudioHardwarePropertyDefaultOutputDevice, device);
}

void Machine::setDefaultSystemOutput(AudioObjectID device) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  setDefaultLocked(s, platform::kAudioHardwarePropertyDefaultSystemOutputDevice, device);
}

AudioObjectID Machine::addProcess(const ProcessSpec& process) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return addProcessLocked(s, process);
}

// An ID that is not a process object is ignored.
void Machine::removeProcess(AudioObjectID process) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.process(process) == nullptr) return;
  s.objects.erase(process);
  s.processOrder.erase(std::remove(s.processOrder.begin(), s.processOrder.end(), process), s.processOrder.end());
  notifyLocked(s, platform::kAudioObjectSystemObject, platform::kAudioHardwarePropertyProcessObjectList);
}

// An unknown process ID is ignored.
void Machine::setProcessRunningInput(AudioObjectID process, bool running, const std::optional<std::string>& device) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (ProcessObject* p = s.process(process)) setProcessInputLocked(s, *p, running, device);
}

// Stored only. No listener is notified, and the change shows at the next read.
void Machine::setOSVersion(std::int64_t major, std::int64_t minor, std::int64_t patch) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.osMajor = major;
  s.osMinor = minor;
  s.osPatch = patch;
}

void Machine::setMicrophonePermission(const MicrophonePermission& permission) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.microphone = permission;
}

void Machine::setScreenPermission(const ScreenPermission& permission) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.screen = permission;
}

void Machine::setInputMonitoringPermission(const InputMonitoringPermission& permission) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.inputMonitoring = permission;
}

void Machine::setDisplays(const std::vector<platform::Display>& displays, platform::DisplayID mainDisplay) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.displays = displays;
  s.mainDisplay = mainDisplay;
}

void Machine::setProcessID(std::int32_t pid) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.pid = pid;
}

void Machine::setClock(ClockMode mode, double factor) { configureClock(mode, factor, std::nullopt); }

void Machine::setOrderedDeviceCycles(bool ordered) { DeviceScheduler::instance().setOrdered(ordered); }

// Counters start at 0, so a fault added mid-run counts only calls made after it. With `then` left
// empty, it is a plain fault.
void Machine::addFault(const Fault& fault) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.faults.push_back(FaultState{fault, 0, 0});
}

// Call counters are left as they are.
void Machine::clearFaults() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.faults.clear();
}

// The unit is owned by the state and stays valid across resets, so the returned pointer is never
// dangling.
platform::AudioUnit Machine::createAudioUnit(std::optional<AudioObjectID> device) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.units.push_back(std::make_unique<platform::AudioUnitInstance>());
  s.units.back()->device = device;
  return s.units.back().get();
}

// Sums every counter of the filter's operation; each filter field that is unset matches all
// values.
std::uint64_t Machine::callCount(const CallCountFilter& filter) const {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::uint64_t total = 0;
  for (const auto& [key, count] : callCounts()) {
    if (key.op != filter.operation) continue;
    if (filter.object && *filter.object != key.object) continue;
    if (filter.selector && *filter.selector != key.selector) continue;
    if (filter.scope && *filter.scope != key.scope) continue;
    total += count;
  }
  return total;
}

std::uint64_t Machine::permissionRequestCount() const {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.permissionRequests;
}

std::uint64_t Machine::listenerCount() const {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.listeners.size();
}

AudioObjectID Machine::defaultInput() const {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.defaultInput;
}

AudioObjectID Machine::defaultOutput() const {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.defaultOutput;
}

AudioObjectID Machine::defaultSystemOutput() const {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.defaultSystemOutput;
}

void Machine::drainNotifications() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  // On the notifier thread this returns at once, since it would otherwise wait for its own call.
  if (std::this_thread::get_id() == s.notifierThreadId) return;
  // Waits until the queue is empty, no block is running and no machine post is pending. Deliveries
  // that a listener queues during its call are waited for as well.
  s.notifierCv.wait(lock,
                    [&] { return s.deliveries.empty() && s.inFlightBlock == nullptr && s.machinePosts == 0; });
}

}  // namespace kestrix::sim
