#pragma once
// What the simulated machine's devices hear and its processes play. Every sound is a function
// of the machine's true time: a source is addressed by its position (frames at a rate since
// the sound began), and a device samples it at the instants its own clock gives, so a device
// with clock skew hears the world at its own slightly different rate and a stream started
// later hears the world from that later moment. Sources are described in scenario JSON by
// "kind":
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

#include "platform/sim/SimDeviceScheduler.h"

namespace kestrix::sim {

// A stretch of a source: frame i is heard at position `start + i * step`, in frames at
// `rate` since the sound began. Positions before 0 (before the sound began) are silent.
struct SourceSpan {
  double start = 0;
  double step = 1.0;
  std::uint32_t frames = 0;
  double rate = 48000.0;
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Writes the span into `channels` non-interleaved channel buffers (overwriting them).
  void render(const SourceSpan& span, float* const* out, std::uint32_t channels);
  // Frames [position, position + frames) at `rate`.
  void render(std::uint64_t position, std::uint32_t frames, double rate, float* const* out, std::uint32_t channels) {
    render(SourceSpan{static_cast<double>(position), 1.0, frames, rate}, out, channels);
  }

 protected:
  // The span starts at 0 or later.
  virtual void renderSpan(const SourceSpan& span, float* const* out, std::uint32_t channels) = 0;
};

// A sound and the machine time at which it began.
struct PlayingSound {
  std::shared_ptr<AudioSource> source;  // null: nothing
  double startTime = 0;
};

// A source from its JSON description; null with *error set when the description is invalid
// (for example an unreadable file). `rate` is the rate the source will be rendered at.
std::shared_ptr<AudioSource> makeAudioSource(const std::string& jsonText, double rate, std::string* error);

// Why the numbers of a signal description lie outside what any sound has (see
// ScenarioLimits.h), or nothing; checks nothing else and reads no file.
std::optional<std::string> signalRangeProblem(const std::string& jsonText);

std::shared_ptr<AudioSource> silenceSource();
std::shared_ptr<AudioSource> speechLikeSource();
std::shared_ptr<AudioSource> musicLikeSource();

// What the devices and processes of the machine currently sound like. A device's source is
// its scenario signal unless the timeline changed it; a process's sound is what it plays
// while it plays (for the process tap, which renders the sum).
class SoundBoard {
 public:
  static SoundBoard& instance();

  // The machine time at which the world began (the last reset): scenario signals and the
  // sounds of scenario processes start there.
  double origin() const;

  // Replace what the device with this UID hears from now on (null: back to its scenario
  // signal).
  void setDeviceSource(const std::string& uid, std::shared_ptr<AudioSource> source);
  // Silences the device until setDeviceSource (a "stop" of its source).
  void stopDeviceSource(const std::string& uid);
  // The current sound for a device: the override if any, else the scenario signal
  // `signalJson` (silence when it is invalid), else speech for an empty description.
  PlayingSound deviceSource(const std::string& uid, const std::string& signalJson);

  // Timeline: a process starts (or changes) what it plays, or stops playing.
  void setProcessSound(std::int32_t pid, std::shared_ptr<AudioSource> sound);
  void stopProcessSound(std::int32_t pid);
  // What process `pid` plays now: what the timeline gave it, else its scenario sound
  // `soundJson` while it plays output (music for an empty description), else nothing.
  PlayingSound processSound(std::int32_t pid, const std::string& soundJson, bool runningOutput);

  // Drops every override and every process sound; the world begins again now (machine reset).
  void reset();

 private:
  SoundBoard();
  // The cached source of a description (lock held).
  PlayingSound described(std::map<std::string, std::shared_ptr<AudioSource>>& cache, const std::string& key,
                         const std::string& jsonText, std::shared_ptr<AudioSource> (*whenEmpty)()) const;
  mutable std::mutex mutex_;
  double origin_ = 0;
  std::map<std::string, PlayingSound> deviceOverrides_;
  std::map<std::string, std::shared_ptr<AudioSource>> deviceCache_;   // key: uid + signal
  std::map<std::int32_t, PlayingSound> processOverrides_;             // null source: stopped
  std::map<std::string, std::shared_ptr<AudioSource>> processCache_;  // key: pid + sound
};

// Where a sound that began at `soundStart` is heard during a device cycle: positions in
// frames at the cycle's nominal rate, one step per frame of the device's own (skewed) clock.
SourceSpan heardSpan(const DeviceCycle& cycle, double soundStart);

// Writes what a device hears of `sound` during `cycle` into `out` (overwriting it).
void renderHeard(const PlayingSound& sound, const DeviceCycle& cycle, float* const* out, std::uint32_t channels);

// Adds what `sounds` play during `cycle` into `out` (not cleared first); entries without a
// source are skipped. The process tap renders the sum of the playing processes so.
void mixSounds(const std::vector<PlayingSound>& sounds, const DeviceCycle& cycle, float* const* out,
               std::uint32_t channels);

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
