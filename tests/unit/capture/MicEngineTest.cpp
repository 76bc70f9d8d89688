/*
 * Tests MicEngine on the simulated machine. prepare builds an engine and a configuration-change
 * observer and returns the input format without starting capture. start begins delivering tap
 * buffers, and stop releases both the engine and the observer, so the notification center's
 * observer count returns to its value before the test. Each test begins with an empty machine that
 * has one mono default input and an unpaced clock. TearDown stops the engine and clears the engine
 * start fault hook, so a failing test leaves nothing running or hooked for the next one.
 */
#include "capture/MicEngine.h"

#include <gtest/gtest.h>

#include "support/Eventually.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "devices/AudioCaptureError.h"
#include "platform/sim/Machine.h"
#include "platform/sim/SimDeviceScheduler.h"

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using platform::AudioTime;
using platform::NotificationCenter;
using platform::PcmBuffer;

using kestrix::testing::eventually;

class MicEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::machine().resetEmpty();
    mic = sim::machine().addDevice(sim::DeviceSpec::input("Built-in Microphone", "BuiltInMic", 1));
    sim::machine().setDefaultInput(mic);
    sim::machine().setClock(sim::ClockMode::unpaced);
    // Taken after the machine is set up, so later comparisons count only observers the engine
    // itself adds.
    observersBefore = NotificationCenter::defaultCenter().observerCount();
  }
  void TearDown() override {
    // Harmless when nothing is prepared; the first test calls stop twice in a row.
    engine.stop();
    platform::setAudioEngineStartFaultHook(nullptr);
    sim::machine().resetEmpty();
  }

  MicEngine::TapHandler countingTap() {
    return [this](const std::shared_ptr<PcmBuffer>& buffer, const AudioTime&) {
      // The format here is 48000 Hz, so 100 ms is 4800 frames; the tap's frame length comes out at
      // that figure, not the 2046 requested.
      EXPECT_EQ(buffer->frameLength(), 4800U);  // 2046 asked for; the engine holds at least 100 ms
      taps.fetch_add(1);
    };
  }

  MicEngine engine;
  platform::AudioObjectID mic = 0;
  std::size_t observersBefore = 0;
  std::atomic<int> taps{0};
  std::atomic<int> changes{0};
};

TEST_F(MicEngineTest, PrepareReturnsTheInputFormatAndStartDeliversBuffers) {
  const auto format = engine.prepare(2046, [this] { changes.fetch_add(1); }, countingTap());
  EXPECT_EQ(format.description(), "1 ch, 48000 Hz, Float32");
  ASSERT_TRUE(engine.engine);
  ASSERT_TRUE(engine.configChangeObserver);
  EXPECT_FALSE(engine.engine->isRunning());  // prepared, not started
  EXPECT_EQ(taps.load(), 0);
  engine.start();
  EXPECT_TRUE(eventually([&] { return taps.load() >= 5; }));
  engine.stop();
  EXPECT_FALSE(engine.engine);
  EXPECT_FALSE(engine.configChangeObserver);
  EXPECT_EQ(NotificationCenter::defaultCenter().observerCount(), observersBefore);
  engine.stop();  // again: nothing
}

TEST_F(MicEngineTest, PreparingTwiceDropsTheFirstEngineFirst) {
  engine.prepare(2046, [this] { changes.fetch_add(1); }, countingTap());
  std::weak_ptr<platform::AudioEngine> first = engine.engine;
  // Kept as a raw address because the weak pointer expires once the engine is replaced; it is used
  // below as the sender of a notification meant for the old engine.
  const platform::AudioEngine* firstAddress = engine.engine.get();
  engine.start();
  ASSERT_TRUE(eventually([&] { return taps.load() >= 1; }));

  engine.prepare(2046, [this] { changes.fetch_add(1); }, countingTap());
  EXPECT_TRUE(first.expired());  // stopped, tap removed and released
  EXPECT_NE(engine.engine.get(), nullptr);
  // Exactly one above the baseline: the first engine's observer went with it and only the new one
  // remains.
  EXPECT_EQ(NotificationCenter::defaultCenter().observerCount(), observersBefore + 1);
  EXPECT_EQ(sim::DeviceScheduler::instance().streamCount(), 0U);  // nothing captures until start
  // A notification about the first engine reaches no handler any more.
  NotificationCenter::defaultCenter().post(platform::kAudioEngineConfigurationChangeNotification, firstAddress);
  // The old engine's handler is gone, and the new engine's handler does not react to a
  // notification sent by another engine's address.
  EXPECT_EQ(changes.load(), 0);
}

TEST_F(MicEngineTest, NoInputDeviceFailsWithTheInvalidFormatText) {
  // With no default input, the input format reads a sample rate of 0 and 0 channels, which prepare
  // rejects.
  sim::machine().setDefaultInput(0);
  try {
    engine.prepare(2046, [] {}, countingTap());
    FAIL() << "prepare succeeded";
  } catch (const AudioCaptureError& e) {
    EXPECT_EQ(e.kind(), AudioCaptureError::Kind::setupFailed);
    EXPECT_EQ(e.payload(),
              "Mic input device reported an invalid format (sampleRate=0.0, channels=0); the device may be disconnecting.");
  }
  // A failed prepare leaves neither an engine nor an observer behind.
  EXPECT_FALSE(engine.engine);
  EXPECT_FALSE(engine.configChangeObserver);
  EXPECT_EQ(NotificationCenter::defaultCenter().observerCount(), observersBefore);
}

TEST_F(MicEngineTest, StartWithoutAPreparedEngineFails) {
  auto expectNotPrepared = [&] {
    try {
      engine.start();
      FAIL() << "start succeeded";
    } catch (const AudioCaptureError& e) {
      EXPECT_EQ(e.kind(), AudioCaptureError::Kind::setupFailed);
      EXPECT_EQ(e.payload(), "Mic engine start requested but engine is not prepared.");
    }
  };
  expectNotPrepared();
  // A failed prepare does not count as prepared either, so start gives the same error afterwards.
  sim::machine().setDefaultInput(0);
  EXPECT_THROW(engine.prepare(2046, [] {}, countingTap()), AudioCaptureError);
  expectNotPrepared();
}

TEST_F(MicEngineTest, StartFailureIsPassedOnUnchanged) {
  platform::setAudioEngineStartFaultHook(
      [] { return std::optional(platform::PlatformError{"com.example.engine", -10868, "Engine start refused."}); });
  engine.prepare(2046, [] {}, countingTap());
  try {
    engine.start();
    FAIL() << "start succeeded";
  } catch (const platform::AudioEngineError& e) {
    EXPECT_EQ(e.error().domain, "com.example.engine");
    EXPECT_EQ(e.error().code, -10868);
    EXPECT_STREQ(e.what(), "Engine start refused.");
  }
}

TEST_F(MicEngineTest, ConfigurationChangeHandlerRunsOnThePostingThread) {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  engine.prepare(2046, [&] {
    std::lock_guard lock(mutex);
    threads.push_back(std::this_thread::get_id());
  }, countingTap());
  // Posted from a thread of its own so the recorded thread id can show the handler runs on the
  // posting thread.
  std::thread poster([&] {
    NotificationCenter::defaultCenter().post(platform::kAudioEngineConfigurationChangeNotification, engine.engine.get());
  });
  const auto posterId = poster.get_id();
  poster.join();
  // Another engine's notification is not ours.
  NotificationCenter::defaultCenter().post(platform::kAudioEngineConfigurationChangeNotification, &mutex);
  // The machine's own notification when the microphone goes away.
  engine.start();
  // Removing the microphone makes the machine post its own change notification; drainNotifications
  // delivers it on a thread that is not the test thread.
  sim::machine().removeDevice(mic);
  sim::machine().drainNotifications();
  std::lock_guard lock(mutex);
  ASSERT_EQ(threads.size(), 2U);
  EXPECT_EQ(threads[0], posterId);
  EXPECT_NE(threads[1], std::this_thread::get_id());
}

TEST_F(MicEngineTest, NoTapCallbackAfterStop) {
  // Five rounds of prepare, start and stop on one engine, so a late callback from an earlier round
  // would also show.
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> inside{false};
    std::atomic<int> calls{0};
    // The 100 µs sleep inside the flagged region widens the window in which a stop returning
    // mid-callback would be caught.
    engine.prepare(2046, [] {}, [&](const std::shared_ptr<PcmBuffer>&, const AudioTime&) {
      inside = true;
      std::this_thread::sleep_for(100us);
      calls.fetch_add(1);
      inside = false;
    });
    engine.start();
    ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
    engine.stop();
    // Once stop has returned, no callback is still running, and none begins during the following
    // 10 ms.
    EXPECT_FALSE(inside.load());
    const int after = calls.load();
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls.load(), after);
  }
}

}  // namespace
}  // namespace kestrix
