#include "platform/AudioEngine.h"

#include <gtest/gtest.h>

#include "support/Eventually.h"

#include <atomic>
#include <chrono>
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
    auto device = sim::DeviceSpec::input("Test Mic", "mic-1", 1, kAudioDeviceTransportTypeBuiltIn, 48000.0);
    device.signalJson = R"({"kind": "sine", "frequency": 1000, "amplitude": 0.5})";
    mic = sim::machine().addDevice(device);
    sim::machine().setDefaultInput(mic);
    sim::machine().setClock(sim::ClockMode::unpaced);
  }
  void TearDown() override {
    setAudioEngineStartFaultHook(nullptr);
    sim::machine().resetEmpty();
  }

  // Counts configuration-change notifications of `engine` and where they were posted.
  struct Watcher {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::thread::id thread;
    NotificationCenter::ObserverToken token;
    explicit Watcher(const AudioEngine* engine) {
      token = NotificationCenter::defaultCenter().addObserver(kAudioEngineConfigurationChangeNotification, engine,
                                                              [this](const Notification&) {
                                                                std::lock_guard lock(mutex);
                                                                thread = std::this_thread::get_id();
                                                                count.fetch_add(1);
                                                              });
    }
    ~Watcher() { NotificationCenter::defaultCenter().removeObserver(token); }
  };

  AudioObjectID mic = 0;
};

TEST_F(AudioEngineTest, InputFormatFollowsTheDefaultInputDevice) {
  auto engine = AudioEngine::create();
  EXPECT_EQ(engine->inputNode().outputFormatForBus(0).description(), "1 ch, 48000 Hz, Float32");

  auto stereo = sim::machine().addDevice(sim::DeviceSpec::input("USB", "usb-2", 2, kAudioDeviceTransportTypeUSB, 44100.0));
  sim::machine().setDefaultInput(stereo);
  auto second = AudioEngine::create();
  const auto format = second->inputNode().outputFormatForBus(0);
  EXPECT_EQ(format.description(), "2 ch, 44100 Hz, Float32");
  EXPECT_FALSE(format.isInterleaved());

  // The node's audio unit names its device.
  AudioObjectID current = 0;
  std::uint32_t size = sizeof current;
  ASSERT_NE(second->inputNode().audioUnit(), nullptr);
  EXPECT_EQ(AudioUnitGetProperty(second->inputNode().audioUnit(), kAudioOutputUnitProperty_CurrentDevice,
                                 kAudioUnitScope_Global, 0, &current, &size),
            noErr);
  EXPECT_EQ(current, stereo);
}

TEST_F(AudioEngineTest, NoInputDeviceReportsAnEmptyFormatAndCannotStart) {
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

TEST_F(AudioEngineTest, TapDeliversFreshBuffersOfTheRequestedSizeOnItsOwnThread) {
  auto engine = AudioEngine::create();
  std::mutex mutex;
  std::vector<std::shared_ptr<PcmBuffer>> buffers;
  std::vector<AudioTime> times;
  std::thread::id tapThread;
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
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    EXPECT_EQ(buffers[i]->frameLength(), 2046U);
    EXPECT_EQ(buffers[i]->format().description(), "1 ch, 48000 Hz, Float32");
    EXPECT_EQ(times[i].sampleTime, static_cast<double>(i * 2046));
    if (i > 0) {
      EXPECT_NE(buffers[i].get(), buffers[i - 1].get());
      EXPECT_GT(times[i].hostTime, times[i - 1].hostTime);
    }
    // The device's signal, continuous across buffers.
    for (std::uint32_t f = 0; f < 2046; f += 97) {
      const double n = static_cast<double>(i * 2046 + f);
      const double expected = 0.5 * std::sin(2 * std::numbers::pi * std::fmod(n * 1000.0 / 48000.0, 1.0));
      ASSERT_NEAR(buffers[i]->floatChannelData()[0][f], expected, 1e-6);
    }
  }
}

TEST_F(AudioEngineTest, NoTapCallbackRunsOrStartsAfterStop) {
  for (int round = 0; round < 5; ++round) {
    auto engine = AudioEngine::create();
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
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
    EXPECT_FALSE(inside.load());
    const int after = calls.load();
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls.load(), after);
    EXPECT_FALSE(engine->isRunning());
  }
}

TEST_F(AudioEngineTest, StartFailureCanBeInjected) {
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

TEST_F(AudioEngineTest, ConfigurationChangeWhenTheDeviceDisappears) {
  auto engine = AudioEngine::create();
  Watcher watcher(engine.get());
  engine->inputNode().installTap(0, 2046, std::nullopt, [](const std::shared_ptr<PcmBuffer>&, const AudioTime&) {});
  engine->prepare();
  engine->start();
  sim::machine().removeDevice(mic);
  ASSERT_TRUE(eventually([&] { return watcher.count.load() == 1; }));
  sim::machine().drainNotifications();
  std::lock_guard lock(watcher.mutex);
  EXPECT_NE(watcher.thread, std::this_thread::get_id());
  EXPECT_FALSE(engine->isRunning());
}

TEST_F(AudioEngineTest, ConfigurationChangeWhenTheDefaultInputChangesUnderARunningEngine) {
  auto other = sim::machine().addDevice(sim::DeviceSpec::input("Other", "mic-2", 1));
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

TEST_F(AudioEngineTest, ConfigurationChangeWhenTheDeviceFormatChanges) {
  auto engine = AudioEngine::create();
  Watcher watcher(engine.get());
  engine->prepare();
  engine->start();
  sim::machine().setDeviceNominalRate(mic, 44100.0);
  sim::machine().drainNotifications();
  EXPECT_EQ(watcher.count.load(), 1);
  engine->stop();
}

// The configuration-change handler may drop the last reference to the engine (a capture
// backend tearing down on the posting thread): the engine then goes away on the listener
// thread without waiting for itself.
TEST_F(AudioEngineTest, LastReferenceDroppedByTheConfigurationChangeHandler) {
  auto engine = AudioEngine::create();
  std::weak_ptr<AudioEngine> weak = engine;
  std::mutex mutex;
  std::shared_ptr<AudioEngine> slot = engine;
  engine.reset();
  std::atomic<bool> handled{false};
  auto token = NotificationCenter::defaultCenter().addObserver(
      kAudioEngineConfigurationChangeNotification, slot.get(), [&](const Notification&) {
        std::shared_ptr<AudioEngine> last;
        {
          std::lock_guard lock(mutex);
          last = std::move(slot);
        }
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
  EXPECT_TRUE(eventually([&] { return sim::DeviceScheduler::instance().streamCount() == 0; }));
}

TEST_F(AudioEngineTest, DestroyedEngineLeavesNoListeners) {
  const auto before = sim::machine().listenerCount();
  {
    auto engine = AudioEngine::create();
    engine->prepare();
    engine->start();
    EXPECT_GT(sim::machine().listenerCount(), before);
    engine->stop();
  }
  EXPECT_EQ(sim::machine().listenerCount(), before);
}

}  // namespace
}  // namespace kestrix::platform
