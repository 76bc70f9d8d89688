#include "platform/sim/SimDeviceScheduler.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "platform/sim/Internal.h"
#include "runtime/LineWriter.h"
#include "runtime/NamedThread.h"

namespace kestrix::sim {

namespace {

// Set by a stream's callback when it hands the cycle to its consumer (markDelivery): an
// overrun is what the consumer takes, not what the machine took to render the cycle.
thread_local double deliveryStartedAt = 0;
thread_local bool deliveryMarked = false;

// Unpaced, a stream waits while its consumers hold more than this many of its buffers, for
// at most the real time below (a consumer may keep buffers for good).
constexpr int kHeldBuffers = 8;
constexpr auto kHeldWait = std::chrono::milliseconds(100);

// Unpaced, machine time keeps real pace for this long after a stream is added or removed, so
// the devices of one capture that start (or stop) a few milliseconds apart are a few
// milliseconds apart in machine time too (racing, the first would be seconds ahead).
constexpr auto kStartAtRealPace = std::chrono::milliseconds(250);

// A machine that falls this far behind its accelerated clock says so (once per process).
constexpr double kBehindMachineSeconds = 1.0;
constexpr double kBehindRealSeconds = 0.25;

struct Stream {
  DeviceScheduler::StreamId id = 0;
  DeviceStreamSpec settings;
  DeviceScheduler::Callback callback;
  double nominalRate = 0;
  double actualRate = 0;
  double segmentStart = 0;           // machine time of the first frame at the current rate
  std::uint64_t segmentFrames = 0;   // frames released or skipped since segmentStart
  std::uint64_t nextIndex = 0;
  std::uint64_t nextFrame = 0;
  // Guarded by the scheduler's mutex.
  bool removed = false;
  std::uint32_t finalFrames = 0;     // the short last cycle to deliver after removal
  int heldBuffers = 0;               // buffers handed out and still held by consumers
  std::optional<std::chrono::steady_clock::time_point> heldSince;  // waiting for them since
  std::condition_variable wake;      // for the stream thread
  std::thread thread;
  std::thread::id threadId;

  std::uint32_t sizeOf(std::uint64_t index) const {
    const auto& sizes = settings.framesPerCycle;
    return sizes[static_cast<std::size_t>(index % sizes.size())];
  }
  double cycleStart() const { return segmentStart + static_cast<double>(segmentFrames) / actualRate; }
  double due() const {
    return segmentStart + static_cast<double>(segmentFrames + sizeOf(nextIndex)) / actualRate;
  }
  // When the next cycle is released: when it is due, the first one later by its delay.
  double releasedAt() const { return due() + (nextIndex == 0 ? settings.firstCycleDelay : 0.0); }
  void setRate(double nominal) {
    nominalRate = nominal > 0 ? nominal : 1.0;
    actualRate = nominalRate * (1.0 + settings.clockSkewPpm / 1e6);
    if (!(actualRate > 0)) actualRate = 1.0;
  }
};

void warnBehindOnce(double factor) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  char text[160];
  std::snprintf(text, sizeof text,
                "kestrix: warning: the simulated machine cannot keep up with its accelerated clock (factor %g); "
                "device audio arrives late",
                factor);
  standardError().writeLine(text);
}

}  // namespace

// Counts a buffer for the stream whose callback runs on this thread (for holdBuffer).
thread_local std::function<std::shared_ptr<void>()> holdForCurrentStream;

struct DeviceScheduler::Impl : std::enable_shared_from_this<DeviceScheduler::Impl> {
  mutable std::mutex mutex;
  std::map<StreamId, std::shared_ptr<Stream>> streams;
  StreamId nextId = 1;
  DevicePace pace = DevicePace::realtime;
  double factor = 1.0;
  bool ordered = false;
  std::uint64_t revision = 0;  // bumped by every change a waiting stream must look at
  // Callbacks running now, those of streams already removed (finishing their cycle or running
  // their short last one) included: ordered, no other cycle starts while one runs.
  int runningCallbacks = 0;
  std::chrono::steady_clock::time_point realPaceUntil;  // unpaced: keep real pace until then

  void wakeAllLocked() {
    ++revision;
    for (auto& [id, s] : streams) s->wake.notify_all();
  }

  // Whether `s` may start its next cycle now.
  bool mayRunLocked(Stream& s, double due) const {
    if (platform::monotonicNow() < due) return false;
    if (pace == DevicePace::unpaced && s.heldBuffers > kHeldBuffers) {
      const auto now = std::chrono::steady_clock::now();
      if (!s.heldSince) s.heldSince = now;
      if (now - *s.heldSince < kHeldWait) return false;
      // The consumer did not catch up in time: the machine goes on a buffer further ahead of it.
      detail::trace("consumerBehind", "\"stream\":" + detail::jsonString(s.settings.threadName) +
                                          ",\"heldBuffers\":" + std::to_string(s.heldBuffers));
    }
    s.heldSince.reset();
    if (!ordered) return true;
    if (runningCallbacks > 0) return false;
    for (const auto& [id, o] : streams) {
      if (o.get() == &s || o->removed) continue;
      const double d = o->releasedAt();
      if (d < due || (d == due && o->id < s.id)) return false;
    }
    return true;
  }

  // Unpaced: moves machine time to the earliest next cycle of any stream. A stream in its
  // callback holds time at its own next cycle; in ordered mode any running callback holds it
  // where it is.
  void advanceLocked() {
    if (pace != DevicePace::unpaced || streams.empty()) return;
    if (std::chrono::steady_clock::now() < realPaceUntil) return;
    if (ordered && runningCallbacks > 0) return;
    double target = std::numeric_limits<double>::infinity();
    for (const auto& [id, s] : streams) {
      if (s->removed) continue;
      target = std::min(target, s->releasedAt());
    }
    if (!std::isfinite(target)) return;
    detail::advanceClockTo(target);
    ++revision;
    for (const auto& [id, s] : streams) {
      if (s->releasedAt() <= target) s->wake.notify_all();
    }
  }

  // After a callback of `duration` machine seconds (from its delivery) for a cycle of
  // `period`: the cycles it swallowed whole are skipped, as a real device does.
  void skipOverrunLocked(Stream& s, double duration, double period) {
    if (pace == DevicePace::unpaced || !(duration > period) || !(period > 0)) return;
    const auto cycles = static_cast<std::uint64_t>(std::floor(duration / period));
    std::uint64_t frames = 0;
    for (std::uint64_t i = 0; i < cycles; ++i) {
      const std::uint32_t size = s.sizeOf(s.nextIndex);
      s.nextIndex += 1;
      s.nextFrame += size;
      s.segmentFrames += size;
      frames += size;
    }
    detail::trace("deviceCyclesSkipped", "\"stream\":" + detail::jsonString(s.settings.threadName) +
                                             ",\"cycles\":" + std::to_string(cycles) +
                                             ",\"frames\":" + std::to_string(frames));
  }

  DeviceCycle cycleLocked(const Stream& s, std::uint32_t frames) const {
    DeviceCycle c;
    c.index = s.nextIndex;
    c.firstFrame = s.nextFrame;
    c.frames = frames;
    c.sampleRate = s.nominalRate;
    c.actualRate = s.actualRate;
    c.startTime = s.cycleStart();
    c.hostTime = s.segmentStart + static_cast<double>(s.segmentFrames + frames) / s.actualRate;  // as due()
    return c;
  }

  // The caller has counted the callback in runningCallbacks, under the lock, before anything
  // could move machine time on.
  void runCallback(const std::shared_ptr<Stream>& stream, const DeviceCycle& cycle, std::unique_lock<std::mutex>& lock) {
    Stream& s = *stream;
    lock.unlock();
    deliveryMarked = false;
    const double started = platform::monotonicNow();
    s.callback(cycle);
    const double ended = platform::monotonicNow();
    const double from = deliveryMarked ? deliveryStartedAt : started;
    lock.lock();
    --runningCallbacks;
    if (!s.removed) skipOverrunLocked(s, ended - from, static_cast<double>(cycle.frames) / s.actualRate);
  }

  std::shared_ptr<void> hold(const std::shared_ptr<Stream>& stream) {
    {
      std::lock_guard lock(mutex);
      stream->heldBuffers += 1;
    }
    return std::shared_ptr<void>(nullptr, [impl = shared_from_this(), stream](void*) {
      std::lock_guard lock(impl->mutex);
      stream->heldBuffers -= 1;
      if (stream->heldBuffers == kHeldBuffers) {
        ++impl->revision;  // the stream's wait ends on a new revision, not on the notification alone
        stream->wake.notify_all();
      }
    });
  }

  void streamLoop(const std::shared_ptr<Stream>& s) {
    // Only this stream's callbacks run on this thread: what they hold counts for it.
    holdForCurrentStream = [impl = shared_from_this(), s] { return impl->hold(s); };
    std::unique_lock lock(mutex);
    s->threadId = std::this_thread::get_id();
    for (;;) {
      // Wait for the next cycle to be due (and, ordered, for its turn).
      double due = 0;
      for (;;) {
        if (s->removed) break;
        due = s->releasedAt();
        if (mayRunLocked(*s, due)) break;
        const std::uint64_t seen = revision;
        if (pace == DevicePace::unpaced || platform::monotonicNow() >= due) {
          // Due but not its turn (ordered, or its consumers hold many buffers), or unpaced
          // and waiting for time to be moved: another stream's progress wakes it.
          s->wake.wait_for(lock, std::chrono::milliseconds(5), [&] { return s->removed || revision != seen; });
        } else {
          platform::waitUntil(s->wake, lock, due, [&] { return s->removed || revision != seen; });
        }
      }
      if (s->removed) break;

      const std::uint32_t size = s->sizeOf(s->nextIndex);
      const DeviceCycle cycle = cycleLocked(*s, size);
      ++runningCallbacks;
      s->nextIndex += 1;
      s->nextFrame += size;
      s->segmentFrames += size;
      if (pace == DevicePace::accelerated) {
        const double late = platform::monotonicNow() - due;
        if (late > kBehindMachineSeconds &&
            platform::realDurationFor(late) > std::chrono::duration<double>(kBehindRealSeconds)) {
          warnBehindOnce(factor);
        }
      }
      advanceLocked();
      runCallback(s, cycle, lock);
      if (ordered) wakeAllLocked();
      advanceLocked();
    }
    if (s->finalFrames > 0) {
      const DeviceCycle cycle = [&] {
        DeviceCycle c = cycleLocked(*s, s->finalFrames);
        c.last = true;
        return c;
      }();
      ++runningCallbacks;
      runCallback(s, cycle, lock);
      if (ordered) wakeAllLocked();
    }
    holdForCurrentStream = nullptr;
  }
};

DeviceScheduler::DeviceScheduler() : impl_(std::make_shared<Impl>()) {}

DeviceScheduler& DeviceScheduler::instance() {
  static auto* scheduler = new DeviceScheduler();
  return *scheduler;
}

DeviceScheduler::StreamId DeviceScheduler::addStream(const DeviceStreamSpec& stream, Callback callback) {
  std::vector<std::pair<DeviceStreamSpec, Callback>> one;
  one.emplace_back(stream, std::move(callback));
  return addStreams(std::move(one)).front();
}

std::vector<DeviceScheduler::StreamId> DeviceScheduler::addStreams(
    std::vector<std::pair<DeviceStreamSpec, Callback>> streams) {
  const double now = platform::monotonicNow();
  std::vector<std::shared_ptr<Stream>> added;
  for (auto& [settings, callback] : streams) {
    auto s = std::make_shared<Stream>();
    s->settings = settings;
    auto& sizes = s->settings.framesPerCycle;
    if (sizes.empty()) sizes.push_back(512);
    for (auto& size : sizes) size = std::max<std::uint32_t>(size, 1);
    s->callback = std::move(callback);
    s->setRate(settings.nominalRate);
    double start = settings.startTime.value_or(now);
    if (!settings.startTime && settings.gridOrigin) {
      const double origin = *settings.gridOrigin;
      start = origin + std::ceil((now - origin) * s->nominalRate - 1e-6) / s->nominalRate;
    }
    s->segmentStart = start;
    added.push_back(std::move(s));
  }

  std::unique_lock lock(impl_->mutex);
  std::vector<StreamId> ids;
  auto impl = impl_;
  impl_->realPaceUntil = std::chrono::steady_clock::now() + kStartAtRealPace;
  for (auto& s : added) {
    s->id = impl_->nextId++;
    impl_->streams.emplace(s->id, s);
    ids.push_back(s->id);
  }
  for (auto& s : added) {
    s->thread = startNamedThread(s->settings.threadName.empty() ? "sim.device" : s->settings.threadName,
                                 [impl, s] { impl->streamLoop(s); });
  }
  impl_->wakeAllLocked();
  impl_->advanceLocked();
  return ids;
}

void DeviceScheduler::removeStream(StreamId id) {
  std::shared_ptr<Stream> s;
  {
    std::unique_lock lock(impl_->mutex);
    auto it = impl_->streams.find(id);
    if (it == impl_->streams.end()) return;
    s = it->second;
    impl_->streams.erase(it);
    s->removed = true;
    impl_->realPaceUntil = std::chrono::steady_clock::now() + kStartAtRealPace;
    const bool own = s->threadId == std::this_thread::get_id();
    if (s->settings.shortLastCycle && !own) {
      const double sampled = (platform::monotonicNow() - s->cycleStart()) * s->actualRate;
      const std::uint32_t size = s->sizeOf(s->nextIndex);
      if (sampled >= 1 && sampled < size) s->finalFrames = static_cast<std::uint32_t>(sampled);
    }
    impl_->wakeAllLocked();
    impl_->advanceLocked();
    if (own) {
      s->thread.detach();  // removed from its own callback: the thread ends after it
      return;
    }
  }
  s->thread.join();
}

void DeviceScheduler::setStreamRate(StreamId id, double nominalRate) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end()) return;
  Stream& s = *it->second;
  s.segmentStart = s.cycleStart();
  s.segmentFrames = 0;
  s.setRate(nominalRate);
  impl_->wakeAllLocked();
  impl_->advanceLocked();
}

void DeviceScheduler::setPace(DevicePace pace, double factor) {
  std::lock_guard lock(impl_->mutex);
  impl_->pace = pace;
  impl_->factor = factor;
  impl_->wakeAllLocked();
  impl_->advanceLocked();
}

bool DeviceScheduler::unpaced() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pace == DevicePace::unpaced;
}

void DeviceScheduler::setOrdered(bool ordered) {
  std::lock_guard lock(impl_->mutex);
  impl_->ordered = ordered;
  impl_->wakeAllLocked();
  impl_->advanceLocked();
}

bool DeviceScheduler::ordered() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ordered;
}

std::size_t DeviceScheduler::streamCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->streams.size();
}

std::shared_ptr<void> DeviceScheduler::holdBuffer() {
  return holdForCurrentStream ? holdForCurrentStream() : nullptr;
}

void DeviceScheduler::markDelivery() {
  deliveryStartedAt = platform::monotonicNow();
  deliveryMarked = true;
}

}  // namespace kestrix::sim
