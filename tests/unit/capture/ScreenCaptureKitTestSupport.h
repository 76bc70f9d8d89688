#pragma once
// Shared by the ScreenCaptureKit backend tests: a delegate that records every report (and can
// hold a start or a restart inside one of its status reports), and a fixture with a small
// simulated machine: a built-in microphone playing a sine, built-in speakers, one process
// playing clicks, two displays.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/screencapture/ScreenCaptureKitAudioService.h"
#include "platform/sim/Machine.h"
#include "platform/sim/SimAudioSources.h"
#include "platform/sim/SimScreenCapture.h"
#include "runtime/MainExecutor.h"

namespace kestrix::sck_test {

using namespace std::chrono_literals;
using Status = std::pair<std::string, std::string>;

inline const char* const kClicks = R"({"kind": "clicks", "interval": 0.05, "amplitude": 0.9, "length": 0.002})";
inline const char* const kMicSine = R"({"kind": "sine", "frequency": 440, "amplitude": 0.5})";

// Records every report of the backend.
class RecordingDelegate : public InternalAudioCaptureDelegate {
 public:
  void internalDidOutputStereo(AudioData audioData) override {
    std::lock_guard lock(mutex_);
    chunks_.push_back(std::move(audioData));
    cv_.notify_all();
  }
  void internalDidUpdate(const std::string& status, const std::optional<std::string>& message) override {
    std::unique_lock lock(mutex_);
    const bool hold = holdAt_ && *holdAt_ == message.value_or("") && !released_;
    const bool recordLater = hold && recordWhenReleased_;
    if (!recordLater) statuses_.emplace_back(status, message.value_or(""));
    cv_.notify_all();
    if (hold) {
      holdAt_.reset();
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    if (recordLater) {
      statuses_.emplace_back(status, message.value_or(""));
      cv_.notify_all();
    }
  }
  void internalDidEncounterError(const std::string& error) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(error);
    cv_.notify_all();
  }

  // The thread that next reports the status text `text` stays inside that report until
  // release(): the start or restart that reports it is held at that step. The report is
  // recorded when it comes in, or with `recordWhenReleased` only once the hold ends (a report
  // still being written).
  void holdAt(std::string text, bool recordWhenReleased = false) {
    std::lock_guard lock(mutex_);
    holdAt_ = std::move(text);
    recordWhenReleased_ = recordWhenReleased;
    held_ = false;
    released_ = false;
  }
  bool waitUntilHeld() {
    return waitFor([&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    holdAt_.reset();
    released_ = true;
    cv_.notify_all();
  }

  template <class Predicate>
  bool waitFor(Predicate done, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return done(); });
  }
  bool waitForStatus(const std::string& text, std::chrono::milliseconds limit = 60s) {
    return waitFor([&] { return hasStatusLocked(text); }, limit);
  }
  bool waitForErrors(std::size_t n, std::chrono::seconds limit = 60s) {
    return waitFor([&] { return errors_.size() >= n; }, limit);
  }
  bool waitForChunks(std::size_t n, std::chrono::seconds limit = 120s) {
    return waitFor([&] { return chunks_.size() >= n; }, limit);
  }
  std::vector<AudioData> chunks() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  std::size_t chunkCount() {
    std::lock_guard lock(mutex_);
    return chunks_.size();
  }
  std::vector<Status> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<std::string> statusTexts() {
    std::vector<std::string> out;
    for (auto& s : statuses()) out.push_back(s.second);
    return out;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  bool hasStatus(const std::string& text) {
    std::lock_guard lock(mutex_);
    return hasStatusLocked(text);
  }

 private:
  bool hasStatusLocked(const std::string& text) const {
    return std::any_of(statuses_.begin(), statuses_.end(), [&](const Status& s) { return s.second == text; });
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<AudioData> chunks_;
  std::vector<Status> statuses_;
  std::vector<std::string> errors_;
  std::optional<std::string> holdAt_;
  bool recordWhenReleased_ = false;
  bool held_ = false;
  bool released_ = true;
};

inline std::int16_t sampleAt(const AudioData& chunk, std::size_t frame, int channel) {
  const std::size_t at = frame * 4 + static_cast<std::size_t>(channel) * 2;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(chunk[at] | (chunk[at + 1] << 8)));
}

inline std::int16_t toInt16(float v) {
  const double scaled = std::nearbyint(static_cast<double>(v) * 32768.0);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

// The process's clicks as the right channel of `chunks` must hold them: the stream began at
// some moment of the machine's time, so the first click that begins in the capture tells
// where in the clicks' period (800 frames at 16 kHz) it began. Empty when no click begins.
inline std::vector<float> expectedClicks(const std::vector<AudioData>& chunks) {
  std::size_t first = 0;
  for (std::size_t i = 1; i < chunks.size() * 1023 && first == 0; ++i) {
    const bool loud = sampleAt(chunks[i / 1023], i % 1023, 1) != 0;
    const bool before = sampleAt(chunks[(i - 1) / 1023], (i - 1) % 1023, 1) != 0;
    if (loud && !before) first = i;
  }
  if (first == 0) return {};
  std::string err;
  auto clicks = sim::makeAudioSource(kClicks, 16000, &err);
  std::vector<float> expected(chunks.size() * 1023);
  float* channel = expected.data();
  clicks->render((800 - first % 800) % 800, static_cast<std::uint32_t>(expected.size()), 16000, &channel, 1);
  return expected;
}

class ScreenCaptureKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& m = sim::machine();
    m.resetEmpty();
    sim::resetScreenCapture();
    sim::DeviceSpec mic = sim::DeviceSpec::input("MacBook Pro Microphone", "BuiltInMic", 1);
    mic.signalJson = kMicSine;
    micId = m.addDevice(mic);
    speakersId = m.addDevice(sim::DeviceSpec::output("MacBook Pro Speakers", "BuiltInSpeakers", 2));
    m.setDefaultInput(micId);
    m.setDefaultOutput(speakersId);
    m.setDefaultSystemOutput(speakersId);
    sim::ProcessSpec player;
    player.pid = 4242;
    player.runningOutput = true;
    player.soundJson = kClicks;
    m.addProcess(player);
    m.setDisplays({platform::Display{1, 1512, 982}, platform::Display{3, 1920, 1080}}, 1);
    m.setClock(sim::ClockMode::unpaced);
    mainThread = std::thread([] { serveMainExecutorForTesting(); });
    delegate = std::make_shared<RecordingDelegate>();
    service = std::make_shared<ScreenCaptureKitAudioService>(delegate);
  }

  void TearDown() override {
    delegate->release();
    if (service) service->stop();
    service.reset();
    stopMainExecutorForTesting();
    mainThread.join();
    sim::machine().setTraceFile("");
    sim::resetScreenCapture();
    sim::machine().resetEmpty();
  }

  static CaptureConfig config(bool micOnly = false) {
    CaptureConfig c;
    c.sampleRate = 16000;
    c.channels = 2;
    c.micOnly = micOnly;
    return c;
  }

  // A start that fails with `error`, reported once as the start failure.
  static void expectStartFails(ScreenCaptureKitAudioService& s, RecordingDelegate& d, const std::string& error) {
    try {
      s.start(config());
      ADD_FAILURE() << "start should fail";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
    EXPECT_EQ(d.errors(), (std::vector<std::string>{"Failed to start ScreenCaptureKit capture: " + error}));
  }

  // Runs start on a thread of its own; the error text when it failed.
  static std::thread startInBackground(const std::shared_ptr<ScreenCaptureKitAudioService>& s,
                                       std::optional<std::string>* failure, CaptureConfig c = config()) {
    return std::thread([s, failure, c] {
      try {
        s->start(c);
      } catch (const std::exception& e) {
        *failure = e.what();
      }
    });
  }
  std::thread startInBackground(std::optional<std::string>* failure, CaptureConfig c = config()) {
    return startInBackground(service, failure, std::move(c));
  }

  platform::AudioObjectID micId = 0;
  platform::AudioObjectID speakersId = 0;
  std::thread mainThread;
  std::shared_ptr<RecordingDelegate> delegate;
  std::shared_ptr<ScreenCaptureKitAudioService> service;
};

}  // namespace kestrix::sck_test
