#include "platform/sim/SimAudioSources.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/AudioConverter.h"

namespace kestrix::sim {

namespace {

using nlohmann::json;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

double frac(double x) { return x - std::floor(x); }

// A deterministic value in [-1, 1] for a position (and seed).
float noiseAt(std::uint64_t position, std::uint64_t seed) {
  std::uint64_t x = position * 0x9E3779B97F4A7C15ULL + seed * 0xD1B54A32D192ED03ULL + 0x632BE59BD9B4E019ULL;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return static_cast<float>(static_cast<double>(x >> 11) / 4503599627370496.0 - 1.0);
}

// Sources whose every channel carries the same signal, computed per frame.
class MonoFunctionSource : public AudioSource {
 public:
  void render(std::uint64_t position, std::uint32_t frames, double rate, float* const* out,
              std::uint32_t channels) override {
    if (channels == 0) return;
    for (std::uint32_t i = 0; i < frames; ++i) out[0][i] = sampleAt(position + i, rate);
    for (std::uint32_t c = 1; c < channels; ++c) std::memcpy(out[c], out[0], sizeof(float) * frames);
  }

 protected:
  virtual float sampleAt(std::uint64_t n, double rate) const = 0;
};

class Silence final : public AudioSource {
 public:
  void render(std::uint64_t, std::uint32_t frames, double, float* const* out, std::uint32_t channels) override {
    for (std::uint32_t c = 0; c < channels; ++c) std::fill(out[c], out[c] + frames, 0.0F);
  }
};

class Sine final : public MonoFunctionSource {
 public:
  Sine(double frequency, double amplitude) : frequency_(frequency), amplitude_(amplitude) {}

 protected:
  float sampleAt(std::uint64_t n, double rate) const override {
    return static_cast<float>(amplitude_ * std::sin(kTwoPi * frac(static_cast<double>(n) * frequency_ / rate)));
  }

 private:
  double frequency_, amplitude_;
};

class Noise final : public MonoFunctionSource {
 public:
  Noise(double amplitude, std::uint64_t seed) : amplitude_(amplitude), seed_(seed) {}

 protected:
  float sampleAt(std::uint64_t n, double) const override {
    return static_cast<float>(amplitude_) * noiseAt(n, seed_);
  }

 private:
  double amplitude_;
  std::uint64_t seed_;
};

// A linear sweep from `from` to `to` Hz over `duration` seconds, repeated.
class Chirp final : public MonoFunctionSource {
 public:
  Chirp(double from, double to, double duration, double amplitude)
      : from_(from), to_(to), duration_(duration), amplitude_(amplitude) {}

 protected:
  float sampleAt(std::uint64_t n, double rate) const override {
    const double t = std::fmod(static_cast<double>(n) / rate, duration_);
    const double phase = from_ * t + (to_ - from_) * t * t / (2.0 * duration_);
    return static_cast<float>(amplitude_ * std::sin(kTwoPi * frac(phase)));
  }

 private:
  double from_, to_, duration_, amplitude_;
};

// A short burst every `interval` seconds.
class Clicks final : public MonoFunctionSource {
 public:
  Clicks(double interval, double amplitude, double length) : interval_(interval), amplitude_(amplitude), length_(length) {}

 protected:
  float sampleAt(std::uint64_t n, double rate) const override {
    const double within = std::fmod(static_cast<double>(n) / rate, interval_);
    return within < length_ ? static_cast<float>(amplitude_) : 0.0F;
  }

 private:
  double interval_, amplitude_, length_;
};

// Voiced syllables (a gliding fundamental with formant-weighted harmonics) grouped in words,
// with pauses between them that carry only a faint room noise.
class SpeechLike final : public MonoFunctionSource {
 protected:
  float sampleAt(std::uint64_t n, double rate) const override {
    const double t = static_cast<double>(n) / rate;
    const float room = 0.0004F * noiseAt(n, 7);
    const double inWord = std::fmod(t, 3.2);
    if (inWord >= 2.4) return room;
    const double syllable = frac(t * 4.5);
    const double envelope = std::pow(std::sin(std::numbers::pi * syllable), 2.0);
    // Fundamental 140 Hz ± 30 Hz, integrated to a phase.
    const double phase = 140.0 * t - 30.0 / (kTwoPi * 0.7) * std::cos(kTwoPi * 0.7 * t);
    static constexpr double weights[] = {1.0, 0.8, 0.6, 0.9, 0.7, 0.4, 0.5, 0.3};
    double sum = 0;
    for (int k = 0; k < 8; ++k) sum += weights[k] * std::sin(kTwoPi * frac(phase * (k + 1)));
    return static_cast<float>(0.06 * envelope * sum) + room;
  }
};

// Four chords in turn (two seconds each), each note with a few harmonics, under a beat.
class MusicLike final : public MonoFunctionSource {
 protected:
  float sampleAt(std::uint64_t n, double rate) const override {
    static constexpr double chords[4][3] = {
        {261.63, 329.63, 392.00}, {220.00, 261.63, 329.63}, {174.61, 220.00, 261.63}, {196.00, 246.94, 293.66}};
    const double t = static_cast<double>(n) / rate;
    const auto& chord = chords[static_cast<std::size_t>(std::fmod(t / 2.0, 4.0))];
    const double beat = 0.55 + 0.45 * std::exp(-frac(t * 2.0) * 6.0);
    double sum = 0;
    for (double f : chord) {
      const double p = static_cast<double>(n) * f / rate;
      sum += std::sin(kTwoPi * frac(p)) + 0.4 * std::sin(kTwoPi * frac(2 * p)) + 0.2 * std::sin(kTwoPi * frac(3 * p));
    }
    return static_cast<float>(0.1 * beat * sum);
  }
};

// A decoded file, at the rendering rate, looped or followed by silence.
class FileSource final : public AudioSource {
 public:
  FileSource(std::vector<std::vector<float>> channels, bool loop) : channels_(std::move(channels)), loop_(loop) {}

  void render(std::uint64_t position, std::uint32_t frames, double, float* const* out,
              std::uint32_t channels) override {
    const std::uint64_t length = channels_.empty() ? 0 : channels_[0].size();
    if (length == 0) {
      for (std::uint32_t c = 0; c < channels; ++c) std::fill(out[c], out[c] + frames, 0.0F);
      return;
    }
    for (std::uint32_t c = 0; c < channels; ++c) {
      const auto& source = channels_[std::min<std::size_t>(c, channels_.size() - 1)];
      const bool silent = c >= channels_.size() && channels_.size() > 1;
      for (std::uint32_t i = 0; i < frames; ++i) {
        std::uint64_t at = position + i;
        if (silent || (!loop_ && at >= length)) {
          out[c][i] = 0.0F;
          continue;
        }
        out[c][i] = source[at % length];
      }
    }
  }

 private:
  std::vector<std::vector<float>> channels_;
  bool loop_;
};

class Gain final : public AudioSource {
 public:
  Gain(std::shared_ptr<AudioSource> inner, float gain) : inner_(std::move(inner)), gain_(gain) {}
  void render(std::uint64_t position, std::uint32_t frames, double rate, float* const* out,
              std::uint32_t channels) override {
    inner_->render(position, frames, rate, out, channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
      for (std::uint32_t i = 0; i < frames; ++i) out[c][i] *= gain_;
    }
  }

 private:
  std::shared_ptr<AudioSource> inner_;
  float gain_;
};

// A source given by its description, built for each rate it is rendered at (so a file is
// resampled to the rate of whoever plays or hears it).
class DescribedSource final : public AudioSource {
 public:
  explicit DescribedSource(std::string jsonText) : json_(std::move(jsonText)) {}
  void render(std::uint64_t position, std::uint32_t frames, double rate, float* const* out,
              std::uint32_t channels) override {
    forRate(rate)->render(position, frames, rate, out, channels);
  }

 private:
  std::shared_ptr<AudioSource> forRate(double rate) {
    std::lock_guard lock(mutex_);
    auto& built = byRate_[rate];
    if (!built) {
      std::string error;
      built = makeAudioSource(json_, rate, &error);
      if (!built) built = silenceSource();  // checked when it was described; unreadable now
    }
    return built;
  }

  const std::string json_;
  std::mutex mutex_;
  std::map<double, std::shared_ptr<AudioSource>> byRate_;
};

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

double numberOr(const json& j, const char* key, double fallback) {
  if (!j.contains(key)) return fallback;
  if (!j[key].is_number()) throw std::invalid_argument(std::string("\"") + key + "\" must be a number");
  return j[key].get<double>();
}

std::shared_ptr<AudioSource> fromJson(const json& j, double rate, std::string* error) {
  if (!j.is_object()) {
    *error = "a signal must be an object";
    return nullptr;
  }
  const std::string kind = j.contains("kind") && j["kind"].is_string() ? j["kind"].get<std::string>() : "";
  std::shared_ptr<AudioSource> source;
  if (kind == "silence") {
    source = silenceSource();
  } else if (kind == "sine") {
    source = std::make_shared<Sine>(numberOr(j, "frequency", 440.0), numberOr(j, "amplitude", 0.5));
  } else if (kind == "noise") {
    const double seed = numberOr(j, "seed", 1.0);
    if (!(seed >= 0 && seed < 18446744073709551616.0)) throw std::invalid_argument("\"seed\" must be a whole number from 0");
    source = std::make_shared<Noise>(numberOr(j, "amplitude", 0.1), static_cast<std::uint64_t>(seed));
  } else if (kind == "chirp") {
    const double duration = numberOr(j, "duration", 5.0);
    if (!(duration > 0)) throw std::invalid_argument("\"duration\" must be above 0");
    source = std::make_shared<Chirp>(numberOr(j, "from", 100.0), numberOr(j, "to", 8000.0), duration,
                                     numberOr(j, "amplitude", 0.5));
  } else if (kind == "clicks") {
    const double interval = numberOr(j, "interval", 0.5);
    if (!(interval > 0)) throw std::invalid_argument("\"interval\" must be above 0");
    source = std::make_shared<Clicks>(interval, numberOr(j, "amplitude", 0.9), numberOr(j, "length", 0.001));
  } else if (kind == "speech") {
    source = speechLikeSource();
  } else if (kind == "music") {
    source = musicLikeSource();
  } else if (kind == "file") {
    if (!j.contains("path") || !j["path"].is_string()) {
      *error = "a file signal needs a \"path\"";
      return nullptr;
    }
    const bool loop = !j.contains("loop") || (j["loop"].is_boolean() && j["loop"].get<bool>());
    source = loadFile(j["path"].get<std::string>(), loop, rate, error);
    if (!source) return nullptr;
  } else {
    *error = "unknown signal kind \"" + kind + "\"";
    return nullptr;
  }
  if (j.contains("gain") || j.contains("gainDb")) {
    const double gain = j.contains("gain") ? numberOr(j, "gain", 1.0) : std::pow(10.0, numberOr(j, "gainDb", 0.0) / 20.0);
    source = std::make_shared<Gain>(source, static_cast<float>(gain));
  }
  return source;
}

}  // namespace

std::shared_ptr<AudioSource> silenceSource() { return std::make_shared<Silence>(); }
std::shared_ptr<AudioSource> speechLikeSource() { return std::make_shared<SpeechLike>(); }
std::shared_ptr<AudioSource> musicLikeSource() { return std::make_shared<MusicLike>(); }

std::shared_ptr<AudioSource> makeAudioSource(const std::string& jsonText, double rate, std::string* error) {
  std::string ignored;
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
  static auto* board = new SoundBoard();
  return *board;
}

void SoundBoard::setDeviceSource(const std::string& uid, std::shared_ptr<AudioSource> source) {
  std::lock_guard lock(mutex_);
  if (source) {
    deviceOverrides_[uid] = std::move(source);
  } else {
    deviceOverrides_.erase(uid);
  }
}

void SoundBoard::stopDeviceSource(const std::string& uid) {
  std::lock_guard lock(mutex_);
  deviceOverrides_[uid] = silenceSource();
}

std::shared_ptr<AudioSource> SoundBoard::deviceSource(const std::string& uid, const std::string& signalJson) {
  std::lock_guard lock(mutex_);
  if (auto it = deviceOverrides_.find(uid); it != deviceOverrides_.end()) return it->second;
  return described(deviceCache_, uid + "|" + signalJson, signalJson, speechLikeSource);
}

void SoundBoard::setProcessSound(std::int32_t pid, std::shared_ptr<AudioSource> sound) {
  std::lock_guard lock(mutex_);
  processOverrides_[pid] = std::move(sound);
}

void SoundBoard::stopProcessSound(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  processOverrides_[pid] = nullptr;
}

std::shared_ptr<AudioSource> SoundBoard::processSound(std::int32_t pid, const std::string& soundJson,
                                                      bool runningOutput) {
  std::lock_guard lock(mutex_);
  if (auto it = processOverrides_.find(pid); it != processOverrides_.end()) return it->second;
  if (!runningOutput) return nullptr;
  return described(processCache_, std::to_string(pid) + "|" + soundJson, soundJson, musicLikeSource);
}

std::shared_ptr<AudioSource> SoundBoard::described(std::map<std::string, std::shared_ptr<AudioSource>>& cache,
                                                   const std::string& key, const std::string& jsonText,
                                                   std::shared_ptr<AudioSource> (*whenEmpty)()) {
  auto& source = cache[key];
  if (!source) source = jsonText.empty() ? whenEmpty() : std::make_shared<DescribedSource>(jsonText);
  return source;
}

void mixSources(const std::vector<std::shared_ptr<AudioSource>>& sources, std::uint64_t position, std::uint32_t frames,
                double rate, float* const* out, std::uint32_t channels) {
  if (channels == 0 || frames == 0) return;
  std::vector<std::vector<float>> scratch(channels, std::vector<float>(frames));
  std::vector<float*> pointers(channels);
  for (std::uint32_t c = 0; c < channels; ++c) pointers[c] = scratch[c].data();
  for (const auto& source : sources) {
    if (!source) continue;
    source->render(position, frames, rate, pointers.data(), channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
      for (std::uint32_t i = 0; i < frames; ++i) out[c][i] += scratch[c][i];
    }
  }
}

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

void SoundBoard::reset() {
  std::lock_guard lock(mutex_);
  deviceOverrides_.clear();
  deviceCache_.clear();
  processOverrides_.clear();
  processCache_.clear();
}

}  // namespace kestrix::sim
