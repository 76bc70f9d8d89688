#pragma once
// Paces the cycles of every simulated audio device stream (microphone taps, aggregate-device
// I/O, capture streams). Each stream has its own thread and its own clock: a cycle is due
// when the stream's frames up to its end have been sampled at the stream's actual rate
// (nominal rate with its clock skew), and its callback runs on the stream's thread then.
//
// Two release modes:
// - overlapping (default): streams never wait for one another, so callbacks of different
//   devices run at the same time when their cycles meet. A callback that overruns its cycle
//   makes the stream skip the cycles it missed (their time is not delivered later); each
//   skip is traced ("deviceCyclesSkipped").
// - ordered: one cycle at a time, in machine-time order (ties to the stream added first),
//   each callback returning before the next cycle of any stream starts; what the callbacks
//   hand on reaches shared queues in time order at any speed.
//
// Pace follows the platform clock: real time, accelerated by a factor, or unpaced, where
// machine time jumps straight to the next due cycle. Every stream lives on the same machine
// time in every pace: unpaced, time never passes a stream's next cycle while that stream is
// still in its callback (so nothing overruns), and in ordered mode it does not move at all
// while a callback runs; for a quarter second of real time after a stream is added or
// removed, unpaced time keeps real pace, so devices started (or stopped) a few milliseconds
// apart by one set-up are a few milliseconds apart in machine time as well. In accelerated mode a machine that cannot keep up delivers late
// (never skips for its own slowness) and says so once on standard error. Unpaced, a stream
// also waits (a little) while its consumers still hold many of the buffers it handed out, so
// the machine runs as fast as the consumers take the audio, not faster.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrix::sim {

struct DeviceCycle {
  std::uint64_t index = 0;       // 0 for the first cycle of the stream; skipped cycles count
  std::uint64_t firstFrame = 0;  // position of the cycle's first frame in the stream
  std::uint32_t frames = 0;
  double sampleRate = 0;         // the stream's nominal rate
  double actualRate = 0;         // frames per second of machine time (nominal with the skew)
  double startTime = 0;          // machine time of the cycle's first frame
  double hostTime = 0;           // machine time at which the cycle's last frame was complete
  bool last = false;             // a short cycle delivered as the stream stops
};

struct DeviceStreamSpec {
  std::string threadName;        // the stream thread's name
  double nominalRate = 48000.0;  // frames per second as the device reports it
  double clockSkewPpm = 0.0;     // actual rate = nominal × (1 + ppm / 1e6)
  // Frames per cycle, repeated in turn (one entry: a fixed size).
  std::vector<std::uint32_t> framesPerCycle{512};
  // Machine time at which the stream's first frame begins (absent: now, on the grid below).
  std::optional<double> startTime;
  // When set, a start of "now" is moved up to the next frame boundary of the nominal rate
  // counted from this machine time, so a stream samples the same instants as a source that
  // started there.
  std::optional<double> gridOrigin;
  // When the stream is removed, the frames sampled since its last cycle (if any, and fewer
  // than a cycle) are delivered in one short last cycle.
  bool shortLastCycle = false;
  // The first cycle is released this many seconds of machine time after it is due, and the
  // cycles that fell due meanwhile right after it (each still stamped with the time its frames
  // were sampled): a device whose audio reaches its consumer late at the start.
  double firstCycleDelay = 0.0;
};

enum class DevicePace { realtime, accelerated, unpaced };

class DeviceScheduler {
 public:
  using StreamId = std::uint64_t;
  using Callback = std::function<void(const DeviceCycle& cycle)>;

  static DeviceScheduler& instance();

  // Starts a stream; its cycles are released until it is removed. Never 0.
  StreamId addStream(const DeviceStreamSpec& stream, Callback callback);
  // Starts several streams at once: no cycle of any of them is released before all are in.
  std::vector<StreamId> addStreams(std::vector<std::pair<DeviceStreamSpec, Callback>> streams);
  // After it returns no callback of the stream runs or starts (its short last cycle, when it
  // has one, has run); called from the stream's own callback it only stops later cycles (the
  // running one finishes by itself).
  void removeStream(StreamId id);
  // From its next cycle on the stream runs at `nominalRate`, continuing from the instant its
  // last cycle ended.
  void setStreamRate(StreamId id, double nominalRate);

  void setPace(DevicePace pace, double factor = 1.0);
  bool unpaced() const;
  void setOrdered(bool ordered);
  bool ordered() const;

  std::size_t streamCount() const;

  // Called by a stream's callback right before it hands the cycle to its consumer: an
  // overrun is measured from there, so the machine's own rendering never counts as one.
  static void markDelivery();
  // Called by a stream's callback for a buffer it hands out: the stream counts the buffer as
  // held by its consumers until the returned token is dropped (keep it with the buffer).
  static std::shared_ptr<void> holdBuffer();

 private:
  DeviceScheduler();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrix::sim
