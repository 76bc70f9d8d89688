// Simulated aggregate devices and device I/O. A private aggregate device wraps process taps and
// is clocked by the output device that was the default when it was made: its rate, clock skew
// and I/O buffer sizes are that device's, and follow its rate changes. Starting I/O with a
// registered block adds a device stream to the device scheduler: every cycle renders what the
// tapped processes play at the instants of the device's clock into a buffer list in the tap's
// format and calls the block on the stream's own thread.
// GCC 12 reports a null dereference inside std::variant for the description lookups.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/AggregateDevice.h"
#include "platform/PcmBuffer.h"
#include "platform/FaultHook.h"
#include "platform/ProcessTap.h"
#include "platform/sim/Internal.h"
#include "platform/sim/SimAudioSources.h"
#include "platform/sim/SimCaptureObjects.h"
#include "platform/sim/SimCaptureObjectsInternal.h"
#include "platform/sim/SimDeviceScheduler.h"

namespace kestrix::platform {
// One registered I/O block. Its address is the handle returned as the AudioDeviceIOProcID, and
// `stream` is 0 whenever the block is not running in the device scheduler.
struct AudioDeviceIOProcInstance {
  AudioObjectID device = 0;
  // Held through a shared_ptr so the scheduler callback can copy it and keep the block alive apart
  // from this record.
  std::shared_ptr<const AudioDeviceIOBlock> block;
  sim::DeviceScheduler::StreamId stream = 0;
};
}  // namespace kestrix::platform

namespace kestrix::sim::detail {

using namespace kestrix::platform;

namespace {

// Allocated once and never deleted, so the slot stays valid even while other static objects are
// being destroyed.
FaultHookSlot<CaptureObjectFaultHook>& faultSlot() {
  static auto* slot = new FaultHookSlot<CaptureObjectFaultHook>();
  return *slot;
}

// Registered I/O blocks, owned here and keyed by their own address so a handle can be looked up
// directly, plus a log of capture event words; all guarded by `mutex`.
struct Registry {
  std::mutex mutex;
  std::map<AudioDeviceIOProcInstance*, std::unique_ptr<AudioDeviceIOProcInstance>> procs;
  std::vector<std::string> events;
};

// Leaked on purpose like the fault slot, so it outlives static destruction.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// What one tapped stream renders: the processes the tap takes and their sounds.
struct TapRender {
  std::vector<AudioObjectID> processes;
  // With `exclusive` true, the listed processes are left out and every other process is rendered;
  // with false, only the listed ones are. Example: processes {7}, exclusive true, renders every
  // process except 7.
  bool exclusive = true;
  // Set to 1 for a mono tap and 2 otherwise when I/O starts; it fixes how many planes and buffers
  // each cycle fills.
  std::uint32_t channels = 1;
};

class AggregateObject : public Object {
 public:
  AggregateObject(AudioObjectID id, std::string deviceName, std::string deviceUID)
      : Object(id), name(std::move(deviceName)), uid(std::move(deviceUID)) {}
  // Answers property reads. The rate comes live from the clock device, so it follows that device's
  // rate changes; "is running" is 1 while at least one started I/O block counts on this device.
  OSStatus read(const State& s, const AudioObjectPropertyAddress& a, PropertyValue& out) const override {
    switch (a.mSelector) {
      case kAudioDevicePropertyDeviceUID: out = PropertyValue::string(uid); return noErr;
      case kAudioObjectPropertyName: out = PropertyValue::string(name); return noErr;
      case kAudioDevicePropertyNominalSampleRate: out = PropertyValue::of(rateNow(s)); return noErr;
      case kAudioDevicePropertyTransportType: out = PropertyValue::of(kAudioDeviceTransportTypeAggregate); return noErr;
      case kAudioDevicePropertyDeviceIsRunning: {
        const std::uint32_t running = runningCount > 0 ? 1 : 0;
        out = PropertyValue::of(running);
        return noErr;
      }
      default: return kAudioHardwareUnknownPropertyError;
    }
  }

  // The clock device's rate now; 0 when there is no clock device (or it is gone).
  double rateNow(const State& s) const {
    // A clock id of 0, or a device that is no longer there, falls into the null case here.
    const DeviceObject* d = s.device(clockDevice);
    return d != nullptr ? d->config.nominalRate : 0.0;
  }

  std::string name;
  std::string uid;
  AudioObjectID clockDevice = 0;
  std::vector<AudioObjectID> taps;
  // Incremented by AudioDeviceStart and decremented, never below 0, by Stop and by destroying a
  // running I/O block.
  std::uint32_t runningCount = 0;
};

AggregateObject* aggregate(const State& s, AudioObjectID id) {
  auto it = s.objects.find(id);
  // Returns null both for unknown ids and for objects of other kinds, so callers can use it as a
  // type check.
  return it == s.objects.end() ? nullptr : dynamic_cast<AggregateObject*>(it->second.get());
}

// Renders one cycle of the tapped processes' sound into `channels` planar buffers.
void renderTaps(const TapRender& tap, const DeviceCycle& cycle, std::vector<std::vector<float>>& planes) {
  // Kept per thread and reused each cycle so the list does not reallocate; each stream thread has
  // its own copy.
  thread_local std::vector<PlayingSound> sounds;
  sounds.clear();
  {
    State& s = state();
    // The state lock is held only while sounds are collected; mixing runs after it is released.
    std::lock_guard lock(s.mutex);
    for (AudioObjectID p : s.processOrder) {
      const bool listed = std::find(tap.processes.begin(), tap.processes.end(), p) != tap.processes.end();
      // Skips a process when its membership matches the exclusive flag, which selects "all but
      // listed" or "only listed".
      if (listed == tap.exclusive) continue;
      if (const ProcessObject* process = s.process(p)) {
        sounds.push_back(SoundBoard::instance().processSound(process->config.pid, process->config.soundJson,
                                                            process->config.runningOutput));
      }
    }
  }
  std::vector<float*> pointers;
  for (auto& plane : planes) {
    // Planes are reset to silence each cycle before mixing.
    std::fill(plane.begin(), plane.end(), 0.0F);
    pointers.push_back(plane.data());
  }
  mixSounds(sounds, cycle, pointers.data(), static_cast<std::uint32_t>(pointers.size()));
}

}  // namespace

// A set hook's result replaces the call: a status makes the public function fail with it, nullopt
// lets it go on.
std::optional<OSStatus> captureObjectFault(CaptureObjectCall call) {
  if (auto hook = faultSlot().get()) return (*hook)(call);
  return std::nullopt;
}

void recordCaptureEvent(const std::string& word) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.events.push_back(word);
}

// Run when a device's rate changes: notifies rate listeners of aggregates clocked by it and format
// listeners of taps clocked by it, then retimes every running stream on those aggregates. The
// state lock and the registry lock are taken one after the other, never together, and the
// scheduler is called with neither held.
void followDeviceRate(AudioObjectID device) {
  std::vector<AudioObjectID> aggregates;
  double rate = 0;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const DeviceObject* d = s.device(device);
    // An unknown device changes nothing.
    if (d == nullptr) return;
    rate = d->config.nominalRate;
    for (const auto& [id, object] : s.objects) {
      if (const auto* agg = dynamic_cast<const AggregateObject*>(object.get()); agg != nullptr && agg->clockDevice == device) {
        aggregates.push_back(id);
        notifyLocked(s, id, kAudioDevicePropertyNominalSampleRate);
      }
      if (const auto* tap = dynamic_cast<const TapObject*>(object.get()); tap != nullptr && tap->clockDevice == device) {
        notifyLocked(s, id, kAudioTapPropertyFormat);
      }
    }
  }
  std::vector<DeviceScheduler::StreamId> streams;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [handle, proc] : r.procs) {
      // Only running blocks (stream not 0) on an affected aggregate are retimed.
      if (proc->stream != 0 && std::find(aggregates.begin(), aggregates.end(), proc->device) != aggregates.end()) {
        streams.push_back(proc->stream);
      }
    }
  }
  for (auto stream : streams) DeviceScheduler::instance().setStreamRate(stream, rate);
}

}  // namespace kestrix::sim::detail

namespace kestrix::sim {

// Tap and aggregate objects are counted under the state lock, which is released before I/O blocks
// are counted under the registry lock; `running` counts blocks that have a stream.
CaptureObjectCounts captureObjectCounts() {
  CaptureObjectCounts c;
  {
    auto& s = detail::state();
    std::lock_guard lock(s.mutex);
    for (const auto& [id, object] : s.objects) {
      if (dynamic_cast<const detail::TapObject*>(object.get()) != nullptr) ++c.taps;
      if (dynamic_cast<const detail::AggregateObject*>(object.get()) != nullptr) ++c.aggregates;
    }
  }
  auto& r = detail::registry();
  std::lock_guard lock(r.mutex);
  c.ioProcs = r.procs.size();
  for (const auto& [id, proc] : r.procs) {
    if (proc->stream != 0) ++c.running;
  }
  return c;
}

std::vector<std::string> captureObjectEvents() {
  auto& r = detail::registry();
  std::lock_guard lock(r.mutex);
  // Returns a copy, so the caller can read it while events keep being recorded.
  return r.events;
}

void clearCaptureObjectEvents() {
  auto& r = detail::registry();
  std::lock_guard lock(r.mutex);
  r.events.clear();
}

}  // namespace kestrix::sim

namespace kestrix::platform {

using sim::detail::AggregateObject;
using sim::detail::captureObjectFault;
using sim::detail::recordCaptureEvent;
using sim::detail::trace;

void setCaptureObjectFaultHook(CaptureObjectFaultHook hook) { sim::detail::faultSlot().set(std::move(hook)); }

OSStatus AudioHardwareCreateAggregateDevice(const AggregateDeviceDescription& description,
                                            AudioObjectID* outDeviceID) {
  // Null output pointer is refused before anything else; otherwise the id is zeroed first so every
  // failure path below leaves 0.
  if (outDeviceID == nullptr) return kAudioHardwareIllegalOperationError;
  *outDeviceID = 0;
  if (auto status = captureObjectFault(CaptureObjectCall::createAggregateDevice)) {
    trace("aggregateCreateFailed", "\"status\":" + std::to_string(*status));
    return *status;
  }
  auto textOf = [&](const char* key) -> std::string {
    auto it = description.find(key);
    // A missing key or a value that is not text yields an empty string.
    if (it == description.end() || it->second.text() == nullptr) return {};
    return *it->second.text();
  };
  const std::string uid = textOf(kAudioAggregateDeviceUIDKey);
  // The UID is the only required key; the name may be empty.
  if (uid.empty()) return kAudioHardwareIllegalOperationError;

  auto& s = sim::detail::state();
  AudioObjectID id = 0;
  {
    std::lock_guard lock(s.mutex);
    auto device = std::make_unique<AggregateObject>(0, textOf(kAudioAggregateDeviceNameKey), uid);
    // Taps named by UUID.
    auto taps = description.find(kAudioAggregateDeviceTapListKey);
    if (taps != description.end() && taps->second.array() != nullptr) {
      for (const auto& entry : *taps->second.array()) {
        const auto* dict = entry.dictionary();
        if (dict == nullptr) continue;
        auto u = dict->find(kAudioSubTapUIDKey);
        if (u == dict->end() || u->second.text() == nullptr) continue;
        for (const auto& [objectId, object] : s.objects) {
          const auto* tap = dynamic_cast<const sim::detail::TapObject*>(object.get());
          if (tap != nullptr && tap->description.uuid == *u->second.text()) device->taps.push_back(objectId);
        }
      }
    }
    // The id is taken only after the taps are resolved, under the same lock that inserts the
    // object.
    id = s.nextId++;
    auto object = std::make_unique<AggregateObject>(id, device->name, device->uid);
    // The clock device is fixed here: the default output, or the default system output when there
    // is none. Later changes of the default do not move it; if the chosen device is absent, the
    // rate reads 0 and AudioDeviceStart refuses.
    object->clockDevice = s.defaultOutput != 0 ? s.defaultOutput : s.defaultSystemOutput;
    object->taps = device->taps;
    s.objects[id] = std::move(object);
  }
  *outDeviceID = id;
  recordCaptureEvent("aggregateCreated");
  trace("aggregateCreated", "\"device\":" + std::to_string(id) + ",\"uid\":" + sim::detail::jsonString(uid));
  return noErr;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) {
  if (auto status = captureObjectFault(CaptureObjectCall::destroyAggregateDevice)) {
    trace("aggregateDestroyFailed",
          "\"device\":" + std::to_string(device) + ",\"status\":" + std::to_string(*status));
    return *status;
  }
  // I/O blocks still registered on the device end with it.
  std::vector<std::unique_ptr<AudioDeviceIOProcInstance>> orphans;
  {
    auto& r = sim::detail::registry();
    std::lock_guard lock(r.mutex);
    for (auto it = r.procs.begin(); it != r.procs.end();) {
      if (it->second->device == device) {
        orphans.push_back(std::move(it->second));
        it = r.procs.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& proc : orphans) {
    if (proc->stream != 0) sim::DeviceScheduler::instance().removeStream(proc->stream);
  }
  auto& s = sim::detail::state();
  {
    std::lock_guard lock(s.mutex);
    auto it = s.objects.find(device);
    if (it == s.objects.end() || dynamic_cast<AggregateObject*>(it->second.get()) == nullptr) {
      // Reached after any blocks on this id were already removed above.
      return kAudioHardwareBadObjectError;
    }
    s.objects.erase(it);
  }
  recordCaptureEvent("aggregateDestroyed");
  trace("aggregateDestroyed", "\"device\":" + std::to_string(device));
  return noErr;
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID device,
                                            void* dispatchQueue, AudioDeviceIOBlock block) {
  // Only a non-empty block with a null dispatch queue is accepted.
  if (outIOProcID == nullptr || !block || dispatchQueue != nullptr) return kAudioHardwareIllegalOperationError;
  *outIOProcID = nullptr;
  if (auto status = captureObjectFault(CaptureObjectCall::createIOProc)) {
    trace("ioProcCreateFailed", "\"device\":" + std::to_string(device) + ",\"status\":" + std::to_string(*status));
    return *status;
  }
  {
    auto& s = sim::detail::state();
    std::lock_guard lock(s.mutex);
    // The device is checked to be an aggregate here, then the state lock is released before the
    // block is registered.
    if (sim::detail::aggregate(s, device) == nullptr) return kAudioHardwareBadDeviceError;
  }
  auto proc = std::make_unique<AudioDeviceIOProcInstance>();
  proc->device = device;
  proc->block = std::make_shared<const AudioDeviceIOBlock>(std::move(block));
  AudioDeviceIOProcInstance* handle = proc.get();
  {
    auto& r = sim::detail::registry();
    std::lock_guard lock(r.mutex);
    r.procs[handle] = std::move(proc);
    // Event recorded under the same registry lock as the insertion.
    r.events.emplace_back("ioProcCreated");
  }
  *outIOProcID = handle;
  trace("ioProcCreated", "\"device\":" + std::to_string(device));
  return noErr;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  if (auto status = captureObjectFault(CaptureObjectCall::destroyIOProc)) {
    trace("ioProcDestroyFailed", "\"device\":" + std::to_string(device) + ",\"status\":" + std::to_string(*status));
    return *status;
  }
  std::unique_ptr<AudioDeviceIOProcInstance> proc;
  {
    auto& r = sim::detail::registry();
    std::lock_guard lock(r.mutex);
    auto it = r.procs.find(procID);
    // The handle must exist and belong to the given device; a handle paired with another device is
    // refused.
    if (it == r.procs.end() || it->second->device != device) return kAudioHardwareBadObjectError;
    proc = std::move(it->second);
    r.procs.erase(it);
    r.events.emplace_back("ioProcDestroyed");
  }
  // A running block's stream is removed from the scheduler and the aggregate's running count is
  // lowered, so "is running" drops when the last block goes.
  if (proc->stream != 0) {
    sim::DeviceScheduler::instance().removeStream(proc->stream);
    auto& s = sim::detail::state();
    std::lock_guard lock(s.mutex);
    if (auto* agg = sim::detail::aggregate(s, device); agg != nullptr && agg->runningCount > 0) --agg->runningCount;
  }
  trace("ioProcDestroyed", "\"device\":" + std::to_string(device));
  return noErr;
}

// Takes the timing of the aggregate's clock device and the first tap, then adds one scheduler
// stream for the block; starting a block that is already running returns noErr and adds no second
// stream.
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  if (auto status = captureObjectFault(CaptureObjectCall::startDevice)) {
    trace("deviceStartFailed", "\"device\":" + std::to_string(device) + ",\"status\":" + std::to_string(*status));
    return *status;
  }
  sim::DeviceStreamSpec stream;
  stream.threadName = "AggregateDeviceIO";
  sim::detail::TapRender tap;
  {
    auto& s = sim::detail::state();
    std::lock_guard lock(s.mutex);
    const AggregateObject* agg = sim::detail::aggregate(s, device);
    if (agg == nullptr) return kAudioHardwareBadDeviceError;
    const sim::detail::DeviceObject* clock = s.device(agg->clockDevice);
    // The negated comparison also refuses a NaN rate, not just 0 or negative ones.
    if (clock == nullptr || !(clock->config.nominalRate > 0)) return kAudioHardwareNotRunningError;
    stream.nominalRate = clock->config.nominalRate;
    stream.clockSkewPpm = clock->config.clockSkewPpm;
    // Cycle sizes follow the device's frame pattern in turn, or its single buffer size when the
    // pattern is empty.
    stream.framesPerCycle = clock->config.bufferFramePattern.empty()
                                ? std::vector<std::uint32_t>{clock->config.bufferFrames}
                                : clock->config.bufferFramePattern;
    stream.shortLastCycle = clock->config.shortLastCycle;
    stream.firstCycleDelay = clock->config.startLatency;
    // Streams share the sound board's origin, so rendered instants line up with what the processes
    // play.
    stream.gridOrigin = sim::SoundBoard::instance().origin();
    bool first = true;
    for (AudioObjectID t : agg->taps) {
      auto it = s.objects.find(t);
      const auto* tapObject = it == s.objects.end() ? nullptr : dynamic_cast<const sim::detail::TapObject*>(it->second.get());
      // Only the first tap that still exists is used; the others are passed over. With no live tap
      // the defaults stay: every process, mono.
      if (tapObject == nullptr || !first) continue;
      first = false;
      tap.processes = tapObject->description.processes;
      tap.exclusive = tapObject->description.isExclusive;
      tap.channels = tapObject->description.isMono ? 1 : 2;
    }
  }
  auto& r = sim::detail::registry();
  std::lock_guard lock(r.mutex);
  auto it = r.procs.find(procID);
  if (it == r.procs.end() || it->second->device != device) return kAudioHardwareBadObjectError;
  // Already running: the block is left as it is and the call succeeds.
  if (it->second->stream != 0) return noErr;  // already running
  auto block = it->second->block;
  // The callback owns its planes and buffer-list bytes and, being mutable, reuses them across
  // cycles; it runs on the stream's thread.
  it->second->stream = sim::DeviceScheduler::instance().addStream(
      stream, [block, tap, planes = std::vector<std::vector<float>>(),
               listBytes = std::vector<std::byte>(audioBufferListSize(tap.channels))](
                  const sim::DeviceCycle& cycle) mutable {
        // Resized every cycle because the frame count can change with the frame pattern.
        planes.resize(tap.channels);
        for (auto& plane : planes) plane.resize(cycle.frames);
        sim::detail::renderTaps(tap, cycle, planes);
        // The byte vector was sized for `tap.channels` buffers, one mono plane each.
        auto* list = reinterpret_cast<AudioBufferList*>(listBytes.data());
        list->mNumberBuffers = tap.channels;
        for (std::uint32_t c = 0; c < tap.channels; ++c) {
          list->mBuffers[c].mNumberChannels = 1;
          list->mBuffers[c].mDataByteSize = static_cast<std::uint32_t>(cycle.frames * sizeof(float));
          list->mBuffers[c].mData = planes[c].data();
        }
        // `now` is the sample time just past this cycle and the input time its first frame.
        // Example: firstFrame 4096 and 512 frames give 4608 and 4096.
        const AudioTimeStamp now{static_cast<double>(cycle.firstFrame + cycle.frames), cycle.hostTime};
        const AudioTimeStamp inputTime{static_cast<double>(cycle.firstFrame), cycle.hostTime};
        sim::DeviceScheduler::markDelivery();
        (*block)(&now, list, &inputTime, nullptr, &now);
      });
  r.events.emplace_back("deviceStarted");
  {
    auto& s = sim::detail::state();
    // The state lock is taken here while the registry lock is still held.
    std::lock_guard stateLock(s.mutex);
    if (auto* agg = sim::detail::aggregate(s, device)) ++agg->runningCount;
  }
  trace("deviceStarted", "\"device\":" + std::to_string(device));
  return noErr;
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  if (auto status = captureObjectFault(CaptureObjectCall::stopDevice)) {
    trace("deviceStopFailed", "\"device\":" + std::to_string(device) + ",\"status\":" + std::to_string(*status));
    return *status;
  }
  sim::DeviceScheduler::StreamId stream = 0;
  {
    auto& r = sim::detail::registry();
    std::lock_guard lock(r.mutex);
    auto it = r.procs.find(procID);
    if (it == r.procs.end() || it->second->device != device) return kAudioHardwareBadObjectError;
    // The stream is cleared under the lock, so a second Stop finds 0 and returns noErr without
    // removing anything.
    stream = std::exchange(it->second->stream, 0);
    if (stream != 0) r.events.emplace_back("deviceStopped");
  }
  if (stream == 0) return noErr;
  sim::DeviceScheduler::instance().removeStream(stream);
  {
    auto& s = sim::detail::state();
    std::lock_guard lock(s.mutex);
    if (auto* agg = sim::detail::aggregate(s, device); agg != nullptr && agg->runningCount > 0) --agg->runningCount;
  }
  trace("deviceStopped", "\"device\":" + std::to_string(device));
  return noErr;
}

}  // namespace kestrix::platform
