#include "platform/sim/SimDeviceScheduler.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "platform/sim/Internal.h"
#include "runtime/NamedThread.h"

namespace kestrix::sim {

namespace {

struct Stream {
  DeviceScheduler::StreamId id = 0;
  DeviceStreamSpec settings;
  DeviceScheduler::Callback callback;
  double actualRate = 0;
  double startTime = 0;
  std::uint64_t nextIndex = 0;
  // Guarded by the scheduler's mutex.
  bool removed = false;
  bool go = false;       // the scheduler released a cycle
  bool running = false;  // the callback is running
  DeviceCycle cycle;
  std::condition_variable wake;  // for the stream thread
  std::thread thread;
  std::thread::id threadId;

  double dueTime(std::uint64_t index) const {
    return startTime + static_cast<double>((index + 1) * settings.framesPerCycle) / actualRate;
  }
};

// Moves machine time forward to `machineTime` (unpaced pace).
void advanceMachineTime(double machineTime) { detail::advanceClockTo(machineTime); }

}  // namespace

struct DeviceScheduler::Impl {
  mutable std::mutex mutex;
  std::condition_variable changed;  // streams added/removed, pace changed, a cycle finished
  std::map<StreamId, std::shared_ptr<Stream>> streams;
  StreamId nextId = 1;
  bool unpaced = false;
  std::uint64_t revision = 0;
  std::thread scheduler;
  bool started = false;

  void ensureStarted(std::unique_lock<std::mutex>&) {
    if (started) return;
    started = true;
    scheduler = startNamedThread("sim.scheduler", [this] { run(); });
    scheduler.detach();
  }

  void streamLoop(const std::shared_ptr<Stream>& s) {
    std::unique_lock lock(mutex);
    s->threadId = std::this_thread::get_id();
    while (true) {
      s->wake.wait(lock, [&] { return s->go || s->removed; });
      if (s->removed && !s->go) break;
      s->go = false;
      if (s->removed) break;
      s->running = true;
      const DeviceCycle cycle = s->cycle;
      lock.unlock();
      s->callback(cycle);
      lock.lock();
      s->running = false;
      changed.notify_all();
    }
    s->running = false;
    changed.notify_all();
  }

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return !streams.empty(); });
      // The earliest cycle; ties go to the stream added first.
      std::shared_ptr<Stream> next;
      double due = 0;
      for (auto& [id, s] : streams) {
        const double d = s->dueTime(s->nextIndex);
        if (!next || d < due) {
          next = s;
          due = d;
        }
      }
      const std::uint64_t seen = revision;
      if (unpaced) {
        lock.unlock();
        advanceMachineTime(due);
        lock.lock();
      } else {
        platform::waitUntil(changed, lock, due, [&] { return revision != seen; });
      }
      if (revision != seen || next->removed) continue;  // look again
      if (platform::monotonicNow() < due && !unpaced) continue;

      DeviceCycle& c = next->cycle;
      c.index = next->nextIndex;
      c.firstFrame = next->nextIndex * next->settings.framesPerCycle;
      c.frames = next->settings.framesPerCycle;
      c.sampleRate = next->settings.nominalRate;
      c.hostTime = due;
      next->nextIndex += 1;
      next->go = true;
      next->wake.notify_all();
      // Also a stream removed meanwhile finishes its cycle before any other cycle starts.
      changed.wait(lock, [&] { return !next->go && !next->running; });
    }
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
    if (s->settings.framesPerCycle == 0) s->settings.framesPerCycle = 1;
    s->callback = std::move(callback);
    s->actualRate = settings.nominalRate * (1.0 + settings.clockSkewPpm / 1e6);
    if (!(s->actualRate > 0)) s->actualRate = 1.0;
    s->startTime = settings.startTime.value_or(now);
    added.push_back(std::move(s));
  }

  std::unique_lock lock(impl_->mutex);
  impl_->ensureStarted(lock);
  std::vector<StreamId> ids;
  auto impl = impl_;
  for (auto& s : added) {
    s->id = impl_->nextId++;
    s->thread = startNamedThread(s->settings.threadName.empty() ? "sim.device" : s->settings.threadName,
                                 [impl, s] { impl->streamLoop(s); });
    impl_->streams.emplace(s->id, s);
    ids.push_back(s->id);
  }
  impl_->revision += 1;
  impl_->changed.notify_all();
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
    impl_->revision += 1;
    s->wake.notify_all();
    impl_->changed.notify_all();
    if (s->threadId == std::this_thread::get_id()) {
      s->thread.detach();  // removed from its own callback: the thread ends after it
      return;
    }
  }
  s->thread.join();
}

void DeviceScheduler::setUnpaced(bool unpaced) {
  std::lock_guard lock(impl_->mutex);
  impl_->unpaced = unpaced;
  impl_->revision += 1;
  impl_->changed.notify_all();
}

bool DeviceScheduler::unpaced() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->unpaced;
}

std::size_t DeviceScheduler::streamCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->streams.size();
}

}  // namespace kestrix::sim
