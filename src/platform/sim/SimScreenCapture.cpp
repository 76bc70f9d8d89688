// The simulated machine's screen-capture streams: an audio stream renders the sum of what the
// machine's processes play, at the configured rate and channel count, sampled by the clock of
// the default output device (its skew), in buffers of the sizes the system picks released by
// the device scheduler on the stream's own thread, and hands each buffer to its outputs on
// their sample handler queues.

#include "platform/sim/SimScreenCapture.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/FaultHook.h"
#include "platform/SampleBuffer.h"
#include "platform/ScreenCapture.h"
#include "platform/sim/InjectedFaults.h"
#include "platform/sim/Internal.h"
#include "platform/sim/SimAudioSources.h"
#include "platform/sim/SimDeviceScheduler.h"

namespace kestrix::platform {

namespace {

// The slot is created on first use and never destroyed, so a buffer-list call made while statics
// are being torn down still finds it.
FaultHookSlot<SampleBufferListFaultHook>& listHook() {
  static auto* slot = new FaultHookSlot<SampleBufferListFaultHook>();
  return *slot;
}

}  // namespace

// Replaces the hook that every buffer-list call consults before anything else.
void setSampleBufferListFaultHook(SampleBufferListFaultHook hook) { listHook().set(std::move(hook)); }

// Checks run in a fixed order: the hook, then an injected fault, then the buffer's block and
// format, then the size. The needed size is reported before `listOut` is looked at, so a caller
// can pass a null list to learn the size, allocate, and call again. For a two-channel stream
// buffer, count is 2 and `needed` is audioBufferListSize(2).
OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(const SampleBuffer& buffer,
                                                                 std::size_t* sizeNeededOut,
                                                                 AudioBufferList* listOut, std::size_t listSize,
                                                                 std::uint32_t, BlockBufferRef* blockOut) {
  if (auto hook = listHook().get()) {
    if (const OSStatus status = (*hook)(); status != 0) return status;
  }
  // Reached only when the hook passed, so a hook failure leaves any injected fault pending for the
  // next call.
  if (auto fault = sim::detail::takeInjectedFault(sim::detail::FaultPoint::sampleBufferList)) return fault->status;
  const BlockBufferRef& block = buffer.blockBuffer();
  if (!block || !buffer.formatDescription()) return kCMSampleBufferError_InvalidMediaFormat;
  const auto count = static_cast<std::uint32_t>(block->buffers.size());
  const std::size_t needed = audioBufferListSize(count);
  if (sizeNeededOut != nullptr) *sizeNeededOut = needed;
  if (listOut == nullptr) return 0;
  // `sizeNeededOut` has already been written, so the caller can retry with the reported size.
  if (listSize < needed) return kCMSampleBufferError_ArrayTooSmall;
  const auto& asbd = buffer.formatDescription()->streamDescription;
  // The streams below always set the non-interleaved flag, so each channel arrives as its own
  // one-channel entry.
  const bool nonInterleaved = (asbd.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
  listOut->mNumberBuffers = count;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Entries past the first are written through the byte layout of the variable-length record.
    auto* entry = reinterpret_cast<AudioBuffer*>(reinterpret_cast<std::byte*>(listOut) +
                                                 offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * i);
    const auto& bytes = block->buffers[i];
    entry->mNumberChannels = nonInterleaved ? 1 : asbd.mChannelsPerFrame;
    entry->mDataByteSize = static_cast<std::uint32_t>(bytes.size());
    // The entries point into the block's own bytes, so the caller must keep the block alive
    // (through `blockOut` or the sample buffer) while it reads them.
    entry->mData = const_cast<std::byte*>(bytes.data());
  }
  if (blockOut != nullptr) *blockOut = block;
  return 0;
}

}  // namespace kestrix::platform

namespace kestrix::sim {

using platform::PlatformError;
using namespace kestrix::platform;

namespace {

class SimStream;

// Process-wide settings, pending faults and counters shared by every stream, all guarded by
// `mutex`.
struct Registry {
  std::mutex mutex;
  ScreenCaptureFaults faults;
  ScreenCaptureCounters counters;
  std::vector<std::uint32_t> framesPerBuffer{1024};
  bool shortLastBuffer = false;
  double stopDelay = 0.0;  // machine seconds a stop takes
  // Held weakly so the registry never keeps a stream alive; expired entries are pruned on each
  // creation and on each stop-with-error.
  std::vector<std::weak_ptr<SimStream>> streams;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// Takes one pending failure from `count` (registry lock held).
bool takeFault(int& count) {
  // A count of zero or below means no failure, and each failure spends one unit: a count of 2
  // fails two calls, then lets the third through.
  if (count <= 0) return false;
  --count;
  return true;
}

// Whether a call at `point` fails: by a pending count of `count` or by a scenario's fault.
// Takes the registry lock.
bool failsAt(int ScreenCaptureFaults::*count, detail::FaultPoint point) {
  {
    std::lock_guard lock(registry().mutex);
    // A pending count is spent first; when it fails the call, no scenario fault is consumed.
    if (takeFault(registry().faults.*count)) return true;
  }
  // The registry lock is released before the scenario's faults are consulted.
  return detail::takeInjectedFault(point).has_value();
}

PlatformError streamError(std::int64_t code, const std::string& text) {
  return PlatformError{kSCStreamErrorDomain, code, text};
}

// What the processes of the machine play, except this process when the stream excludes it.
std::vector<PlayingSound> playingSources(bool excludeSelf) {
  // Process configurations are copied under the machine-state lock, and their sounds are built
  // after it is released. Their order follows `processOrder`.
  std::vector<ProcessSpec> processes;
  std::int32_t self = 0;
  {
    auto& s = detail::state();
    std::lock_guard lock(s.mutex);
    // The configured pid stands for this process; when it is 0, the real pid is used instead.
    self = s.pid != 0 ? s.pid : static_cast<std::int32_t>(::getpid());
    for (AudioObjectID id : s.processOrder) {
      if (const detail::ProcessObject* p = s.process(id)) processes.push_back(p->config);
    }
  }
  std::vector<PlayingSound> sources;
  for (const auto& p : processes) {
    if (excludeSelf && p.pid == self) continue;
    sources.push_back(SoundBoard::instance().processSound(p.pid, p.soundJson, p.runningOutput));
  }
  return sources;
}

// A simulated capture stream. Its lock order is the stream's `mutex_` before the registry mutex.
// Deliveries come from the device scheduler through a weak reference, and each sample handler
// holds the stream strongly until it runs.
class SimStream final : public Stream, public std::enable_shared_from_this<SimStream> {
 public:
  SimStream(ContentFilter filter, StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate)
      : filter_(std::move(filter)), config_(std::move(configuration)), delegate_(std::move(delegate)) {}

  // Removes the scheduler stream if one is still registered, then counts the release.
  ~SimStream() override {
    endDeliveries();
    std::lock_guard lock(registry().mutex);
    ++registry().counters.released;
  }

  bool addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type, SampleHandlerQueue queue,
                       std::optional<PlatformError>* error) override {
    // The fault is checked before the stream lock is taken. `error` is written only when the
    // caller passed one.
    if (failsAt(&ScreenCaptureFaults::addOutputFailures, detail::FaultPoint::addStreamOutput)) {
      if (error != nullptr) *error = streamError(-3812, "The stream output could not be added.");
      return false;
    }
    std::lock_guard lock(mutex_);
    outputs_.push_back(Output{std::move(output), type, std::move(queue)});
    detail::trace("streamOutputAdded", "\"type\":" + std::to_string(static_cast<std::int64_t>(type)));
    return true;
  }

  // Starting a stream that is already running succeeds without restarting deliveries, but it
  // traces again. The completion is always handed to runLater with no delay, and it carries the
  // failure only when a fault struck.
  void startCapture(StreamCompletion completion) override {
    std::optional<PlatformError> failure;
    if (failsAt(&ScreenCaptureFaults::startFailures, detail::FaultPoint::startStream)) {
      failure = streamError(-3805, "The stream failed to start.");
    }
    if (!failure) {
      std::lock_guard lock(mutex_);
      if (!running_) {
        running_ = true;
        // Runs with `mutex_` held, because it stores the scheduler id that endDeliveries clears
        // under the same lock.
        beginDeliveriesLocked();
        std::lock_guard rlock(registry().mutex);
        ++registry().counters.started;
        ++registry().counters.running;
      }
      detail::trace("streamStarted", "\"sampleRate\":" + std::to_string(config_.sampleRate) +
                                         ",\"channelCount\":" + std::to_string(config_.channelCount));
    }
    detail::runLater(0, [completion = std::move(completion), failure] {
      if (completion) completion(failure);
    });
  }

  // A failed stop leaves the stream running. Otherwise the stop completes now, or after
  // `stopDelay` machine seconds, and deliveries continue until it does.
  void stopCapture(StreamCompletion completion) override {
    if (failsAt(&ScreenCaptureFaults::stopFailures, detail::FaultPoint::stopStream)) {
      detail::runLater(0, [completion = std::move(completion)] {
        if (completion) completion(streamError(-3808, "The stream failed to stop."));
      });
      return;
    }
    double delay = 0;
    {
      std::lock_guard lock(registry().mutex);
      delay = registry().stopDelay;
    }
    if (delay <= 0) {
      completeStop(completion);
      return;
    }
    // The captured shared pointer keeps the stream alive until the delayed stop runs.
    detail::runLater(delay, [self = shared_from_this(), completion = std::move(completion)] { self->completeStop(completion); });
  }

  // Ends deliveries because of an error and tells the delegate on a thread of its own.
  void failWith(const PlatformError& error) {
    // Does nothing unless this call ended the run, so a second error, or an error after a stop,
    // neither traces nor reaches the delegate.
    if (!stopRunning()) return;
    detail::trace("streamStopped", "\"code\":" + std::to_string(error.code) +
                                       ",\"description\":" + detail::jsonString(error.localizedDescription));
    detail::runLater(0, [self = shared_from_this(), error] {
      if (auto delegate = self->delegate_.lock()) delegate->streamDidStopWithError(*self, error);
    });
  }

  const StreamConfiguration& configuration() const { return config_; }

 private:
  // Stops the stream now and calls the stop's completion on a thread of its own.
  void completeStop(const StreamCompletion& completion) {
    // A stop that finds the stream not running reports -3808. This covers a second stop and a stop
    // after an error.
    std::optional<PlatformError> failure;
    if (stopRunning()) {
      detail::trace("streamStopped");
    } else {
      failure = streamError(-3808, "Failed to stop the stream because it is not running.");
    }
    detail::runLater(0, [completion, failure] {
      if (completion) completion(failure);
    });
  }

  struct Output {
    std::weak_ptr<StreamOutput> output;
    StreamOutputType type;
    SampleHandlerQueue queue;
  };

  // True when the stream was running.
  bool stopRunning() {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return false;
      running_ = false;
    }
    // Called after `mutex_` is released, because endDeliveries takes it again.
    endDeliveries();
    std::lock_guard rlock(registry().mutex);
    ++registry().counters.stopped;
    --registry().counters.running;
    return true;
  }

  void endDeliveries() {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      // Exchanging the id for 0 makes removal happen at most once, even when both a stop and the
      // destructor reach here.
      id = std::exchange(schedulerStream_, 0);
    }
    if (id != 0) DeviceScheduler::instance().removeStream(id);
  }

  // Caller holds `mutex_`. The clock skew, start latency and buffer sizes are read once, at start.
  // Later changes affect only later starts. Without a default output device, the spec keeps its
  // defaults.
  void beginDeliveriesLocked() {
    DeviceStreamSpec stream;
    stream.threadName = "SCStreamAudio";
    stream.nominalRate = static_cast<double>(config_.sampleRate);
    stream.gridOrigin = SoundBoard::instance().origin();
    {
      auto& s = detail::state();
      std::lock_guard lock(s.mutex);
      if (const detail::DeviceObject* out = s.device(s.defaultOutput)) {
        stream.clockSkewPpm = out->config.clockSkewPpm;
        stream.firstCycleDelay = out->config.startLatency;
      }
    }
    {
      std::lock_guard lock(registry().mutex);
      stream.framesPerCycle = registry().framesPerBuffer;
      stream.shortLastCycle = registry().shortLastBuffer;
    }
    const std::weak_ptr<SimStream> weak = weak_from_this();
    // The callback holds the stream weakly, so the scheduler does not keep it alive; cycles after
    // destruction do nothing.
    schedulerStream_ = DeviceScheduler::instance().addStream(stream, [weak](const DeviceCycle& cycle) {
      if (auto self = weak.lock()) self->deliver(cycle);
    });
  }

  // On the stream's thread: renders one buffer and hands it to every audio output's queue.
  void deliver(const DeviceCycle& cycle) {
    // Checked before `capturesAudio`, so a scenario's stream error also ends streams that capture
    // no audio.
    if (auto fault = detail::takeInjectedFault(detail::FaultPoint::streamError)) {
      failWith(fault->error);
      return;
    }
    if (!config_.capturesAudio) return;
    // A channel count below 1 is treated as 1.
    const auto channels = static_cast<std::uint32_t>(std::max<std::int64_t>(config_.channelCount, 1));
    const double rate = static_cast<double>(config_.sampleRate);
    auto block = std::make_shared<BlockBuffer>();
    // One zero-filled buffer per channel, four bytes per frame: 1024 frames in stereo give two
    // 4096-byte buffers, which mixSounds then fills.
    block->buffers.assign(channels, std::vector<std::byte>(std::size_t{cycle.frames} * sizeof(float)));
    std::vector<float*> pointers(channels);
    for (std::uint32_t c = 0; c < channels; ++c) pointers[c] = reinterpret_cast<float*>(block->buffers[c].data());
    mixSounds(playingSources(config_.excludesCurrentProcessAudio), cycle, pointers.data(), channels);
    AudioStreamBasicDescription asbd;
    asbd.mSampleRate = rate;
    asbd.mFormatID = kAudioFormatLinearPCM;
    asbd.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    asbd.mBytesPerPacket = sizeof(float);
    asbd.mFramesPerPacket = 1;
    asbd.mBytesPerFrame = sizeof(float);
    asbd.mChannelsPerFrame = channels;
    asbd.mBitsPerChannel = 32;
    auto description = std::make_shared<const AudioFormatDescription>(AudioFormatDescription{asbd});
    std::uint32_t overstated = 0;
    bool invalid = false;
    bool zeroSamples = false;
    bool undescribed = false;
    bool empty = false;
    {
      std::lock_guard lock(registry().mutex);
      auto& faults = registry().faults;
      // `overstatedSamples` applies to every buffer and is not spent. The three counts are spent
      // one per buffer, even if that buffer is dropped below because the stream stopped.
      overstated = faults.overstatedSamples;
      invalid = takeFault(faults.invalidBuffers);
      zeroSamples = takeFault(faults.zeroSampleBuffers);
      undescribed = takeFault(faults.undescribedBuffers);
    }
    // A scenario defect adds to the registry's: it sets one more flag or adds `extraSamples` to
    // the overstatement.
    if (auto fault = detail::takeInjectedFault(detail::FaultPoint::sampleBuffer)) {
      switch (fault->defect) {
        case detail::SampleBufferDefect::invalid: invalid = true; break;
        case detail::SampleBufferDefect::zeroSamples: zeroSamples = true; break;
        case detail::SampleBufferDefect::undescribed: undescribed = true; break;
        case detail::SampleBufferDefect::empty: empty = true; break;
        case detail::SampleBufferDefect::overstated: overstated += fault->extraSamples; break;
      }
    }
    // An empty buffer keeps its channels (and their memory) but declares none of their bytes.
    if (empty) {
      for (auto& bytes : block->buffers) bytes.clear();
    }
    // For 1024 frames with 3 overstated samples, 1027 are declared; a zero-sample defect overrides
    // this with 0.
    const std::int64_t declared = zeroSamples ? 0 : std::int64_t{cycle.frames} + overstated;
    auto made = SampleBuffer::makeAudio(undescribed ? nullptr : std::move(description), declared,
                                              std::move(block), !invalid, cycle.startTime);
    // The stream counts the buffer as held until its consumers drop it.
    const SampleBuffer* raw = made.get();
    // The deleter owns the real buffer and the scheduler's hold token, and releases both when the
    // last copy of `sample` is dropped.
    SampleBufferRef sample(raw, [made, token = DeviceScheduler::holdBuffer()](const SampleBuffer*) mutable {
      made.reset();
      token.reset();
    });

    std::vector<Output> outputs;
    {
      std::lock_guard lock(mutex_);
      // A stop that landed during rendering drops this buffer before it is marked delivered.
      if (!running_) return;
      // Outputs are copied so the handler queues are called without the stream lock held.
      outputs = outputs_;
    }
    DeviceScheduler::markDelivery();
    for (const auto& out : outputs) {
      if (out.type != StreamOutputType::audio || !out.queue) continue;
      // Each handler holds the stream strongly and the output weakly; an output gone by then is
      // skipped.
      out.queue([self = shared_from_this(), output = out.output, sample] {
        if (auto o = output.lock()) o->streamDidOutputSampleBuffer(*self, sample, StreamOutputType::audio);
      });
    }
  }

  const ContentFilter filter_;
  const StreamConfiguration config_;
  const std::weak_ptr<StreamDelegate> delegate_;
  std::mutex mutex_;
  std::vector<Output> outputs_;
  bool running_ = false;
  std::uint64_t schedulerStream_ = 0;
};

}  // namespace

// Replaces every field, including counts still in progress and the buffer defects.
void setScreenCaptureFaults(const ScreenCaptureFaults& faults) {
  std::lock_guard lock(registry().mutex);
  registry().faults = faults;
}

ScreenCaptureCounters screenCaptureCounters() {
  std::lock_guard lock(registry().mutex);
  return registry().counters;
}

void resetScreenCapture() {
  std::lock_guard lock(registry().mutex);
  registry().faults = {};
  // The running count survives the reset, because streams still running will decrement it when
  // they stop.
  const auto running = registry().counters.running;
  registry().counters = {};
  registry().counters.running = running;
  registry().framesPerBuffer = {1024};
  registry().shortLastBuffer = false;
  registry().stopDelay = 0.0;
}

void setScreenCaptureBufferFrames(std::vector<std::uint32_t> frames, bool shortLastBuffer) {
  // An empty list falls back to 1024 frames, and each zero becomes 1: {0, 512} becomes {1, 512}.
  if (frames.empty()) frames = {1024};
  for (auto& f : frames) f = std::max<std::uint32_t>(f, 1);
  std::lock_guard lock(registry().mutex);
  registry().framesPerBuffer = std::move(frames);
  registry().shortLastBuffer = shortLastBuffer;
}

void setScreenCaptureStopDelay(double seconds) {
  std::lock_guard lock(registry().mutex);
  registry().stopDelay = seconds;
}

void stopStreamsWithError(const PlatformError& error) {
  // Live streams are collected under the lock, and failWith is called after it is released,
  // because failWith takes the registry lock itself. Streams that are not running ignore the call.
  std::vector<std::shared_ptr<SimStream>> streams;
  {
    std::lock_guard lock(registry().mutex);
    auto& list = registry().streams;
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
    for (const auto& w : list) {
      if (auto s = w.lock()) streams.push_back(std::move(s));
    }
  }
  for (const auto& s : streams) s->failWith(error);
}

std::optional<std::function<void()>> screenCaptureTimelineAction(const nlohmann::json& entry, const std::string& event,
                                                                 const std::string& where) {
  // A missing key yields `fallback`. A present key that is not an integer throws; a float such as
  // 3.0 also throws.
  auto integerField = [&](const char* key, std::int64_t fallback) -> std::int64_t {
    auto it = entry.find(key);
    if (it == entry.end()) return fallback;
    if (!it->is_number_integer()) throw std::invalid_argument(where + "." + key + ": expected an integer");
    return it->get<std::int64_t>();
  };
  if (event == "stopStreamWithError") {
    // Without "code", the error carries -3821.
    PlatformError error = streamError(integerField("code", -3821), "The stream was stopped by the system.");
    if (auto it = entry.find("description"); it != entry.end()) {
      if (!it->is_string()) throw std::invalid_argument(where + ".description: expected a string");
      error.localizedDescription = it->get<std::string>();
    }
    return std::function<void()>([error] { stopStreamsWithError(error); });
  }
  if (event == "screenCaptureFaults") {
    auto count = [&](const char* key) {
      const auto n = integerField(key, 0);
      // Each count must lie between 0 and 1000000.
      if (n < 0 || n > 1000000) throw std::invalid_argument(where + "." + key + ": out of range");
      return static_cast<int>(n);
    };
    // Only the four call counts come from the entry. Because setScreenCaptureFaults replaces every
    // field, applying the entry also clears the buffer defects and the overstatement.
    ScreenCaptureFaults faults{count("create"), count("addOutput"), count("start"), count("stop")};
    return std::function<void()>([faults] { setScreenCaptureFaults(faults); });
  }
  // Other events are left for other handlers.
  return std::nullopt;
}

}  // namespace kestrix::sim

namespace kestrix::platform {

std::shared_ptr<Stream> Stream::create(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       std::weak_ptr<StreamDelegate> delegate) {
  // A failed creation returns null with no error, and it is not counted as created.
  if (sim::failsAt(&sim::ScreenCaptureFaults::createFailures, sim::detail::FaultPoint::createStream)) {
    sim::detail::trace("streamCreateFailed");
    return nullptr;
  }
  {
    std::lock_guard lock(sim::registry().mutex);
    ++sim::registry().counters.created;
  }
  auto stream = std::make_shared<sim::SimStream>(filter, configuration, std::move(delegate));
  {
    std::lock_guard lock(sim::registry().mutex);
    auto& list = sim::registry().streams;
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
    // Registered weakly, so it can be found by stopStreamsWithError.
    list.push_back(stream);
  }
  sim::detail::trace("streamCreated", "\"display\":" + std::to_string(filter.display.displayID) +
                                          ",\"sampleRate\":" + std::to_string(configuration.sampleRate) +
                                          ",\"channelCount\":" + std::to_string(configuration.channelCount) +
                                          ",\"capturesAudio\":" + (configuration.capturesAudio ? "true" : "false"));
  return stream;
}

}  // namespace kestrix::platform
