#pragma once
// Releases the cycles of every simulated audio device (microphone taps, aggregate-device I/O,
// capture streams) in machine-time order. Each stream has its own thread; the scheduler
// starts one cycle at a time on that thread and waits for its callback to return before it
// starts the next, so work handed on by the callbacks reaches shared queues in time order at
// any speed. A device's rate includes its clock skew, so drift between devices is exactly the
// skew they were given.
//
// Pace follows the platform clock: real time, accelerated by a factor, or unpaced (the
// scheduler moves machine time straight to the next cycle instead of waiting for it).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrix::sim {

struct DeviceCycle {
  std::uint64_t index = 0;       // 0 for the first cycle of the stream
  std::uint64_t firstFrame = 0;  // position of the cycle's first frame in the stream
  std::uint32_t frames = 0;
  double sampleRate = 0;         // the stream's nominal rate
  double hostTime = 0;           // machine time at which the cycle's last frame was complete
};

struct DeviceStreamSpec {
  std::string threadName;        // the stream thread's name
  double nominalRate = 48000.0;  // frames per second as the device reports it
  double clockSkewPpm = 0.0;     // actual rate = nominal × (1 + ppm / 1e6)
  std::uint32_t framesPerCycle = 512;
  // Machine time at which the stream's first frame begins (absent: now).
  std::optional<double> startTime;
};

class DeviceScheduler {
 public:
  using StreamId = std::uint64_t;
  using Callback = std::function<void(const DeviceCycle& cycle)>;

  static DeviceScheduler& instance();

  // Starts a stream; its cycles are released until it is removed. Never 0.
  StreamId addStream(const DeviceStreamSpec& stream, Callback callback);
  // Starts several streams at once: no cycle of any of them is released before all are in.
  std::vector<StreamId> addStreams(std::vector<std::pair<DeviceStreamSpec, Callback>> streams);
  // After it returns no callback of the stream runs or starts; called from the stream's own
  // callback it only stops later cycles (the running one finishes by itself).
  void removeStream(StreamId id);

  // Unpaced: machine time jumps to each next cycle; otherwise cycles wait for their time.
  void setUnpaced(bool unpaced);
  bool unpaced() const;

  std::size_t streamCount() const;

 private:
  DeviceScheduler();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrix::sim
