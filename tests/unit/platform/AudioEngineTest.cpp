/*
 * Exercises the audio engine against a simulated machine. Each test starts from an empty machine
 * holding one 48 kHz mono built-in input that plays a 1 kHz sine at amplitude 0.5, set as the
 * default input with the clock unpaced. Tests create engines, install a tap on the input node,
 * then call prepare and start. They then read the delivered buffers, or change devices through the
 * machine and call drainNotifications before counting configuration-change notifications with a
 * Watcher. The start fault hook is process-wide, so TearDown clears it along with the machine.
 */
#include "platform/AudioEngine.h"

#include <gtest/gtest.h>

#include "support/Eventually.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/sim/Machine.h"
#include "platform/sim/SimDeviceScheduler.h"

namespace kestrix::platform {
namespace {

using namespace std::chrono_literals;

using kestrix::testing::eventually;

class AudioEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::machine().resetEmpty();
    // One channel at 48 kHz; the sine settings below give 48 frames per period, which the tap test
    // relies on.
    auto device = sim::DeviceSpec::input("Test Mic", "mic-1", 1, kAudioDeviceTransportTypeBuiltIn, 48000.0);
    device.signalJson = R"({"kind": "sine", "frequency": 1000, "amplitude": 0.5})";
    mic = sim::machine().addDevice(device);
    sim::machine().setDefaultInput(mic);
    sim::machine().setClock(sim::ClockMode::unpaced);
  }
  void TearDown() override {
    // Clearing the hook stops an injected start failure from reaching later tests.
    setAudioEngineStartFaultHook(nullptr);
    sim::machine().resetEmpty();
  }

  // Counts configuration-change notifications of `engine` and where they were posted.
  struct Watcher {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::thread::id thread;
    NotificationCenter::ObserverToken token;
    // The observer is filtered to this engine as the posting object, so other engines' changes do
    // not count. The block captures this, so the Watcher must stay in place until its destructor
    // removes the observer.
    explicit Watcher(const AudioEngine* engine) {
      token = NotificationCenter::defaultCenter().addObserver(kAudioEngineConfigurationChangeNotification, engine,
                                                              [this](const Notification&) {
                                                                // The mutex guards the thread id, which tests read
                                                                // under the same lock.
                                                                std::lock_guard lock(mutex);
                                                                thread = std::this_thread::get_id();
                                                                count.fetch_add(1);
                                                              });
    }
    ~Watcher() { NotificationCenter::defaultCenter().removeObserver(token); }
  };

  // ID of the fixture's microphone; tests remove it or change its rate or format to provoke
  // configuration changes.
  AudioObjectID mic = 0;
};

TEST_F(AudioEngineTest, InputFormatFollowsTheDefaultInputDevice) {
  auto engine = AudioEngine::create();
  EXPECT_EQ(engine->inputNode().outputFormatForBus(0).description(), "1 ch, 48000 Hz, Float32");

  // A second engine created after the default moves to this 2-channel 44.1 kHz device must report
  // that device's layout, not the first one's.
  auto stereo = sim::machine().addDevice(sim::DeviceSpec::input("USB", "usb-2", 2, kAudioDeviceTransportTypeUSB, 44100.0));
  sim::machine().setDefaultInput(stereo);
  auto second = AudioEngine::create();
  const auto format = second->inputNode().outputFormatForBus(0);
  EXPECT_EQ(format.description(), "2 ch, 44100 Hz, Float32");
  EXPECT_FALSE(format.isInterleaved());

  // The node's audio unit names its device.
  AudioObjectID current = 0;
  // The size is both input and output for the property call: the buffer size in, the bytes written
  // out.
  std::uint32_t size = sizeof current;
  ASSERT_NE(second->inputNode().audioUnit(), nullptr);
  EXPECT_EQ(AudioUnitGetProperty(second->inputNode().audioUnit(), kAudioOutputUnitProperty_CurrentDevice,
                                 kAudioUnitScope_Global, 0, &current, &size),
            noErr);
  EXPECT_EQ(current, stereo);
}

TEST_F(AudioEngineTest, NoInputDeviceReportsAnEmptyFormatAndCannotStart) {
  // An ID of 0 leaves the machine with no default input: the node has no audio unit and a zero
  // format, and start throws even after prepare.
  sim::machine().setDefaultInput(0);
  auto engine = AudioEngine::create();
  const auto format = engine->inputNode().outputFormatForBus(0);
  EXPECT_EQ(format.sampleRate(), 0.0);
  EXPECT_EQ(format.channelCount(), 0U);
  EXPECT_EQ(engine->inputNode().audioUnit(), nullptr);
  engine->prepare();
  EXPECT_THROW(engine->start(), AudioEngineError);
  EXPECT_FALSE(engine->isRunning());
}

// The tap delivers fresh buffers of the size the engine picked on its own thread; the signal
// runs on from one buffer to the next (a 1 kHz sine: 48 frames a period at 48 kHz).
TEST_F(AudioEngineTest, TapDeliversFreshBuffersOfTheSizeTheEnginePicksOnItsOwnThread) {
  auto engine = AudioEngine::create();
  std::mutex mutex;
  std::vector<std::shared_ptr<PcmBuffer>> buffers;
  std::vector<AudioTime> times;
  std::thread::id tapThread;
  // 2046 frames are requested, but the engine delivers 4800 (100 ms at 48 kHz), as checked below.
  engine->inputNode().installTap(0, 2046, std::nullopt, [&](const std::shared_ptr<PcmBuffer>& b, const AudioTime& t) {
    std::lock_guard lock(mutex);
    buffers.push_back(b);
    times.push_back(t);
    tapThread = std::this_thread::get_id();
  });
  engine->prepare();
  engine->start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return buffers.size() >= 20;
  }));
  engine->stop();

  std::lock_guard lock(mutex);
  EXPECT_NE(tapThread, std::this_thread::get_id());
  // Where the stream began in the sine's period.
  auto expected = [](double n) { return 0.5 * std::sin(2 * std::numbers::pi * std::fmod(n * 1000.0 / 48000.0, 1.0)); };
  std::optional<std::size_t> offset;
  // The stream may begin anywhere in the period, so each of the 48 start offsets is tried against
  // the first buffer's first 48 frames until one matches within 1e-6.
  for (std::size_t k = 0; k < 48 && !offset; ++k) {
    bool fits = true;
    for (std::size_t f = 0; f < 48 && fits; ++f) {
      fits = std::fabs(static_cast<double>(buffers[0]->floatChannelData()[0][f]) - expected(static_cast<double>(k + f))) < 1e-6;
    }
    if (fits) offset = k;
  }
  ASSERT_TRUE(offset.has_value());
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    EXPECT_EQ(buffers[i]->frameLength(), 4800U);  // 2046 asked for; at least 100 ms
    EXPECT_EQ(buffers[i]->format().description(), "1 ch, 48000 Hz, Float32");
    // sampleTime counts frames from the start of capture, so buffer i starts at i·4800 (buffer 3
    // at 14400).
    EXPECT_EQ(times[i].sampleTime, static_cast<double>(i * 4800));
    if (i > 0) {
      // Each callback receives a new buffer object, so a tap may keep buffers without later
      // callbacks overwriting them.
      EXPECT_NE(buffers[i].get(), buffers[i - 1].get());
      EXPECT_GT(times[i].hostTime, times[i - 1].hostTime);
    }
    // Every 97th frame is checked against the sine at offset + i·4800 + f, which proves the signal
    // carries on without a gap between buffers.
    for (std::uint32_t f = 0; f < 4800; f += 97) {
      ASSERT_NEAR(buffers[i]->floatChannelData()[0][f], expected(static_cast<double>(*offset + i * 4800 + f)), 1e-6);
    }
  }
}

// One tap-size case: the device rate, the frames requested, any sizes the device itself imposes,
// and the sizes expected.
struct TapSize {
  const char* name;
  double rate;
  std::uint32_t requested;
  std::vector<std::uint32_t> deviceChoice;  // the device's tapBufferFrames
  std::vector<std::uint32_t> expected;      // the first sizes delivered
};

// gtest prints a parameter through PrintTo, so failures name the case.
void PrintTo(const TapSize& t, std::ostream* os) { *os << t.name; }

class AudioEngineTapSize : public AudioEngineTest, public ::testing::WithParamInterface<TapSize> {};

TEST_P(AudioEngineTapSize, TheEnginePicksTheTapSize) {
  const TapSize c = GetParam();
  auto device = sim::DeviceSpec::input("Sized Mic", "mic-sized", 1, kAudioDeviceTransportTypeUSB, c.rate);
  device.tapBufferFrames = c.deviceChoice;
  sim::machine().setDefaultInput(sim::machine().addDevice(device));
  auto engine = AudioEngine::create();
  std::mutex mutex;
  std::vector<std::uint32_t> sizes;
  // The tap only records each buffer's frame length, under the mutex, because it runs on the
  // engine's thread.
  engine->inputNode().installTap(0, c.requested, std::nullopt, [&](const std::shared_ptr<PcmBuffer>& b, const AudioTime&) {
    std::lock_guard lock(mutex);
    sizes.push_back(b->frameLength());
  });
  engine->prepare();
  engine->start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return sizes.size() >= c.expected.size();
  }));
  engine->stop();
  std::lock_guard lock(mutex);
  // More buffers than expected may arrive before stop, so only the first ones are compared.
  sizes.resize(c.expected.size());
  EXPECT_EQ(sizes, c.expected);
}

// The expected sizes are held between 100 ms and 400 ms of frames. At 48 kHz, 2046 is raised to
// 4800 and 48000 is cut to 19200. At 16 kHz, 2046 (about 128 ms) is kept. Sizes set by the device
// replace the request and are used in turn: 4410, 4096, then 4410 again.
INSTANTIATE_TEST_SUITE_P(
    Requests, AudioEngineTapSize,
    ::testing::Values(TapSize{"belowTheLeastAt48k", 48000.0, 2046, {}, {4800, 4800}},
                      TapSize{"withinTheRangeAt16k", 16000.0, 2046, {}, {2046, 2046}},
                      TapSize{"aboveTheMostAt48k", 48000.0, 48000, {}, {19200}},
                      TapSize{"theDevicesOwnChoice", 48000.0, 2046, {1600}, {1600, 1600}},
                      TapSize{"theDevicesOwnPattern", 44100.0, 2046, {4410, 4096}, {4410, 4096, 4410}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(AudioEngineTest, NoTapCallbackRunsOrStartsAfterStop) {
  for (int round = 0; round < 5; ++round) {
    auto engine = AudioEngine::create();
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    // The 200 µs sleep widens the window in which stop can arrive while a callback is running.
    engine->inputNode().installTap(0, 512, std::nullopt, [&](const std::shared_ptr<PcmBuffer>&, const AudioTime&) {
      inside = true;
      std::this_thread::sleep_for(200us);
      calls.fetch_add(1);
      inside = false;
    });
    engine->prepare();
    engine->start();
    ASSERT_TRUE(eventually([&] { return calls.load() > 2; }));
    engine->stop();
    // A false value here shows stop waited for a running callback to return. The unchanged count
    // after 10 ms shows no new callback began.
    EXPECT_FALSE(inside.load());
    const int after = calls.load();
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls.load(), after);
    EXPECT_FALSE(engine->isRunning());
  }
}

TEST_F(AudioEngineTest, StartFailureCanBeInjected) {
  // The hook's error must reach the caller through AudioEngineError with its domain, code and
  // message unchanged.
  setAudioEngineStartFaultHook([] { return std::optional(PlatformError{"test.domain", -10851, "injected"}); });
  auto engine = AudioEngine::create();
  engine->prepare();
  try {
    engine->start();
    FAIL() << "start succeeded";
  } catch (const AudioEngineError& e) {
    EXPECT_EQ(e.error().domain, "test.domain");
    EXPECT_EQ(e.error().code, -10851);
    EXPECT_STREQ(e.what(), "injected");
  }
  EXPECT_FALSE(engine->isRunning());
}

// The engine posts one notification per change from a thread of its own: neither the
// machine's listener thread nor the thread that made the change.
TEST_F(AudioEngineTest, ConfigurationChangeWhenTheDeviceDisappears) {
  auto engine = AudioEngine::create();
  Watcher watcher(engine.get());
  std::mutex mutex;
  std::thread::id listenerThread;
  // This listener records the thread on which the machine runs its property listeners, so the
  // engine's posting thread can be compared with it.
  auto listener = makeListenerBlock([&](std::uint32_t, const AudioObjectPropertyAddress*) {
    std::lock_guard lock(mutex);
    listenerThread = std::this_thread::get_id();
  });
  // The listener watches the system object's device list, which changes when the device is removed
  // below.
  const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &devices, listener), noErr);
  engine->inputNode().installTap(0, 2046, std::nullopt, [](const std::shared_ptr<PcmBuffer>&, const AudioTime&) {});
  engine->prepare();
  engine->start();
  sim::machine().removeDevice(mic);
  // Pending notifications are drained so that the count read below is settled.
  sim::machine().drainNotifications();
  EXPECT_EQ(watcher.count.load(), 1);  // the device list and the default input changed: one change
  {
    // Both locks are taken, watcher's first, because the two thread ids are written under separate
    // mutexes.
    std::lock_guard lock(watcher.mutex);
    std::lock_guard inner(mutex);
    EXPECT_NE(watcher.thread, std::this_thread::get_id());
    EXPECT_NE(watcher.thread, listenerThread);
  }
  // Losing the device stops the engine and leaves the node with a zero format.
  EXPECT_FALSE(engine->isRunning());
  EXPECT_EQ(engine->inputNode().outputFormatForBus(0).channelCount(), 0U);
  AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &devices, listener);
}

TEST_F(AudioEngineTest, ConfigurationChangeWhenTheDefaultInputChangesUnderARunningEngine) {
  auto other = sim::machine().addDevice(sim::DeviceSpec::input("Other", "mic-2", 1));
  // This engine is prepared but never started, to show that only a running engine reacts to a new
  // default input.
  auto idle = AudioEngine::create();
  Watcher idleWatcher(idle.get());
  idle->prepare();

  auto engine = AudioEngine::create();
  Watcher watcher(engine.get());
  engine->prepare();
  engine->start();
  sim::machine().setDefaultInput(other);
  sim::machine().drainNotifications();
  EXPECT_EQ(watcher.count.load(), 1);
  EXPECT_EQ(idleWatcher.count.load(), 0);  // not running: a new default does not concern it
  engine->stop();
}

// The change callback receives the fixture's mic. formatAfter is the description expected from
// both the stopped engine and a new one.
struct FormatChange {
  const char* name;
  std::function<void(AudioObjectID mic)> change;
  const char* formatAfter;
};

void PrintTo(const FormatChange& f, std::ostream* os) { *os << f.name; }

class AudioEngineFormatChange : public AudioEngineTest, public ::testing::WithParamInterface<FormatChange> {};

// A change of the device's rate or stream format while capturing stops the engine with one
// notification; the engine then reports the new format, and a new engine captures in it.
TEST_P(AudioEngineFormatChange, StopsTheEngineWithOneNotification) {
  const FormatChange c = GetParam();
  auto engine = AudioEngine::create();
  Watcher watcher(engine.get());
  engine->inputNode().installTap(0, 2046, std::nullopt, [](const std::shared_ptr<PcmBuffer>&, const AudioTime&) {});
  engine->prepare();
  engine->start();
  c.change(mic);
  sim::machine().drainNotifications();
  EXPECT_EQ(watcher.count.load(), 1);
  EXPECT_FALSE(engine->isRunning());
  EXPECT_EQ(engine->inputNode().outputFormatForBus(0).description(), c.formatAfter);

  // A fresh engine created after the change must capture in the new format, checked from the
  // format of its first buffer.
  auto next = AudioEngine::create();
  std::atomic<int> buffers{0};
  std::mutex mutex;
  std::string format;
  next->inputNode().installTap(0, 2046, std::nullopt, [&](const std::shared_ptr<PcmBuffer>& b, const AudioTime&) {
    std::lock_guard lock(mutex);
    format = b->format().description();
    buffers.fetch_add(1);
  });
  next->prepare();
  next->start();
  ASSERT_TRUE(eventually([&] { return buffers.load() > 0; }));
  next->stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(format, c.formatAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, AudioEngineFormatChange,
    ::testing::Values(
        FormatChange{"nominalRate", [](AudioObjectID mic) { sim::machine().setDeviceNominalRate(mic, 44100.0); },
                     "1 ch, 44100 Hz, Float32"},
        FormatChange{"streamFormat",
                     [](AudioObjectID mic) {
                       // A packed Float32 stream with 2 channels at 16 kHz: 2 × 4 bytes gives 8
                       // bytes per frame and per packet. It has no non-interleaved flag, yet the
                       // expected description has no interleaved suffix.
                       AudioStreamBasicDescription f;
                       f.mSampleRate = 16000;
                       f.mFormatID = kAudioFormatLinearPCM;
                       f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
                       f.mChannelsPerFrame = 2;
                       f.mBitsPerChannel = 32;
                       f.mFramesPerPacket = 1;
                       f.mBytesPerFrame = f.mBytesPerPacket = 8;
                       sim::machine().setDeviceStreamFormat(mic, true, f);
                     },
                     "2 ch, 16000 Hz, Float32"}),
    [](const auto& param) { return std::string(param.param.name); });

// The configuration-change handler may drop the last reference to the engine (a capture
// backend tearing down on the posting thread): the engine then goes away on the listener
// thread without waiting for itself.
TEST_F(AudioEngineTest, LastReferenceDroppedByTheConfigurationChangeHandler) {
  auto engine = AudioEngine::create();
  std::weak_ptr<AudioEngine> weak = engine;
  std::mutex mutex;
  // slot becomes the only strong reference, so the handler's reset is what destroys the engine.
  std::shared_ptr<AudioEngine> slot = engine;
  engine.reset();
  std::atomic<bool> handled{false};
  auto token = NotificationCenter::defaultCenter().addObserver(
      kAudioEngineConfigurationChangeNotification, slot.get(), [&](const Notification&) {
        std::shared_ptr<AudioEngine> last;
        {
          // The mutex keeps the handler from taking slot while the setup block below is still
          // using it.
          std::lock_guard lock(mutex);
          last = std::move(slot);
        }
        // The engine is destroyed here, inside the notification callback on the posting thread.
        last.reset();
        handled = true;
      });
  {
    std::lock_guard lock(mutex);
    slot->inputNode().installTap(0, 512, std::nullopt, [](const std::shared_ptr<PcmBuffer>&, const AudioTime&) {});
    slot->prepare();
    slot->start();
  }
  sim::machine().removeDevice(mic);
  sim::machine().drainNotifications();
  EXPECT_TRUE(handled.load());
  // An expired weak pointer proves the handler really held the last reference.
  EXPECT_TRUE(weak.expired());
  NotificationCenter::defaultCenter().removeObserver(token);
}

// The tap block may drop the last reference too: the engine then ends on its own tap thread.
TEST_F(AudioEngineTest, LastReferenceDroppedOnTheTapThread) {
  std::mutex mutex;
  std::shared_ptr<AudioEngine> slot = AudioEngine::create();
  std::weak_ptr<AudioEngine> weak = slot;
  std::atomic<bool> dropped{false};
  {
    std::lock_guard lock(mutex);
    // The block moves the only reference out under the mutex and drops it, so the engine is
    // destroyed inside its own tap callback.
    slot->inputNode().installTap(0, 512, std::nullopt, [&](const std::shared_ptr<PcmBuffer>&, const AudioTime&) {
      std::shared_ptr<AudioEngine> last;
      {
        std::lock_guard inner(mutex);
        last = std::move(slot);
      }
      last.reset();
      if (weak.expired()) dropped = true;
    });
    slot->prepare();
    slot->start();
  }
  ASSERT_TRUE(eventually([&] { return dropped.load(); }));
  // The scheduler's stream count falling to zero shows the destroyed engine closed its device
  // stream.
  EXPECT_TRUE(eventually([&] { return sim::DeviceScheduler::instance().streamCount() == 0; }));
}

// The engine's listeners go when it stops, while the object may live on for a while (a
// capture that just stopped still holds it): a process that ends then leaves none behind. A
// restarted engine listens again and still sees its device go.
TEST_F(AudioEngineTest, AStoppedEngineHoldsNoListenersAndARestartedOneListensAgain) {
  // This is a baseline, because the machine may hold listeners that are not the engine's.
  const auto before = sim::machine().listenerCount();
  auto engine = AudioEngine::create();
  Watcher watcher(engine.get());
  engine->inputNode().installTap(0, 2046, std::nullopt, [](const std::shared_ptr<PcmBuffer>&, const AudioTime&) {});
  engine->prepare();
  engine->start();
  EXPECT_GT(sim::machine().listenerCount(), before);
  engine->stop();
  EXPECT_EQ(sim::machine().listenerCount(), before) << "listeners left by a stopped engine";

  // The engine restarts without a second prepare and must register its listeners again.
  engine->start();
  EXPECT_GT(sim::machine().listenerCount(), before);
  sim::machine().removeDevice(mic);
  sim::machine().drainNotifications();
  EXPECT_EQ(watcher.count.load(), 1);
  EXPECT_FALSE(engine->isRunning());
  // A stop caused by the change must also remove the listeners.
  EXPECT_EQ(sim::machine().listenerCount(), before) << "listeners left by an engine the change stopped";
}

TEST_F(AudioEngineTest, DestroyedEngineLeavesNoListeners) {
  // The engine is started, stopped and then destroyed at the end of the block. The listener count
  // must return to this baseline after the drain.
  const auto before = sim::machine().listenerCount();
  {
    auto engine = AudioEngine::create();
    engine->prepare();
    engine->start();
    EXPECT_GT(sim::machine().listenerCount(), before);
    engine->stop();
  }
  // A listener call in flight may hold the engine for a moment; it goes when that call ends.
  sim::machine().drainNotifications();
  EXPECT_EQ(sim::machine().listenerCount(), before);
}

}  // namespace
}  // namespace kestrix::platform
