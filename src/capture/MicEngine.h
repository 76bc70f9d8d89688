#pragma once
// The microphone engine wrapper shared by both capture backends: builds an audio engine whose
// input node feeds a tap handler with every captured buffer, watches the engine's
// configuration-change notification, and starts and stops the engine. Its three operations
// belong to the main executor (callers hop there with runOnMain); the handlers run on the
// engine's tap thread and on the thread that posts the notification.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/AudioEngine.h"
#include "platform/AudioFormat.h"
#include "platform/NotificationCenter.h"
#include "platform/PcmBuffer.h"

namespace kestrix {

class MicEngine {
 public:
  using TapHandler = std::function<void(const std::shared_ptr<platform::PcmBuffer>& buffer, const platform::AudioTime& when)>;

  MicEngine() = default;
  ~MicEngine() { stop(); }
  MicEngine(const MicEngine&) = delete;
  MicEngine& operator=(const MicEngine&) = delete;

  // Drops any earlier engine, builds a new one with the tap installed and the
  // configuration-change observer registered, prepares it (does not start it) and returns
  // the microphone's input format. Throws AudioCaptureError::setupFailed when the input
  // reports an invalid format (then no engine is kept).
  platform::AudioFormat prepare(std::uint32_t tapBufferSize, std::function<void()> onConfigurationChange,
                                TapHandler tap);

  // Starts the prepared engine; an engine start error is passed on unchanged.
  void start();

  // Removes the observer and the tap and stops the engine; never fails. After it returns no
  // tap handler or configuration-change handler runs.
  void stop();

  std::shared_ptr<platform::AudioEngine> engine;
  platform::NotificationCenter::ObserverToken configChangeObserver;
};

}  // namespace kestrix
