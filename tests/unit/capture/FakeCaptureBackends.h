#pragma once
// Fake capture backends and a recording delegate for the facade and capture-command tests.
// The backends follow the backend interface exactly (start blocks until capture runs; a start
// claims the backend at its first step, so one that comes while another is starting or
// capturing returns at once with a warning; every change of the claim is told to the facade;
// stop is harmless when idle) and are controlled by gates that tests close and open.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/CaptureBackendFactory.h"
#include "capture/PlatformAudioCaptureService.h"
#include "devices/AudioCaptureError.h"
#include "runtime/MainExecutor.h"
#include "support/Eventually.h"

namespace kestrix::testing {

// A gate: wait() blocks while it is closed.
class Gate {
 public:
  explicit Gate(bool open = true) : open_(open) {}
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }
  // Waits until the gate opens or `abandon` holds (looked at again after each poke());
  // true when the gate opened.
  bool waitUnless(const std::function<bool()>& abandon) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return open_ || abandon(); });
    return open_;
  }
  void poke() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_;
};

// Counts events and lets a test wait until a count is reached.
class Counter {
 public:
  void add() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    cv_.notify_all();
  }
  int value() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // True when the count reached `n` within `limit` (by default only a guard against a broken
  // test hanging).
  bool waitFor(int n, std::chrono::milliseconds limit = kHangGuard) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

enum class FakeKind { coreAudio, screenCaptureKit };

class FakeBackend : public PlatformAudioCaptureService {
 public:
  FakeBackend(FakeKind backendKind, std::weak_ptr<InternalAudioCaptureDelegate> facade)
      : kind(backendKind), delegate(std::move(facade)) {}

  void start(const CaptureConfig& config) override {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      first = !arrived_;
      arrived_ = true;
    }
    startArrived.add();
    // A real backend may take a moment before it claims (awaiting an earlier teardown, say).
    if (first) firstClaimGate.wait();
    bool busy = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back("start");
      startConfigs_.push_back(config);
      busy = activeStarts_ > 0 || capturing_;
      if (!busy) {
        ++activeStarts_;
        if (activeStarts_ > maxConcurrentStarts_) maxConcurrentStarts_ = activeStarts_;
        stoppedDuringStart_ = false;
      }
    }
    if (!busy) tellClaimChanged();
    startEntered.add();
    if (busy) {
      if (auto d = delegate.lock()) d->internalDidUpdate("warning", std::string("Fake capture already in progress."));
      startReturned.add();
      return;
    }
    // A backend that gives up on a stop ends its wait (for a permission, say) at once.
    const bool opened = startGate.waitUnless([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return givesUpOnStop && stoppedDuringStart_;
    });
    std::optional<std::string> failure;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --activeStarts_;
      failure = opened ? startFailure_ : std::optional<std::string>("Fake start gave up: stopped.");
      if (!failure) {
        ++capturesBegun_;
        capturing_ = true;
        capturedConfigs_.push_back(config);
      }
    }
    if (failure) tellClaimChanged();
    startReturned.add();
    if (failure) throw TextError(*failure);
    if (onStarted) onStarted(*this);
  }

  void stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (activeStarts_ > 0) {
        ++stopsDuringStart_;
        stoppedDuringStart_ = true;
      }
      calls_.push_back("stop");
    }
    startGate.poke();
    stopEntered.add();
    stopGate.wait();
    bool wasCapturing = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wasCapturing = std::exchange(capturing_, false);
    }
    if (wasCapturing) tellClaimChanged();
    stopReturned.add();
    if (wasCapturing && onStopped) onStopped(*this);
  }

  void updatePreferredInputDeviceUID(const std::optional<std::string>& uid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    preferredUIDs_.push_back(uid);
  }

  bool isClaimed() const override {
    bool claimed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      claimed = activeStarts_ > 0 || capturing_;
    }
    claimQueries.add();
    return claimed;
  }

  // Test controls and observations.
  void failStartWith(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    startFailure_ = std::move(text);
  }
  bool capturing() {
    std::lock_guard<std::mutex> lock(mutex_);
    return capturing_;
  }
  int capturesBegun() {
    std::lock_guard<std::mutex> lock(mutex_);
    return capturesBegun_;
  }
  int maxConcurrentStarts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxConcurrentStarts_;
  }
  // "start" and "stop" in the order the calls came in.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Stops that came in while a start had not returned yet.
  int stopsDuringStart() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopsDuringStart_;
  }
  std::vector<CaptureConfig> startConfigs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return startConfigs_;
  }
  // The settings of each start that began capture.
  std::vector<CaptureConfig> capturedConfigs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return capturedConfigs_;
  }
  std::vector<std::optional<std::string>> preferredUIDs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return preferredUIDs_;
  }
  // Sends a report up as the real backend's threads do.
  void reportError(const std::string& text) {
    if (auto d = delegate.lock()) d->internalDidEncounterError(text);
  }
  void outputChunk(AudioData chunk) {
    if (auto d = delegate.lock()) d->internalDidOutputStereo(std::move(chunk));
  }
  void tellClaimChanged() {
    if (auto d = delegate.lock()) d->internalDidChangeClaim();
  }

  const FakeKind kind;
  const std::weak_ptr<InternalAudioCaptureDelegate> delegate;
  Gate startGate;
  Gate stopGate;
  // Held by the first start only, before it claims the backend.
  Gate firstClaimGate;
  // startArrived counts calls of start() as they come in, before any claim; startEntered
  // counts them once they have claimed the backend or found it busy.
  Counter startArrived, startEntered, startReturned, stopEntered, stopReturned;
  // Counts isClaimed() queries.
  mutable Counter claimQueries;
  // Run after a start that began capture and at the end of a stop that ended one (set before
  // the backend is used).
  std::function<void(FakeBackend&)> onStarted;
  std::function<void(FakeBackend&)> onStopped;
  // A stop that comes while a start waits at its gate makes that start give up (set before
  // the backend is used).
  bool givesUpOnStop = false;

 private:
  mutable std::mutex mutex_;
  bool arrived_ = false;
  int activeStarts_ = 0;
  int maxConcurrentStarts_ = 0;
  int stopsDuringStart_ = 0;
  bool stoppedDuringStart_ = false;
  int capturesBegun_ = 0;
  bool capturing_ = false;
  std::optional<std::string> startFailure_;
  std::vector<CaptureConfig> startConfigs_;
  std::vector<CaptureConfig> capturedConfigs_;
  std::vector<std::string> calls_;
  std::vector<std::optional<std::string>> preferredUIDs_;
};

// The machine the facade sees: OS version, devices, and every backend it created.
class FakeCaptureWorld : public std::enable_shared_from_this<FakeCaptureWorld> {
 public:
  static std::shared_ptr<FakeCaptureWorld> make(platform::OperatingSystemVersion os = {14, 5, 0}) {
    auto world = std::make_shared<FakeCaptureWorld>();
    world->setOs(os);
    return world;
  }

  void setOs(platform::OperatingSystemVersion os) {
    std::lock_guard<std::mutex> lock(mutex_);
    os_ = os;
  }

  // Called on each new backend before the facade gets it.
  void onCreate(std::function<void(FakeBackend&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    onCreate_ = std::move(hook);
  }

  std::vector<std::shared_ptr<FakeBackend>> backends() {
    std::lock_guard<std::mutex> lock(mutex_);
    return backends_;
  }
  std::vector<std::shared_ptr<FakeBackend>> backendsOf(FakeKind kind) {
    std::vector<std::shared_ptr<FakeBackend>> result;
    for (auto& b : backends()) {
      if (b->kind == kind) result.push_back(b);
    }
    return result;
  }
  bool anyCapturing() {
    for (auto& b : backends()) {
      if (b->capturing()) return true;
    }
    return false;
  }
  Counter created;

  std::map<std::string, std::uint32_t> inputDevices;  // set before use
  std::optional<std::string> setDefaultFailure;       // set before use
  std::vector<std::uint32_t> defaultInputsSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return defaultInputsSet_;
  }

  CaptureEnvironment environment() {
    std::shared_ptr<FakeCaptureWorld> world = shared_from_this();
    CaptureEnvironment env;
    auto maker = [world](FakeKind kind) {
      return [world, kind](std::weak_ptr<InternalAudioCaptureDelegate> facade) -> std::shared_ptr<PlatformAudioCaptureService> {
        auto backend = std::make_shared<FakeBackend>(kind, std::move(facade));
        world->add(backend);
        return backend;
      };
    };
    env.backends.makeCoreAudioService = maker(FakeKind::coreAudio);
    env.backends.makeScreenCaptureKitService = maker(FakeKind::screenCaptureKit);
    env.backends.isCoreAudioService = [](const PlatformAudioCaptureService& service) {
      auto* fake = dynamic_cast<const FakeBackend*>(&service);
      return fake != nullptr && fake->kind == FakeKind::coreAudio;
    };
    env.system.operatingSystemVersion = [world] {
      std::lock_guard<std::mutex> lock(world->mutex_);
      return world->os_;
    };
    env.system.operatingSystemVersionText = [world] {
      std::lock_guard<std::mutex> lock(world->mutex_);
      return std::to_string(world->os_.majorVersion) + "." + std::to_string(world->os_.minorVersion) + "." +
             std::to_string(world->os_.patchVersion);
    };
    env.system.findInputDeviceByUID = [world](const std::string& uid) -> std::optional<std::uint32_t> {
      auto it = world->inputDevices.find(uid);
      if (it == world->inputDevices.end()) return std::nullopt;
      return it->second;
    };
    env.system.setDefaultInputDevice = [world](std::uint32_t device) {
      if (world->setDefaultFailure) throw TextError(*world->setDefaultFailure);
      std::lock_guard<std::mutex> lock(world->mutex_);
      world->defaultInputsSet_.push_back(device);
    };
    return env;
  }

 private:
  void add(const std::shared_ptr<FakeBackend>& backend) {
    std::function<void(FakeBackend&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      backends_.push_back(backend);
      hook = onCreate_;
    }
    if (hook) hook(*backend);
    created.add();
  }

  std::mutex mutex_;
  platform::OperatingSystemVersion os_;
  std::function<void(FakeBackend&)> onCreate_;
  std::vector<std::shared_ptr<FakeBackend>> backends_;
  std::vector<std::uint32_t> defaultInputsSet_;
};

// Records what the facade reports, in order, with the thread it came on.
class RecordingDelegate : public AudioCaptureServiceDelegate {
 public:
  struct Report {
    std::string kind;  // "status" or "error"
    std::string status;
    std::optional<std::string> message;
    bool onMainThread = false;
    bool operator==(const Report& o) const {
      return kind == o.kind && status == o.status && message == o.message;
    }
  };

  static Report status(std::string word, std::optional<std::string> message) {
    return {"status", std::move(word), std::move(message), false};
  }
  static Report error(std::string text) { return {"error", "error", std::move(text), false}; }

  void didOutputStereo(AudioData audioData) override {
    std::lock_guard<std::mutex> lock(mutex_);
    chunks_.push_back(std::move(audioData));
  }
  void didUpdate(const std::string& word, const std::optional<std::string>& message) override {
    push({"status", word, message, isMainThread()});
  }
  void didEncounterError(const std::string& text) override { push({"error", "error", text, isMainThread()}); }

  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<AudioData> chunks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
  }
  int count(const Report& r) {
    int n = 0;
    for (auto& x : reports()) n += x == r ? 1 : 0;
    return n;
  }
  // Waits until `r` has been reported `times` times (false only when a broken test would hang).
  bool waitFor(const Report& r, int times = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kHangGuard, [&] {
      int n = 0;
      for (auto& x : reports_) n += x == r ? 1 : 0;
      return n >= times;
    });
  }

 private:
  void push(Report r) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  std::vector<AudioData> chunks_;
};

inline void PrintTo(const RecordingDelegate::Report& r, std::ostream* os) {
  *os << r.kind << "(" << r.status << ", " << (r.message ? *r.message : std::string("<none>")) << ")";
}

}  // namespace kestrix::testing
