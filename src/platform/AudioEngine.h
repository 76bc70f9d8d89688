#pragma once
// The audio engine: an input node bound to the default input device when the engine is
// prepared, a tap on the node that delivers the captured audio in buffers of the size the
// engine picks on the engine's own tap thread, start and stop. When the hardware
// configuration changes under it (its device disappears, the default input changes while it
// runs, the device's format changes) the engine stops and posts
// kAudioEngineConfigurationChangeNotification on the default notification centre, with the
// engine as the object, from a thread of its own.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/AudioFormat.h"
#include "platform/AudioHardware.h"
#include "platform/PcmBuffer.h"
#include "platform/ShareableContent.h"

namespace kestrix::platform {

inline constexpr const char* kAudioEngineConfigurationChangeNotification = "AudioEngineConfigurationChangeNotification";

// When a captured buffer began: its first frame's position in the device's stream, and the
// machine time (platform clock) at which the buffer was complete.
struct AudioTime {
  double sampleTime = 0;
  double sampleRate = 0;
  double hostTime = 0;
};

// A fresh buffer for every call; the block may keep it.
using AudioNodeTapBlock = std::function<void(const std::shared_ptr<PcmBuffer>& buffer, const AudioTime& when)>;

// An error raised by the engine (start failure); what() is its localized description.
class AudioEngineError : public std::exception {
 public:
  explicit AudioEngineError(PlatformError error) : error_(std::move(error)) {}
  const PlatformError& error() const { return error_; }
  const char* what() const noexcept override { return error_.localizedDescription.c_str(); }

 private:
  PlatformError error_;
};

class AudioInputNode {
 public:
  virtual ~AudioInputNode() = default;
  // The device's format: its rate and channel count as Float32, non-interleaved. A node
  // without a device reports rate 0 and 0 channels.
  virtual AudioFormat outputFormatForBus(std::uint32_t bus) const = 0;
  // Installs the tap (one per bus; a second install replaces the first). `format` absent:
  // buffers come in the node's output format. `bufferSize` is a request: the engine picks
  // the size it delivers (a real one holds it within 100 to 400 ms of audio), and a buffer may
  // hold fewer frames (the last one before a stop).
  virtual void installTap(std::uint32_t bus, std::uint32_t bufferSize, std::optional<AudioFormat> format,
                          AudioNodeTapBlock block) = 0;
  // After it returns the tap block is not running and is not called again (unless called
  // from inside the tap block itself, which then is not waited for).
  virtual void removeTap(std::uint32_t bus) = 0;
  // The node's audio unit (its current device is property 2000); null when there is none.
  virtual AudioUnit audioUnit() const = 0;
};

class AudioEngine {
 public:
  static std::shared_ptr<AudioEngine> create();

  virtual ~AudioEngine() = default;
  // Created on first use; bound to the default input device at that moment.
  virtual AudioInputNode& inputNode() = 0;
  virtual void prepare() = 0;
  // Throws AudioEngineError when the engine cannot start (no input device, injected fault).
  virtual void start() = 0;
  // After it returns no tap block runs or starts. Stopping a stopped engine does nothing.
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
};

// Fault injection (tests and the simulated machine): returning an error makes a start fail
// with it.
using AudioEngineStartFaultHook = std::function<std::optional<PlatformError>()>;
void setAudioEngineStartFaultHook(AudioEngineStartFaultHook hook);

}  // namespace kestrix::platform
