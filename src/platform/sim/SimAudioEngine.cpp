// The simulated machine's audio engine: the input node samples what the bound device hears
// in cycles of the size the engine picks, paced by the device's clock on the engine's tap
// thread. A change of the device's configuration stops the engine and posts the
// configuration-change notification from a thread of the engine's own. The engine listens to
// the machine for such changes from prepare() or start() until it stops, so a stopped engine
// holds no listener, however long something keeps the object itself.

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/AudioEngine.h"
#include "platform/FaultHook.h"
#include "platform/NotificationCenter.h"
#include "platform/sim/Internal.h"
#include "platform/sim/Machine.h"
#include "platform/sim/SimAudioSources.h"
#include "platform/sim/SimDeviceScheduler.h"
#include "runtime/NamedThread.h"

namespace kestrix::platform {

namespace {

FaultHookSlot<AudioEngineStartFaultHook>& startHook() {
  static auto* slot = new FaultHookSlot<AudioEngineStartFaultHook>();
  return *slot;
}

constexpr std::int64_t kEngineStartFailed = -10875;

// What the input node knows of its device, read when it binds.
struct Binding {
  AudioObjectID device = 0;
  std::string uid;
  double rate = 0;
  std::uint32_t channels = 0;
  double skewPpm = 0;
  std::string signalJson;
  std::vector<std::uint32_t> tapFrames;  // the device's own choice of tap sizes (empty: none)
  bool shortLastCycle = false;
  double startLatency = 0;
};

// The tap size the engine picks for a request: the device's own choice, else the request
// held within 100 to 400 ms at the device's rate.
std::vector<std::uint32_t> tapSizes(const Binding& b, std::uint32_t requested) {
  if (!b.tapFrames.empty()) return b.tapFrames;
  const auto least = static_cast<std::uint32_t>(std::lround(b.rate * 0.1));
  const auto most = static_cast<std::uint32_t>(std::lround(b.rate * 0.4));
  return {std::clamp(requested, std::max<std::uint32_t>(least, 1), std::max<std::uint32_t>(most, 1))};
}

// The device as the machine has it now; device 0 when there is no such device.
Binding readDevice(AudioObjectID id) {
  Binding b;
  auto& s = sim::detail::state();
  std::lock_guard lock(s.mutex);
  if (id == kAudioObjectUnknown) id = s.defaultInput;
  if (const sim::detail::DeviceObject* d = s.device(id)) {
    b.device = id;
    b.uid = d->config.uid;
    b.rate = d->config.nominalRate;
    b.channels = d->config.inputChannels();
    b.skewPpm = d->config.clockSkewPpm;
    b.signalJson = d->config.signalJson;
    b.tapFrames = d->config.tapBufferFrames;
    b.shortLastCycle = d->config.shortLastCycle;
    b.startLatency = d->config.startLatency;
  }
  return b;
}

Binding bindDefaultInput() { return readDevice(kAudioObjectUnknown); }

const AudioObjectPropertyAddress& anyAddress() {
  static const AudioObjectPropertyAddress address{fourCC("****"), fourCC("****"), kAudioObjectPropertyElementMain};
  return address;
}

class SimAudioEngine;

class SimInputNode final : public AudioInputNode {
 public:
  explicit SimInputNode(SimAudioEngine& engine) : engine_(engine) {}
  AudioFormat outputFormatForBus(std::uint32_t bus) const override;
  void installTap(std::uint32_t bus, std::uint32_t bufferSize, std::optional<AudioFormat> format,
                  AudioNodeTapBlock block) override;
  void removeTap(std::uint32_t bus) override;
  AudioUnit audioUnit() const override;

 private:
  SimAudioEngine& engine_;
};

class SimAudioEngine final : public AudioEngine, public std::enable_shared_from_this<SimAudioEngine> {
 public:
  SimAudioEngine() : node_(*this) {}
  ~SimAudioEngine() override { stop(); }

  AudioInputNode& inputNode() override {
    std::lock_guard lock(mutex_);
    bindLocked();
    return node_;
  }

  void prepare() override {
    std::lock_guard watchLock(watchMutex_);
    AudioObjectID device = 0;
    {
      std::lock_guard lock(mutex_);
      bindLocked();
      device = binding_.device;
    }
    if (!systemBlock_) watch(device);
  }

  void start() override {
    if (auto hook = startHook().get()) {
      if (auto error = (*hook)()) throw AudioEngineError(*error);
    }
    {
      std::lock_guard lock(mutex_);
      bindLocked();
      if (binding_.device == 0 || binding_.channels == 0 || !(binding_.rate > 0)) {
        throw AudioEngineError(PlatformError{"kestrix.sim.AudioEngine", kEngineStartFailed,
                                             "The audio engine could not start: no input device (error -10875)."});
      }
      if (running_) return;
      running_ = true;
      // The engine's input runs on its device: the device's running flags count it.
      ioDevice_ = binding_.device;
      ioGeneration_ = sim::detail::deviceIOStarted(ioDevice_);
    }
    prepare();  // an engine started without prepare() prepares itself
    restartStream();
  }

  void stop() override {
    std::uint64_t stream = 0;
    {
      std::lock_guard lock(mutex_);
      if (std::exchange(running_, false)) sim::detail::deviceIOStopped(ioDevice_, ioGeneration_);
      stream = std::exchange(stream_, 0);
    }
    endStream(stream);
    unwatch();
  }

  bool isRunning() const override {
    std::lock_guard lock(mutex_);
    return running_;
  }

  // ---- used by the node ----
  AudioFormat format() const {
    std::lock_guard lock(mutex_);
    return formatLocked();
  }

  void setTap(std::uint32_t bufferSize, AudioNodeTapBlock block) {
    {
      std::lock_guard lock(mutex_);
      tapBlock_ = std::make_shared<const AudioNodeTapBlock>(std::move(block));
      tapSize_ = std::max<std::uint32_t>(bufferSize, 1);
    }
    restartStream();
  }

  void clearTap() {
    std::uint64_t stream = 0;
    {
      std::lock_guard lock(mutex_);
      tapBlock_.reset();
      stream = std::exchange(stream_, 0);
    }
    endStream(stream);
  }

  AudioUnit unit() const {
    std::lock_guard lock(mutex_);
    if (!unit_ && binding_.device != 0) unit_ = sim::machine().createAudioUnit(binding_.device);
    return unit_;
  }

 private:
  AudioFormat formatLocked() const {
    return AudioFormat::reported(AudioCommonFormat::pcmFormatFloat32, binding_.rate, binding_.channels, false);
  }

  void bindLocked() {
    if (bound_) return;
    binding_ = bindDefaultInput();
    bound_ = true;
  }

  // Ends the tap's cycles; after it returns no tap block runs (called from the tap block
  // itself, only later cycles end). Called without the lock: the tap block may call into the
  // engine while this waits for it.
  static void endStream(std::uint64_t stream) {
    if (stream != 0) sim::DeviceScheduler::instance().removeStream(stream);
  }

  // Listens for the changes that concern the bound device (watchMutex_ held). The listener
  // blocks hold the engine weakly: the engine may go away on any thread, the listener thread
  // included.
  void watch(AudioObjectID device) {
    const std::weak_ptr<SimAudioEngine> weak = weak_from_this();
    systemBlock_ = makeListenerBlock([weak](std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
      for (std::uint32_t i = 0; i < count; ++i) onChange(weak, kAudioObjectSystemObject, addresses[i].mSelector);
    });
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &anyAddress(), systemBlock_);
    if (device == 0) return;
    watchedDevice_ = device;
    deviceBlock_ = makeListenerBlock([weak, device](std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
      for (std::uint32_t i = 0; i < count; ++i) onChange(weak, device, addresses[i].mSelector);
    });
    AudioObjectAddPropertyListenerBlock(device, &anyAddress(), deviceBlock_);
  }

  // Stops listening. The removal waits for a call of the block in progress, which takes
  // mutex_: so mutex_ is not held here, only watchMutex_, which no listener call takes.
  void unwatch() {
    std::lock_guard watchLock(watchMutex_);
    if (systemBlock_) AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &anyAddress(), systemBlock_);
    if (deviceBlock_) AudioObjectRemovePropertyListenerBlock(watchedDevice_, &anyAddress(), deviceBlock_);
    systemBlock_ = nullptr;
    deviceBlock_ = nullptr;
    watchedDevice_ = 0;
  }

  // On the listener thread: a change that concerns the engine is handed to a thread of the
  // engine's own, which stops the engine and posts the configuration-change notification. No
  // lock is held while it stops the engine (which waits for the tap thread) or while the
  // observers run; the last reference to the engine may go with that thread.
  static void onChange(const std::weak_ptr<SimAudioEngine>& weak, AudioObjectID object, std::uint32_t selector) {
    std::shared_ptr<SimAudioEngine> engine = weak.lock();
    if (!engine) return;
    {
      // One change, one notification: the notifications that come with it (rate, formats,
      // default input) find it under way, or find the engine already rebound to the hardware
      // as it is now (decided under the same lock as the rebinding, so a notification read
      // just before it cannot post a second change).
      std::lock_guard lock(engine->mutex_);
      if (engine->changing_ || !engine->concernsLocked(object, selector)) return;
      engine->changing_ = true;
    }
    sim::detail::beginMachinePost();
    startNamedThread("AudioEngineConfig", [engine = std::move(engine)]() mutable {
      engine->stop();
      {
        // The engine now sees the hardware as it is (a device that went away: none).
        std::lock_guard lock(engine->mutex_);
        const Binding now = readDevice(engine->binding_.device);
        engine->binding_ = now.device == engine->binding_.device ? now : Binding{};
        engine->changing_ = false;
      }
      NotificationCenter::defaultCenter().post(kAudioEngineConfigurationChangeNotification,
                                               static_cast<const AudioEngine*>(engine.get()));
      engine.reset();
      sim::detail::endMachinePost();
    }).detach();
  }

  // Whether a change of `selector` on `object` changes the engine's configuration: its device
  // disappeared, the default input moved away while it runs, or its device's format changed.
  // Called with mutex_ held; reads the machine (whose lock is taken after the engine's).
  bool concernsLocked(AudioObjectID object, std::uint32_t selector) const {
    const Binding& bound = binding_;
    const bool running = running_;
    if (bound.device == 0) return false;
    if (object == kAudioObjectSystemObject) {
      if (selector == kAudioHardwarePropertyDevices) return readDevice(bound.device).device == 0;
      if (selector == kAudioHardwarePropertyDefaultInputDevice) return running && bindDefaultInput().device != bound.device;
      return false;
    }
    if (selector != kAudioDevicePropertyNominalSampleRate && selector != kAudioDevicePropertyStreamFormat) return false;
    const Binding now = readDevice(bound.device);
    return now.device == 0 || now.rate != bound.rate || now.channels != bound.channels;
  }

  // (Re)starts the tap's cycles when the engine runs and a tap is installed.
  void restartStream() {
    std::uint64_t old = 0;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(stream_, 0);
    }
    endStream(old);

    std::lock_guard lock(mutex_);
    if (!running_ || !tapBlock_ || stream_ != 0) return;
    sim::DeviceStreamSpec stream;
    stream.threadName = "AudioEngineTap";
    stream.nominalRate = binding_.rate;
    stream.clockSkewPpm = binding_.skewPpm;
    stream.framesPerCycle = tapSizes(binding_, tapSize_);
    stream.gridOrigin = sim::SoundBoard::instance().origin();
    stream.shortLastCycle = binding_.shortLastCycle;
    stream.firstCycleDelay = binding_.startLatency;
    stream_ = sim::DeviceScheduler::instance().addStream(
        stream, [format = formatLocked(), block = tapBlock_, binding = binding_](const sim::DeviceCycle& cycle) {
          auto fresh = PcmBuffer::create(format, cycle.frames);
          if (!fresh) return;  // no memory for this cycle: its audio is lost, as on a real overload
          const auto sound = sim::SoundBoard::instance().deviceSource(binding.uid, binding.signalJson);
          sim::renderHeard(sound, cycle, fresh->floatChannelData(), format.channelCount());
          fresh->setFrameLength(cycle.frames);
          // The engine counts the buffer as held until its consumers drop it.
          PcmBuffer* raw = fresh.get();
          const std::shared_ptr<PcmBuffer> buffer(
              raw, [fresh = std::move(fresh), token = sim::DeviceScheduler::holdBuffer()](PcmBuffer*) mutable {
                fresh.reset();
                token.reset();
              });
          sim::DeviceScheduler::markDelivery();
          (*block)(buffer, AudioTime{static_cast<double>(cycle.firstFrame), binding.rate, cycle.hostTime});
        });
  }

  mutable std::mutex mutex_;
  SimInputNode node_;
  Binding binding_;
  bool bound_ = false;
  bool running_ = false;
  bool changing_ = false;  // a configuration change is being handled
  std::shared_ptr<const AudioNodeTapBlock> tapBlock_;
  std::uint32_t tapSize_ = 0;
  std::uint64_t stream_ = 0;
  // The device the running engine's input counts on, and the machine generation of its start.
  AudioObjectID ioDevice_ = 0;
  std::uint64_t ioGeneration_ = 0;
  mutable AudioUnit unit_ = nullptr;
  // The listeners while the engine is prepared or running (null otherwise), added and removed
  // under watchMutex_.
  std::mutex watchMutex_;
  AudioObjectPropertyListenerBlock systemBlock_;
  AudioObjectPropertyListenerBlock deviceBlock_;
  AudioObjectID watchedDevice_ = 0;
};

AudioFormat SimInputNode::outputFormatForBus(std::uint32_t) const { return engine_.format(); }

void SimInputNode::installTap(std::uint32_t, std::uint32_t bufferSize, std::optional<AudioFormat>,
                              AudioNodeTapBlock block) {
  engine_.setTap(bufferSize, std::move(block));
}

void SimInputNode::removeTap(std::uint32_t) { engine_.clearTap(); }

AudioUnit SimInputNode::audioUnit() const { return engine_.unit(); }

}  // namespace

std::shared_ptr<AudioEngine> AudioEngine::create() { return std::make_shared<SimAudioEngine>(); }

void setAudioEngineStartFaultHook(AudioEngineStartFaultHook hook) { startHook().set(std::move(hook)); }

}  // namespace kestrix::platform
