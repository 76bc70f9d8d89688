// The simulated machine's audio engine: the input node renders the bound device's signal
// source in tap-sized cycles released by the device scheduler on the engine's tap thread.

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/AudioEngine.h"
#include "platform/NotificationCenter.h"
#include "platform/sim/Internal.h"
#include "platform/sim/Machine.h"
#include "platform/sim/SimAudioSources.h"
#include "platform/sim/SimDeviceScheduler.h"

namespace kestrix::platform {

namespace {

std::mutex& startHookMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<const AudioEngineStartFaultHook>& startHook() {
  static std::shared_ptr<const AudioEngineStartFaultHook> hook;
  return hook;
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
};

Binding bindDefaultInput() {
  Binding b;
  auto& s = sim::detail::state();
  std::lock_guard lock(s.mutex);
  b.device = s.defaultInput;
  if (const sim::detail::DeviceObject* d = s.device(b.device)) {
    b.uid = d->spec.uid;
    b.rate = d->spec.nominalRate;
    b.channels = d->spec.inputChannels();
    b.skewPpm = d->spec.clockSkewPpm;
    b.signalJson = d->spec.signalJson;
  } else {
    b.device = 0;
  }
  return b;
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

class SimAudioEngine final : public AudioEngine {
 public:
  SimAudioEngine() : node_(*this) {}
  ~SimAudioEngine() override {
    stop();
    std::shared_ptr<Watch> watch;
    {
      std::lock_guard lock(mutex_);
      watch = std::move(watch_);
    }
    unwatch(watch);
  }

  AudioInputNode& inputNode() override {
    std::lock_guard lock(mutex_);
    bindLocked();
    return node_;
  }

  void prepare() override {
    std::shared_ptr<Watch> toWatch;
    {
      std::lock_guard lock(mutex_);
      bindLocked();
      prepared_ = true;
      if (!watch_) {
        watch_ = std::make_shared<Watch>();
        toWatch = watch_;
      }
    }
    if (toWatch) this->watch(toWatch);
  }

  void start() override {
    if (auto hook = loadStartHook()) {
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
    }
    prepare();  // an engine started without prepare() prepares itself
    restartStream();
  }

  void stop() override {
    std::uint64_t stream = 0;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      stream = std::exchange(stream_, 0);
    }
    if (stream != 0) sim::DeviceScheduler::instance().removeStream(stream);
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
    if (stream != 0) sim::DeviceScheduler::instance().removeStream(stream);
  }

  AudioUnit unit() const {
    std::lock_guard lock(mutex_);
    if (!unit_ && binding_.device != 0) unit_ = sim::machine().createAudioUnit(binding_.device);
    return unit_;
  }

 private:
  // The listeners that watch for configuration changes; they outlive neither the engine nor
  // a machine reset (the blocks hold the engine only through `alive`).
  struct Watch {
    std::mutex mutex;
    SimAudioEngine* engine = nullptr;
    AudioObjectID device = 0;
    AudioObjectPropertyListenerBlock systemBlock;
    AudioObjectPropertyListenerBlock deviceBlock;
  };

  static std::shared_ptr<const AudioEngineStartFaultHook> loadStartHook() {
    std::lock_guard lock(startHookMutex());
    return startHook();
  }

  AudioFormat formatLocked() const {
    return AudioFormat::reported(AudioCommonFormat::pcmFormatFloat32, binding_.device ? binding_.rate : 0.0,
                                 binding_.device ? binding_.channels : 0, false);
  }

  void bindLocked() {
    if (bound_) return;
    binding_ = bindDefaultInput();
    bound_ = true;
  }

  static const AudioObjectPropertyAddress& anyAddress() {
    static const AudioObjectPropertyAddress address{fourCC("****"), fourCC("****"), kAudioObjectPropertyElementMain};
    return address;
  }

  void watch(const std::shared_ptr<Watch>& w) {
    std::weak_ptr<Watch> weak = w;
    w->engine = this;
    {
      std::lock_guard lock(mutex_);
      w->device = binding_.device;
    }
    w->systemBlock = makeListenerBlock([weak](std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
      for (std::uint32_t i = 0; i < count; ++i) onChange(weak, kAudioObjectSystemObject, addresses[i].mSelector);
    });
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &anyAddress(), w->systemBlock);
    if (w->device != 0) {
      const AudioObjectID device = w->device;
      w->deviceBlock = makeListenerBlock([weak, device](std::uint32_t count, const AudioObjectPropertyAddress* addresses) {
        for (std::uint32_t i = 0; i < count; ++i) onChange(weak, device, addresses[i].mSelector);
      });
      AudioObjectAddPropertyListenerBlock(w->device, &anyAddress(), w->deviceBlock);
    }
  }

  static void unwatch(const std::shared_ptr<Watch>& w) {
    if (!w) return;
    {
      std::lock_guard lock(w->mutex);
      w->engine = nullptr;
    }
    if (w->systemBlock) AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &anyAddress(), w->systemBlock);
    if (w->deviceBlock) AudioObjectRemovePropertyListenerBlock(w->device, &anyAddress(), w->deviceBlock);
  }

  // On the listener thread: decides whether the change concerns this engine.
  static void onChange(const std::weak_ptr<Watch>& weak, AudioObjectID object, std::uint32_t selector) {
    auto w = weak.lock();
    if (!w) return;
    std::lock_guard watchLock(w->mutex);  // keeps the engine alive while it is used here
    SimAudioEngine* engine = w->engine;
    if (engine == nullptr) return;
    bool changed = false;
    {
      std::lock_guard lock(engine->mutex_);
      const Binding now = bindDefaultInput();
      if (object == kAudioObjectSystemObject && selector == kAudioHardwarePropertyDevices) {
        changed = engine->binding_.device != 0 && !sim::machine().deviceByUID(engine->binding_.uid);
      } else if (object == kAudioObjectSystemObject && selector == kAudioHardwarePropertyDefaultInputDevice) {
        changed = engine->running_ && now.device != engine->binding_.device;
      } else if (object != kAudioObjectSystemObject &&
                 (selector == kAudioDevicePropertyNominalSampleRate || selector == kAudioDevicePropertyStreamFormat)) {
        changed = now.device == engine->binding_.device
                      ? (now.rate != engine->binding_.rate || now.channels != engine->binding_.channels)
                      : true;
      }
    }
    if (!changed) return;
    engine->stop();
    NotificationCenter::defaultCenter().post(kAudioEngineConfigurationChangeNotification,
                                             static_cast<const AudioEngine*>(engine));
  }

  // (Re)starts the tap's cycles when the engine runs and a tap is installed.
  void restartStream() {
    std::uint64_t old = 0;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(stream_, 0);
    }
    if (old != 0) sim::DeviceScheduler::instance().removeStream(old);

    std::lock_guard lock(mutex_);
    if (!running_ || !tapBlock_ || stream_ != 0) return;
    sim::DeviceStreamSpec spec;
    spec.threadName = "AudioEngineTap";
    spec.nominalRate = binding_.rate;
    spec.clockSkewPpm = binding_.skewPpm;
    spec.framesPerCycle = tapSize_;
    const AudioFormat format = formatLocked();
    const auto block = tapBlock_;
    const Binding binding = binding_;
    stream_ = sim::DeviceScheduler::instance().addStream(spec, [format, block, binding](const sim::DeviceCycle& cycle) {
      auto buffer = PcmBuffer::create(format, cycle.frames);
      if (!buffer) return;  // no memory for this cycle: its audio is lost, as on a real overload
      auto source = sim::SoundBoard::instance().deviceSource(binding.uid, binding.signalJson, binding.rate);
      source->render(cycle.firstFrame, cycle.frames, binding.rate, buffer->floatChannelData(), format.channelCount());
      buffer->setFrameLength(cycle.frames);
      (*block)(buffer, AudioTime{static_cast<double>(cycle.firstFrame), binding.rate, cycle.hostTime});
    });
  }

  mutable std::mutex mutex_;
  SimInputNode node_;
  Binding binding_;
  bool bound_ = false;
  bool prepared_ = false;
  bool running_ = false;
  std::shared_ptr<const AudioNodeTapBlock> tapBlock_;
  std::uint32_t tapSize_ = 0;
  std::uint64_t stream_ = 0;
  std::shared_ptr<Watch> watch_;
  mutable AudioUnit unit_ = nullptr;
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

void setAudioEngineStartFaultHook(AudioEngineStartFaultHook hook) {
  std::lock_guard lock(startHookMutex());
  startHook() = hook ? std::make_shared<const AudioEngineStartFaultHook>(std::move(hook)) : nullptr;
}

}  // namespace kestrix::platform
