/*
 * Builds the sounds of the simulated machine from JSON signal descriptions and renders them into
 * float channel buffers. A description names a kind: a generated signal, silence, or a file
 * decoded with libsndfile and resampled to the rendering rate. It may be wrapped in a gain.
 * Rendering takes a span: a start position in frames, possibly fractional, and a step per output
 * frame. The base render() silences the frames before position 0 and hands the rest to the
 * subclass. SoundBoard keeps per-device and per-process overrides and caches of described sources,
 * and heardSpan/renderHeard/mixSounds turn a device cycle into a span measured from a sound's
 * start time.
 */
#include "platform/sim/SimAudioSources.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/AudioConverter.h"
#include "platform/Clock.h"
#include "platform/sim/ScenarioLimits.h"
#include "platform/sim/SimSignalSources.h"

namespace kestrix::sim {

namespace {

using nlohmann::json;

class Silence final : public AudioSource {
 protected:
  // Every requested channel gets zeros, whatever the span's position or step.
  void renderSpan(const SourceSpan& span, float* const* out, std::uint32_t channels) override {
    for (std::uint32_t c = 0; c < channels; ++c) std::fill(out[c], out[c] + span.frames, 0.0F);
  }
};

// A decoded file, at the rendering rate, looped or followed by silence. Whole positions read
// its samples; a position between two samples (a skewed device) reads between them.
class FileSource final : public AudioSource {
 public:
  // loadFile gives every channel the same length, so the first channel's size is the file's length
  // in frames at the rendering rate.
  FileSource(std::vector<std::vector<float>> channels, bool loop) : channels_(std::move(channels)), loop_(loop) {}

 protected:
  void renderSpan(const SourceSpan& span, float* const* out, std::uint32_t channels) override {
    const std::uint64_t length = channels_.empty() ? 0 : channels_[0].size();
    for (std::uint32_t c = 0; c < channels; ++c) {
      // A mono file feeds every output channel through the index clamp below. For a file of two or
      // more channels, output channels past its last one stay silent. For example, a mono file
      // with stereo output reads channel 0 twice, while a stereo file with four outputs silences
      // outputs 2 and 3.
      const bool silent = length == 0 || (c >= channels_.size() && channels_.size() > 1);
      if (silent) {
        std::fill(out[c], out[c] + span.frames, 0.0F);
        continue;
      }
      const auto& source = channels_[std::min<std::size_t>(c, channels_.size() - 1)];
      // Only an exact step of 1 and an integral start take the copying path; heardSpan snaps
      // near-whole starts so unskewed devices reach it.
      const bool whole = span.step == 1.0 && span.start == std::floor(span.start);
      if (whole) {
        renderWhole(source, static_cast<std::uint64_t>(span.start), out[c], span.frames);
        continue;
      }
      // Positions between samples: the index into the file follows the position without a
      // division per sample (the step is close to 1, so it moves by a sample or two at most).
      auto first = static_cast<std::uint64_t>(span.start);
      // render() only passes starts of 0 or more, so the cast is defined. Each frame then advances
      // the index by the change of the integer position and wraps it by subtraction, which works
      // because the step is close to 1.
      std::uint64_t index = first % length;
      for (std::uint32_t i = 0; i < span.frames; ++i) {
        const double position = span.start + static_cast<double>(i) * span.step;
        const auto at = static_cast<std::uint64_t>(position);
        index += at - first;
        while (index >= length) index -= length;
        first = at;
        const bool beyond = !loop_ && at >= length;
        // Past the end of a file that does not loop, both neighbours read as 0. So the last sample
        // fades linearly toward silence: with length 100 and position 99.5, here is source[99] and
        // next is 0.
        const bool nextBeyond = !loop_ && at + 1 >= length;
        const float here = beyond ? 0.0F : source[index];
        // When looping, the sample after the last is the first: index 99 of 100 interpolates
        // toward source[0].
        const float next = nextBeyond ? 0.0F : source[index + 1 < length ? index + 1 : 0];
        const auto between = static_cast<float>(position - static_cast<double>(at));
        out[c][i] = here + between * (next - here);
      }
    }
  }

  // Whole positions: runs of the file copied as they are, wrapping when it loops.
  void renderWhole(const std::vector<float>& source, std::uint64_t at, float* out, std::uint32_t frames) const {
    // Copies in runs that end at the file's end. Example: length 100, looping, at 250, 80 frames
    // gives 50 frames from index 50, then 30 from index 0. renderSpan already excluded an empty
    // file, so the modulo never divides by zero.
    const std::uint64_t length = source.size();
    std::uint32_t i = 0;
    while (i < frames) {
      if (!loop_ && at >= length) {
        std::fill(out + i, out + frames, 0.0F);
        return;
      }
      const std::uint64_t within = at % length;
      const auto run = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames - i, length - within));
      std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(within), run, out + i);
      i += run;
      at += run;
    }
  }

 private:
  std::vector<std::vector<float>> channels_;
  bool loop_;
};

class Gain final : public AudioSource {
 public:
  Gain(std::shared_ptr<AudioSource> inner, float gain) : inner_(std::move(inner)), gain_(gain) {}

 protected:
  // The inner source writes the buffer first; the gain then scales it in place, so nesting
  // multiplies the gains.
  void renderSpan(const SourceSpan& span, float* const* out, std::uint32_t channels) override {
    inner_->render(span, out, channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
      for (std::uint32_t i = 0; i < span.frames; ++i) out[c][i] *= gain_;
    }
  }

 private:

 private:
  std::shared_ptr<AudioSource> inner_;
  float gain_;
};

// A source given by its description, built for each rate it is rendered at (so a file is
// resampled to the rate of whoever plays or hears it).
class DescribedSource final : public AudioSource {
 public:
  explicit DescribedSource(std::string jsonText) : json_(std::move(jsonText)) {}

 protected:
  void renderSpan(const SourceSpan& span, float* const* out, std::uint32_t channels) override {
    forRate(span.rate)->render(span, out, channels);
  }

 private:
  // Each distinct rate gets its own source, built once on first use and kept even when building
  // fails. The lock covers only the lookup; the caller renders outside it.
  std::shared_ptr<AudioSource> forRate(double rate) {
    std::lock_guard lock(mutex_);
    auto& built = byRate_[rate];
    if (!built) {
      std::string error;
      built = makeAudioSource(json_, rate, &error);
      // Falling back to silence keeps the rendering thread supplied with a source, and since the
      // fallback is cached, the failure is not retried.
      if (!built) built = silenceSource();  // checked when it was described; unreadable now
    }
    return built;
  }

  const std::string json_;
  std::mutex mutex_;
  std::map<double, std::shared_ptr<AudioSource>> byRate_;
};

// Runs the whole file through one AudioConverter call sequence. The input block hands over the
// full buffer once, reporting end of stream on every call, and output is collected in chunks of up
// to 65536 frames while the converter reports data. Requires at least one channel; loadFile
// guarantees that. An empty result signals failure to the caller, with the reason in error.
std::vector<std::vector<float>> resample(std::vector<std::vector<float>> channels, double from, double to,
                                         std::string* error) {
  const auto count = static_cast<std::uint32_t>(channels.size());
  const auto inFormat = platform::AudioFormat::make(platform::AudioCommonFormat::pcmFormatFloat32, from, count, false);
  const auto outFormat = platform::AudioFormat::make(platform::AudioCommonFormat::pcmFormatFloat32, to, count, false);
  std::shared_ptr<platform::AudioConverter> converter;
  if (inFormat && outFormat) converter = platform::AudioConverter::create(*inFormat, *outFormat);
  const std::size_t frames = channels[0].size();
  auto input = converter ? platform::PcmBuffer::create(*inFormat, static_cast<std::uint32_t>(frames)) : nullptr;
  if (!input) {
    *error = "cannot resample the file";
    return {};
  }
  for (std::uint32_t c = 0; c < count; ++c) std::copy(channels[c].begin(), channels[c].end(), input->floatChannelData()[c]);
  input->setFrameLength(static_cast<std::uint32_t>(frames));
  std::vector<std::vector<float>> result(count);
  auto output = platform::PcmBuffer::create(*outFormat, 65536);
  bool given = false;
  // Every call reports end of stream; the first still returns the whole input, and later calls
  // return nothing.
  auto block = [&](std::uint32_t, platform::AudioConverterInputStatus* status) -> const platform::PcmBuffer* {
    *status = platform::AudioConverterInputStatus::endOfStream;
    if (given) return nullptr;
    given = true;
    return input.get();
  };
  std::optional<platform::AudioConverterError> failure;
  while (converter->convert(*output, &failure, block) == platform::AudioConverterOutputStatus::haveData) {
    for (std::uint32_t c = 0; c < count; ++c) {
      result[c].insert(result[c].end(), output->floatChannelData()[c], output->floatChannelData()[c] + output->frameLength());
    }
  }
  if (failure) {
    *error = failure->localizedDescription;
    return {};
  }
  return result;
}

// Reads every frame interleaved, then splits it into one vector per channel holding the frames
// actually read. The channel count is taken as at least 1. A file whose rate differs from the
// rendering rate is resampled, so a 44100 Hz file played at 48000 is converted once here.
std::shared_ptr<AudioSource> loadFile(const std::string& path, bool loop, double rate, std::string* error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    *error = "cannot open audio file " + path + ": " + sf_strerror(nullptr);
    return nullptr;
  }
  const auto channelCount = static_cast<std::size_t>(std::max(info.channels, 1));
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * channelCount);
  const sf_count_t read = sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  if (read <= 0) {
    *error = "audio file " + path + " holds no audio";
    return nullptr;
  }
  std::vector<std::vector<float>> channels(channelCount, std::vector<float>(static_cast<std::size_t>(read)));
  for (std::size_t i = 0; i < static_cast<std::size_t>(read); ++i) {
    for (std::size_t c = 0; c < channelCount; ++c) channels[c][i] = interleaved[i * channelCount + c];
  }
  if (static_cast<double>(info.samplerate) != rate) {
    channels = resample(std::move(channels), static_cast<double>(info.samplerate), rate, error);
    if (channels.empty()) return nullptr;
  }
  return std::make_shared<FileSource>(std::move(channels), loop);
}

// An absent key gives the fallback; a present non-number throws, which makeAudioSource and
// signalRangeProblem turn into an error message.
double numberOr(const json& j, const char* key, double fallback) {
  if (!j.contains(key)) return fallback;
  if (!j[key].is_number()) throw std::invalid_argument(std::string("\"") + key + "\" must be a number");
  return j[key].get<double>();
}

// The numbers a signal description may hold: what a room or a recording has, with margin
// (a gain of 1e300 or a click every nanosecond describes no sound).
void checkRanges(const json& j) {
  // Absent keys pass; the negated comparison rejects any value outside the closed range.
  auto range = [&](const char* key, double low, double high, const char* what) {
    if (!j.contains(key)) return;
    const double v = numberOr(j, key, 0);
    if (!(v >= low && v <= high)) throw std::invalid_argument(std::string("\"") + key + "\" must be " + what);
  };
  using namespace limits;
  for (const char* key : {"frequency", "from", "to"}) range(key, 0, kMaxFrequency, "from 0 to 192000");
  for (const char* key : {"amplitude", "gain"}) range(key, -kMaxGain, kMaxGain, "from -1000 to 1000");
  range("gainDb", kMinGainDb, kMaxGainDb, "from -200 to 60");
  range("interval", kMinPeriod, kMaxSeconds, "from 0.001 to 86400");
  range("duration", kMinPeriod, kMaxSeconds, "from 0.001 to 86400");
  range("length", 0, kMaxSeconds, "from 0 to 86400");
}

// Ranges are checked before anything is built, so a bad number fails even for a file kind. A
// missing or non-string "kind" becomes empty and ends in the unknown-kind error. Failures are
// reported through error or by a thrown exception, which makeAudioSource catches.
std::shared_ptr<AudioSource> fromJson(const json& j, double rate, std::string* error) {
  if (!j.is_object()) {
    *error = "a signal must be an object";
    return nullptr;
  }
  checkRanges(j);
  const std::string kind = j.contains("kind") && j["kind"].is_string() ? j["kind"].get<std::string>() : "";
  std::shared_ptr<AudioSource> source;
  if (kind == "silence") {
    source = silenceSource();
  } else if (kind == "sine") {
    source = sineSource(numberOr(j, "frequency", 440.0), numberOr(j, "amplitude", 0.5));
  } else if (kind == "noise") {
    const double seed = numberOr(j, "seed", 1.0);
    // The bound is 2^64, so the cast to a 64-bit seed is defined; a fractional seed is truncated.
    if (!(seed >= 0 && seed < 18446744073709551616.0)) throw std::invalid_argument("\"seed\" must be a whole number from 0");
    source = noiseSource(numberOr(j, "amplitude", 0.1), static_cast<std::uint64_t>(seed));
  } else if (kind == "chirp") {
    const double duration = numberOr(j, "duration", 5.0);
    if (!(duration > 0)) throw std::invalid_argument("\"duration\" must be above 0");
    source = chirpSource(numberOr(j, "from", 100.0), numberOr(j, "to", 8000.0), duration,
                         numberOr(j, "amplitude", 0.5));
  } else if (kind == "clicks") {
    const double interval = numberOr(j, "interval", 0.5);
    if (!(interval > 0)) throw std::invalid_argument("\"interval\" must be above 0");
    source = clicksSource(interval, numberOr(j, "amplitude", 0.9), numberOr(j, "length", 0.001));
  } else if (kind == "speech") {
    source = speechLikeSource();
  } else if (kind == "music") {
    source = musicLikeSource();
  } else if (kind == "file") {
    if (!j.contains("path") || !j["path"].is_string()) {
      *error = "a file signal needs a \"path\"";
      return nullptr;
    }
    // Looping is the default; a "loop" that is present but not a boolean counts as false.
    const bool loop = !j.contains("loop") || (j["loop"].is_boolean() && j["loop"].get<bool>());
    source = loadFile(j["path"].get<std::string>(), loop, rate, error);
    if (!source) return nullptr;
  } else {
    *error = "unknown signal kind \"" + kind + "\"";
    return nullptr;
  }
  if (j.contains("gain") || j.contains("gainDb")) {
    // "gain" wins when both are given. A level in decibels becomes a factor of 10^(dB/20): -6 dB
    // gives about 0.501, and 20 dB gives 10.
    const double gain = j.contains("gain") ? numberOr(j, "gain", 1.0) : std::pow(10.0, numberOr(j, "gainDb", 0.0) / 20.0);
    source = std::make_shared<Gain>(source, static_cast<float>(gain));
  }
  return source;
}

}  // namespace

std::shared_ptr<AudioSource> silenceSource() { return std::make_shared<Silence>(); }

void AudioSource::render(const SourceSpan& span, float* const* out, std::uint32_t channels) {
  if (span.frames == 0 || channels == 0) return;
  // Starts of 0 or more need no silent lead-in and go straight to the subclass.
  if (span.start >= 0) return renderSpan(span, out, channels);
  // Frames before the sound began are silent.
  std::uint32_t before = span.step > 0 ? static_cast<std::uint32_t>(std::min<double>(
                                             std::ceil(-span.start / span.step), span.frames))
                                       : span.frames;
  for (std::uint32_t c = 0; c < channels; ++c) std::fill(out[c], out[c] + before, 0.0F);
  if (before == span.frames) return;
  SourceSpan rest = span;
  rest.start = span.start + static_cast<double>(before) * span.step;
  rest.frames = span.frames - before;
  std::vector<float*> shifted(channels);
  // The subclass writes through shifted pointers, so it sees the remaining frames as a buffer of
  // its own starting at index 0.
  for (std::uint32_t c = 0; c < channels; ++c) shifted[c] = out[c] + before;
  renderSpan(rest, shifted.data(), channels);
}

// Checks only that the text parses and that its numbers are within range; the kind and any file
// are not examined. A non-object passes here.
std::optional<std::string> signalRangeProblem(const std::string& jsonText) {
  try {
    const json j = json::parse(jsonText);
    if (j.is_object()) checkRanges(j);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string("invalid signal: ") + e.what();
  }
}

std::shared_ptr<AudioSource> makeAudioSource(const std::string& jsonText, double rate, std::string* error) {
  std::string ignored;
  // A caller may pass no error string; messages then go to a local string and are dropped.
  std::string& why = error ? *error : ignored;
  try {
    return fromJson(json::parse(jsonText), rate, &why);
  } catch (const std::exception& e) {
    why = std::string("invalid signal: ") + e.what();
    return nullptr;
  }
}

// ---- SoundBoard ----

SoundBoard& SoundBoard::instance() {
  // Allocated once and never deleted.
  static auto* board = new SoundBoard();
  return *board;
}

// The shared start time of every described sound; reset() moves it.
SoundBoard::SoundBoard() : origin_(platform::monotonicNow()) {}

double SoundBoard::origin() const {
  std::lock_guard lock(mutex_);
  return origin_;
}

void SoundBoard::setDeviceSource(const std::string& uid, std::shared_ptr<AudioSource> source) {
  const double now = platform::monotonicNow();
  std::lock_guard lock(mutex_);
  if (source) {
    // An override starts at the moment it is set, so it is heard from its own beginning rather
    // than from the board's origin.
    deviceOverrides_[uid] = PlayingSound{std::move(source), now};
  } else {
    // A null source removes the override, and the device goes back to its described signal.
    deviceOverrides_.erase(uid);
  }
}

void SoundBoard::stopDeviceSource(const std::string& uid) {
  const double now = platform::monotonicNow();
  std::lock_guard lock(mutex_);
  // Stopping installs silence instead of erasing, so the device goes quiet rather than returning
  // to its described signal.
  deviceOverrides_[uid] = PlayingSound{silenceSource(), now};
}

PlayingSound SoundBoard::deviceSource(const std::string& uid, const std::string& signalJson) {
  std::lock_guard lock(mutex_);
  if (auto it = deviceOverrides_.find(uid); it != deviceOverrides_.end()) return it->second;
  // The cache key joins the UID and the description, so a changed description builds a new source.
  // An empty description falls back to the speech-like source.
  return described(deviceCache_, uid + "|" + signalJson, signalJson, speechLikeSource);
}

void SoundBoard::setProcessSound(std::int32_t pid, std::shared_ptr<AudioSource> sound) {
  const double now = platform::monotonicNow();
  std::lock_guard lock(mutex_);
  processOverrides_[pid] = PlayingSound{std::move(sound), now};
}

void SoundBoard::stopProcessSound(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  // An entry with no source still counts as an override, so processSound returns it and the
  // process stays silent even while its output runs.
  processOverrides_[pid] = PlayingSound{};
}

PlayingSound SoundBoard::processSound(std::int32_t pid, const std::string& soundJson, bool runningOutput) {
  std::lock_guard lock(mutex_);
  if (auto it = processOverrides_.find(pid); it != processOverrides_.end()) return it->second;
  // Without an override, a process is heard only while its output runs.
  if (!runningOutput) return PlayingSound{};
  return described(processCache_, std::to_string(pid) + "|" + soundJson, soundJson, musicLikeSource);
}

PlayingSound SoundBoard::described(std::map<std::string, std::shared_ptr<AudioSource>>& cache, const std::string& key,
                                   const std::string& jsonText, std::shared_ptr<AudioSource> (*whenEmpty)()) const {
  auto& source = cache[key];
  // Sources built from a description start at origin_, so all of them share one timeline
  // regardless of when they were first asked for.
  if (!source) source = jsonText.empty() ? whenEmpty() : std::make_shared<DescribedSource>(jsonText);
  return PlayingSound{source, origin_};
}

SourceSpan heardSpan(const DeviceCycle& cycle, double soundStart) {
  SourceSpan span;
  span.rate = cycle.sampleRate;
  span.frames = cycle.frames;
  // Step is nominal over actual rate: a device whose clock runs fast steps slightly below 1 per
  // frame through the sound.
  span.step = cycle.sampleRate / cycle.actualRate;
  // A device without skew started on the sound's frame grid samples whole positions; the
  // difference of two machine times carries a rounding error far below a frame.
  const double start = (cycle.startTime - soundStart) * cycle.sampleRate;
  const double whole = std::nearbyint(start);
  // Snaps positions within a thousandth of a frame to the whole frame. For example, 0.5 s at 48000
  // Hz computed as 24000.0000003 becomes 24000, which lets FileSource copy rather than
  // interpolate.
  span.start = std::fabs(start - whole) < 1e-3 ? whole : start;
  return span;
}

void renderHeard(const PlayingSound& sound, const DeviceCycle& cycle, float* const* out, std::uint32_t channels) {
  // A sound with no source renders as a full cycle of silence.
  if (!sound.source) {
    for (std::uint32_t c = 0; c < channels; ++c) std::fill(out[c], out[c] + cycle.frames, 0.0F);
    return;
  }
  sound.source->render(heardSpan(cycle, sound.startTime), out, channels);
}

void mixSounds(const std::vector<PlayingSound>& sounds, const DeviceCycle& cycle, float* const* out,
               std::uint32_t channels) {
  // Adds into out without clearing it first, so the caller's buffer must start zeroed or hold what
  // should be mixed under.
  if (channels == 0 || cycle.frames == 0) return;
  // The scratch buffers are per thread and only grow, so after the first cycle of a given size no
  // allocation happens.
  thread_local std::vector<std::vector<float>> scratch;
  thread_local std::vector<float*> pointers;
  scratch.resize(channels);
  pointers.resize(channels);
  for (std::uint32_t c = 0; c < channels; ++c) {
    scratch[c].resize(cycle.frames);
    pointers[c] = scratch[c].data();
  }
  for (const auto& sound : sounds) {
    if (!sound.source) continue;
    renderHeard(sound, cycle, pointers.data(), channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
      for (std::uint32_t i = 0; i < cycle.frames; ++i) out[c][i] += scratch[c][i];
    }
  }
}

// Returns nullopt for events that are not sound events, so other handlers can try them. Its own
// events are validated now, and failures throw invalid_argument prefixed with where. The returned
// closure applies the change when the timeline reaches it.
std::optional<std::function<void()>> soundTimelineAction(const nlohmann::json& entry, const std::string& event,
                                                         const std::string& where) {
  auto bad = [&](const std::string& what) { return std::invalid_argument(where + what); };
  auto describe = [&](const char* key) -> std::string {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_object()) throw bad(std::string(".") + key + ": expected an object");
    return it->dump();
  };
  if (event == "setSignal" || event == "stopSignal") {
    auto device = entry.find("device");
    if (device == entry.end() || !device->is_string()) throw bad(".device: expected a device UID");
    const std::string uid = device->get<std::string>();
    if (event == "stopSignal") return [uid] { SoundBoard::instance().stopDeviceSource(uid); };
    const std::string signal = describe("signal");
    std::string error;
    // Checked now (a file that cannot be read is a scenario error); built for the device's
    // rate when it is heard.
    if (!makeAudioSource(signal, 48000.0, &error)) throw bad(".signal: " + error);
    return [uid, signal] { SoundBoard::instance().setDeviceSource(uid, std::make_shared<DescribedSource>(signal)); };
  }
  if (event == "startSound" || event == "stopSound") {
    auto pidField = entry.find("pid");
    if (pidField == entry.end() || !pidField->is_number_integer()) throw bad(".pid: expected an integer");
    const auto pid = pidField->get<std::int32_t>();
    if (event == "stopSound") return [pid] { SoundBoard::instance().stopProcessSound(pid); };
    const std::string sound = describe("sound");
    std::string error;
    if (!makeAudioSource(sound, 48000.0, &error)) throw bad(".sound: " + error);
    return [pid, sound] { SoundBoard::instance().setProcessSound(pid, std::make_shared<DescribedSource>(sound)); };
  }
  return std::nullopt;
}

// Clearing the caches and moving the origin restarts every described sound from its beginning at
// the time of the reset.
void SoundBoard::reset() {
  const double now = platform::monotonicNow();
  std::lock_guard lock(mutex_);
  origin_ = now;
  deviceOverrides_.clear();
  deviceCache_.clear();
  processOverrides_.clear();
  processCache_.clear();
}

}  // namespace kestrix::sim
