/*
 * Drives one microphone audio engine through prepare, start and stop. The engine and the
 * configuration-change observer token are the shared state: prepare sets both up and stop tears
 * both down, so prepare must come before start.
 */
#include "capture/MicEngine.h"

#include "devices/AudioCaptureError.h"

namespace kestrix {

platform::AudioFormat MicEngine::prepare(std::uint32_t tapBufferSize, std::function<void()> onConfigurationChange,
                                         TapHandler tap) {
  // Stopping first releases any earlier engine, tap and observer, so calling prepare again never
  // leaves two taps or observers live.
  stop();
  engine = platform::AudioEngine::create();
  platform::AudioInputNode& input = engine->inputNode();
  const platform::AudioFormat format = input.outputFormatForBus(0);

  // The negated comparison also rejects a NaN sample rate. The engine is dropped before throwing,
  // so a later start() refuses to run.
  if (!(format.sampleRate() > 0) || format.channelCount() == 0) {
    engine.reset();
    throw AudioCaptureError::setupFailed("Mic input device reported an invalid format (sampleRate=" +
                                         platform::shortestDecimal(format.sampleRate()) +
                                         ", channels=" + std::to_string(format.channelCount()) +
                                         "); the device may be disconnecting.");
  }

  input.installTap(0, tapBufferSize, std::nullopt, std::move(tap));

  // The observer is filtered to this engine object, so notifications from other engines do not
  // reach the handler.
  configChangeObserver = platform::NotificationCenter::defaultCenter().addObserver(
      platform::kAudioEngineConfigurationChangeNotification, static_cast<const platform::AudioEngine*>(engine.get()),
      [handler = std::move(onConfigurationChange)](const platform::Notification&) { handler(); });

  engine->prepare();
  return format;
}

void MicEngine::start() {
  if (!engine) throw AudioCaptureError::setupFailed("Mic engine start requested but engine is not prepared.");
  engine->start();
}

void MicEngine::stop() {
  // The observer is removed first, so no configuration-change handler runs while the engine is
  // torn down.
  if (configChangeObserver) {
    platform::NotificationCenter::defaultCenter().removeObserver(configChangeObserver);
    configChangeObserver.reset();
  }
  if (engine) {
    engine->inputNode().removeTap(0);
    engine->stop();
  }
  engine.reset();
}

}  // namespace kestrix
