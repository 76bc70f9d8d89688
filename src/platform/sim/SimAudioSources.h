#pragma once
// What the simulated machine's devices hear and its processes play: signal sources rendered
// at a device's rate, addressed by frame position so that any stretch of a stream can be
// produced on demand. Sources are described in scenario JSON by "kind":
//   {"kind": "silence"}
//   {"kind": "sine", "frequency": 440, "amplitude": 0.5}
//   {"kind": "noise", "amplitude": 0.1, "seed": 1}
//   {"kind": "chirp", "from": 100, "to": 8000, "duration": 5, "amplitude": 0.5}
//   {"kind": "clicks", "interval": 0.5, "amplitude": 0.9, "length": 0.001}
//   {"kind": "speech"}  (speech-like: voiced syllables in words, with pauses)
//   {"kind": "music"}   (music-like: chords with a beat)
//   {"kind": "file", "path": "x.wav", "loop": true}  (WAV/FLAC, resampled to the device rate)
// Every kind also takes "gain" (linear factor) or "gainDb".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrix::sim {

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Writes frames [position, position + frames) at `rate` into `channels` non-interleaved
  // channel buffers (overwriting them).
  virtual void render(std::uint64_t position, std::uint32_t frames, double rate, float* const* out,
                      std::uint32_t channels) = 0;
};

// A source from its JSON description; null with *error set when the description is invalid
// (for example an unreadable file). `rate` is the rate the source will be rendered at.
std::shared_ptr<AudioSource> makeAudioSource(const std::string& jsonText, double rate, std::string* error);

std::shared_ptr<AudioSource> silenceSource();
std::shared_ptr<AudioSource> speechLikeSource();
std::shared_ptr<AudioSource> musicLikeSource();

// What the devices and processes of the machine currently sound like. A device's source is
// its scenario signal unless the timeline changed it; a process's sound is what it plays
// while it plays (for the process tap, which renders the sum).
class SoundBoard {
 public:
  static SoundBoard& instance();

  // Replace what the device with this UID hears (null: back to its scenario signal).
  void setDeviceSource(const std::string& uid, std::shared_ptr<AudioSource> source);
  // Silences the device until setDeviceSource (a "stop" of its source).
  void stopDeviceSource(const std::string& uid);
  // The current source for a device: the override if any, else the scenario signal
  // `signalJson` (silence when it is invalid), else speech for an empty description.
  std::shared_ptr<AudioSource> deviceSource(const std::string& uid, const std::string& signalJson);

  // Timeline: a process starts (or changes) what it plays, or stops playing.
  void setProcessSound(std::int32_t pid, std::shared_ptr<AudioSource> sound);
  void stopProcessSound(std::int32_t pid);
  // What process `pid` plays now: what the timeline gave it, else its scenario sound
  // `soundJson` while it plays output (music for an empty description), else nothing (null).
  std::shared_ptr<AudioSource> processSound(std::int32_t pid, const std::string& soundJson, bool runningOutput);

  // Drops every override and every process sound (machine reset).
  void reset();

 private:
  SoundBoard() = default;
  // The cached source of a description (lock held).
  static std::shared_ptr<AudioSource> described(std::map<std::string, std::shared_ptr<AudioSource>>& cache,
                                                const std::string& key, const std::string& jsonText,
                                                std::shared_ptr<AudioSource> (*whenEmpty)());
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<AudioSource>> deviceOverrides_;
  std::map<std::string, std::shared_ptr<AudioSource>> deviceCache_;   // key: uid + signal
  std::map<std::int32_t, std::shared_ptr<AudioSource>> processOverrides_;  // null: stopped
  std::map<std::string, std::shared_ptr<AudioSource>> processCache_;       // key: pid + sound
};

// Adds what `sources` play at [position, position + frames) into `out` (not cleared first);
// null entries are skipped. The process tap renders the sum of the playing processes so.
void mixSources(const std::vector<std::shared_ptr<AudioSource>>& sources, std::uint64_t position, std::uint32_t frames,
                double rate, float* const* out, std::uint32_t channels);

// Timeline entries that change sound (run at their time, without the machine's lock):
//   {"at": 2, "event": "setSignal", "device": "<uid>", "signal": {...}}   what a device hears
//   {"at": 2, "event": "stopSignal", "device": "<uid>"}                   the device hears silence
//   {"at": 2, "event": "startSound", "pid": 4242, "sound": {...}}          a process plays
//   {"at": 2, "event": "stopSound", "pid": 4242}                           it stops playing
// Answers nothing when `event` is none of these; throws std::invalid_argument (its text
// starts with `where`) for a malformed entry.
std::optional<std::function<void()>> soundTimelineAction(const nlohmann::json& entry, const std::string& event,
                                                         const std::string& where);

}  // namespace kestrix::sim
