#pragma once
// Test support for the CoreAudio backend: access to its processing-queue state, a facade
// that records every report and chunk, chunk decoding helpers, and a fixture with a small
// simulated machine (a clicking microphone, speakers, one process playing clicks).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/coreaudio/CoreAudioCaptureService.h"
#include "platform/AggregateDevice.h"
#include "platform/AudioEngine.h"
#include "platform/PcmBuffer.h"
#include "platform/SystemLog.h"
#include "platform/sim/Machine.h"
#include "platform/sim/SimCaptureObjects.h"
#include "platform/sim/SimDeviceScheduler.h"
#include "runtime/MainExecutor.h"
#include "support/Eventually.h"

namespace kestrix {

// Reaches the processing queue's state of a service (the queue owns it).
class CoreAudioCaptureServiceTestAccess {
 public:
  using S = CoreAudioCaptureService;
  static void setBuffers(S& s, std::vector<std::int16_t> mic, std::vector<std::int16_t> sys, bool micOnly = false) {
    s.processingQueue.sync([&] {
      s.queueState.micBuffer.assign(mic);
      s.queueState.systemBuffer.assign(sys);
      s.queueState.heal.clear();
      s.queueState.micOnly = micOnly;
      s.queueState.targetSampleRate = 16000.0;
      s.queueState.monoTargetFormat =
          platform::AudioFormat::make(platform::AudioCommonFormat::pcmFormatInt16, 16000.0, 1, false);
    });
  }
  static void processBuffers(S& s) {
    s.processingQueue.sync([&] { s.processBuffers(); });
  }
  // `capturedAt`: machine time at which the buffer was complete.
  static void micBuffer(S& s, bool closed, const std::shared_ptr<platform::PcmBuffer>& buffer,
                        double capturedAt = 0) {
    s.processingQueue.sync([&] { s.processMicBuffer(closed, buffer->frameLength(), buffer, capturedAt); });
  }
  // System samples at the target rate (as the queue's format: no conversion) covering `span`.
  static void systemSamples(S& s, const std::vector<std::int16_t>& samples, CaptureSpan span) {
    const auto format = platform::AudioFormat::make(platform::AudioCommonFormat::pcmFormatInt16, 16000.0, 1, false);
    auto buffer = platform::PcmBuffer::create(*format, static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->int16ChannelData()[0]);
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    s.processingQueue.sync([&] { s.processSystemAudioBuffer(buffer, *format, *format, span); });
  }
  static std::pair<std::size_t, std::size_t> sizes(S& s) {
    std::pair<std::size_t, std::size_t> out;
    s.processingQueue.sync([&] { out = {s.queueState.micBuffer.size(), s.queueState.systemBuffer.size()}; });
    return out;
  }
  static std::int64_t framesSeen(S& s) {
    std::int64_t n = 0;
    s.processingQueue.sync([&] { n = s.queueState.framesSeen; });
    return n;
  }
  static bool isCapturing(S& s) { return s.isCapturing.load(); }
  // Runs one I/O cycle of a capturing service through the I/O block's copy and hand-off.
  static void ioCycle(S& s, const platform::AudioBufferList* list, const platform::AudioFormat& native,
                      const platform::AudioFormat& target) {
    s.isCapturing.store(true);
    s.handleIOCycle(list, native, target, s.captureEpoch.load(), 0);
    s.processingQueue.sync([] {});
    s.isCapturing.store(false);
  }
  static void setSystemConverter(S& s, const platform::AudioFormat& native, const platform::AudioFormat& target) {
    s.processingQueue.sync([&] { s.queueState.systemAudioConverter = platform::AudioConverter::create(native, target); });
  }
  static std::vector<std::int16_t> systemBuffer(S& s) {
    std::vector<std::int16_t> out;
    s.processingQueue.sync([&] {
      const auto held = s.queueState.systemBuffer.all();
      out.assign(held.begin(), held.end());
    });
    return out;
  }
  static void drainQueue(S& s) {
    s.processingQueue.sync([] {});
  }
  static std::uint64_t hostStops(S& s) { return s.hostStopCount.load(); }
  static bool isHandlingDeviceChange(S& s) { return s.isHandlingDeviceChange.load(); }
};

namespace coreaudio_testing {

struct Report {
  std::string kind;  // "status", "warning", "debug" or "error"
  std::string text;
};

class RecordingFacade : public InternalAudioCaptureDelegate {
 public:
  void internalDidOutputStereo(AudioData audioData) override {
    std::lock_guard lock(mutex_);
    chunks_.push_back(std::move(audioData));
  }
  void internalDidUpdate(const std::string& status, const std::optional<std::string>& message) override {
    std::lock_guard lock(mutex_);
    reports_.push_back({status, message.value_or("")});
  }
  void internalDidEncounterError(const std::string& error) override {
    std::lock_guard lock(mutex_);
    reports_.push_back({"error", error});
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  bool has(const std::string& kind, const std::string& text) const {
    for (const auto& r : reports()) {
      if (r.kind == kind && r.text == text) return true;
    }
    return false;
  }
  int count(const std::string& kind, const std::string& text) const {
    int n = 0;
    for (const auto& r : reports()) n += (r.kind == kind && r.text == text) ? 1 : 0;
    return n;
  }
  std::size_t chunkCount() const {
    std::lock_guard lock(mutex_);
    return chunks_.size();
  }
  std::vector<AudioData> chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AudioData> chunks_;
  std::vector<Report> reports_;
};

// One channel of a run of chunks (0: microphone, 1: system).
inline std::vector<std::int16_t> channel(const std::vector<AudioData>& chunks, int which) {
  std::vector<std::int16_t> out;
  for (const auto& c : chunks) {
    for (std::size_t k = 0; k < 1023; ++k) {
      const std::size_t at = 4 * k + 2 * static_cast<std::size_t>(which);
      out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(c[at] | (c[at + 1] << 8))));
    }
  }
  return out;
}

// Sample positions where a click begins (a rise above the threshold after a quiet stretch).
inline std::vector<std::size_t> clickPositions(const std::vector<std::int16_t>& samples) {
  std::vector<std::size_t> out;
  std::size_t lastLoud = 0;
  bool any = false;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(static_cast<int>(samples[i])) > 8000) {
      // A click under way when capture began is not where a click begins.
      if ((!any || i - lastLoud > 400) && i > 0) out.push_back(i);
      lastLoud = i;
      any = true;
    }
  }
  return out;
}

class CoreAudioCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& m = sim::machine();
    m.resetEmpty();
    mic = m.addDevice(micDevice("Built-in Microphone", "BuiltInMic", R"({"kind":"clicks","interval":0.1,"amplitude":0.9,"length":0.001})"));
    speakers = m.addDevice(sim::DeviceSpec::output("Built-in Speakers", "BuiltInSpeakers", 2));
    m.setDefaultInput(mic);
    m.setDefaultOutput(speakers);
    m.setDefaultSystemOutput(speakers);
    sim::ProcessSpec player;
    player.pid = 4242;
    player.bundleId = "com.example.player";
    player.runningOutput = true;
    player.soundJson = R"({"kind":"clicks","interval":0.25,"amplitude":0.9,"length":0.001})";
    m.addProcess(player);
    m.setClock(sim::ClockMode::unpaced);
    sim::clearCaptureObjectEvents();
    platform::clearSystemLogEntries();
    listenersBefore = m.listenerCount();
    mainThread = std::thread([] { serveMainExecutorForTesting(); });
    facade = std::make_shared<RecordingFacade>();
    service = std::make_shared<CoreAudioCaptureService>(facade);
  }
  void TearDown() override {
    if (service) service->stop();
    service.reset();
    platform::setCaptureObjectFaultHook(nullptr);
    platform::setPcmBufferAllocationFaultHook(nullptr);
    platform::setAudioEngineStartFaultHook(nullptr);
    stopMainExecutorForTesting();
    mainThread.join();
    sim::machine().resetEmpty();
  }

  // Nothing capturing and nothing of a capture left behind.
  void expectNothingLeft() {
    EXPECT_FALSE(CoreAudioCaptureServiceTestAccess::isCapturing(*service));
    const auto counts = sim::captureObjectCounts();
    EXPECT_EQ(counts.taps + counts.aggregates + counts.ioProcs, 0U);
    EXPECT_TRUE(testing::eventually([] { return sim::DeviceScheduler::instance().streamCount() == 0; }));
    // The engine's own listeners go with its last reference, which a notification being
    // delivered may hold for a moment.
    EXPECT_TRUE(testing::eventually([&] { return sim::machine().listenerCount() == listenersBefore; }));
  }

  // Starts capture with machine time all but held still, then lets the machine run unpaced
  // again: the microphone's stream and the system side's start at the same machine instant
  // however long the set-up between them takes in real time on a busy machine. (Unpaced, a
  // set-up slower than the scheduler's quarter second of real pace would put the microphone
  // far enough ahead for a drift fix.)
  void startTogether(const CaptureConfig& c) {
    sim::machine().setClock(sim::ClockMode::accelerated, 1e-9);
    service->start(c);
    sim::machine().setClock(sim::ClockMode::unpaced);
  }

  static sim::DeviceSpec micDevice(const std::string& name, const std::string& uid, const std::string& signal) {
    auto device = sim::DeviceSpec::input(name, uid, 1);
    device.signalJson = signal;
    return device;
  }

  static CaptureConfig config(bool micOnly = false) {
    CaptureConfig c;
    c.sampleRate = 16000;
    c.micGateHangoverFrames = 1'000'000;  // the gate never closes on the clicks' pauses
    if (micOnly) c.micOnly = true;
    return c;
  }

  platform::AudioObjectID mic = 0;
  platform::AudioObjectID speakers = 0;
  std::size_t listenersBefore = 0;
  std::thread mainThread;
  std::shared_ptr<RecordingFacade> facade;
  std::shared_ptr<CoreAudioCaptureService> service;
};

}  // namespace coreaudio_testing
}  // namespace kestrix
