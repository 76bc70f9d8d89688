// Drives the built kestrix binary on the simulated machine, by hand (not run in CI):
//
//   sim_driver wav <path> <seconds> <rate> <channels> <music|speech|clicks>
//       writes a 32-bit float WAV file (a test source for the speed script)
//   sim_driver drift <kestrix> <seconds> <micPpm> [--force-sck] [--factor N]
//       captures <seconds> of machine time (unpaced, or accelerated by N) while the microphone
//       (skewed by <micPpm>) hears clicks every 0.5 s and a process plays the same clicks at
//       the same moments; prints the left-minus-right offset of each captured click pair, in
//       samples at 16 kHz, every 30 s and at the end.

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/AudioLines.h"
#include "support/RunKestrix.h"

namespace {

using kestrix::e2e::RunOptions;
using kestrix::e2e::Step;

// Every malformed invocation ends here, and its 64 becomes the exit status of main.
int usage() {
  std::fprintf(stderr,
               "usage: sim_driver wav <path> <seconds> <rate> <channels> <music|speech|clicks>\n"
               "       sim_driver drift <kestrix> <seconds> <micPpm> [--force-sck] [--factor N]\n");
  return 64;
}

float sampleOf(const std::string& kind, double t) {
  constexpr double kTwoPi = 2 * std::numbers::pi;
  if (kind == "clicks") return std::fmod(t, 0.5) < 0.001 ? 0.9F : 0.0F;
  if (kind == "speech") {
    const double envelope = std::pow(std::sin(std::numbers::pi * std::fmod(t * 4.5, 1.0)), 2.0);
    return static_cast<float>(0.3 * envelope * std::sin(kTwoPi * 140.0 * t));
  }
  return static_cast<float>(0.2 * (std::sin(kTwoPi * 261.63 * t) + std::sin(kTwoPi * 329.63 * t)));
}

int writeWav(int argc, char** argv) {
  // Exactly the six words after the program name. atof and atoi give 0 for text that is not a
  // number.
  if (argc != 7) return usage();
  const std::string path = argv[2];
  const double seconds = std::atof(argv[3]);
  const int rate = std::atoi(argv[4]);
  const int channels = std::atoi(argv[5]);
  const std::string kind = argv[6];
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    // With a null handle, sf_strerror reports the error of the last failed sf_open.
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return 1;
  }
  // Truncated toward zero, e.g. 2.5 s at 44100 Hz gives 110250 frames.
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> interleaved(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = sampleOf(kind, static_cast<double>(i) / rate);
    // Interleaved layout: frame i, channel c sits at i*channels + c. Every channel of a frame gets
    // the same value.
    for (int c = 0; c < channels; ++c) interleaved[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
  }
  sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(frames));
  sf_close(file);
  return 0;
}

int drift(int argc, char** argv) {
  if (argc < 5) return usage();
  const std::string binary = argv[2];
  const double seconds = std::atof(argv[3]);
  const double ppm = std::atof(argv[4]);
  bool sck = false;
  double factor = 0;
  // Options may come in any order. --factor takes the next word as its value, and without one it
  // falls through to usage.
  for (int i = 5; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--force-sck") {
      sck = true;
    } else if (a == "--factor" && i + 1 < argc) {
      factor = std::atof(argv[++i]);
    } else {
      return usage();
    }
  }
  // A positive factor selects the accelerated clock; otherwise, including a factor of 0 or no
  // factor, the clock is unpaced.
  const std::string clock = factor > 0 ? R"({"mode":"accelerated","factor":)" + std::to_string(factor) + "}"
                                       : R"({"mode":"unpaced"})";
  const std::string clicksSignal = R"({"kind":"clicks","interval":0.5,"amplitude":0.9,"length":0.001})";
  // The microphone device, skewed by the given ppm, and the process both use the same clicks
  // signal. Their clicks therefore share nominal times, and any offset between the two captured
  // channels comes from capture.
  const std::string scenario = R"({"clock":)" + clock + R"(,
    "devices": [
      {"name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice", "transport": "bltn",
       "inputChannels": 1, "nominalRate": 48000, "clockSkewPpm": )" +
                               std::to_string(ppm) + R"(, "signal": )" + clicksSignal + R"(},
      {"name": "MacBook Pro Speakers", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
       "outputChannels": 2, "nominalRate": 48000}],
    "processes": [{"pid": 4242, "bundleId": "com.example.clicks", "runningOutput": true, "sound": )" +
                               clicksSignal + "}]}";
  // The number of 1023-frame audio lines in the requested time at 16 kHz, e.g. 60 s gives 938.
  const auto chunks = static_cast<std::size_t>(seconds * 16000.0 / 1023.0);
  RunOptions o;
  o.args = {"capture"};
  if (sck) o.args.emplace_back("--force-sck");
  o.binary = binary;
  o.env["KESTRIX_SIM_SCENARIO"] = scenario;
  o.timeoutSeconds = 3600;
  // Start once the binary is ready. Stop once output holds 20 lines beyond the expected chunk
  // count. Close input after the stop is confirmed.
  o.steps = {
      Step::whenOut(kestrix::e2e::outContains("ready to receive commands"))
          .writeLine(R"({"command":"start","config":{"sampleRate":16000,"channels":2,"micGateHangoverFrames":1000000000}})"),
      Step::whenOut(kestrix::e2e::outLineCount(chunks + 20)).writeLine(R"({"command":"stop"})"),
      Step::whenOut(kestrix::e2e::outContains("capture stopped.")).close(),
  };
  const auto result = kestrix::e2e::runKestrix(o);
  // The captured audio split into left and right sample vectors, with click positions below given
  // as sample indices.
  const auto audio = kestrix::e2e::capturedAudio(result);
  const auto& left = audio.left;
  std::vector<std::size_t> l;
  std::vector<std::size_t> r;
  for (const auto& c : kestrix::e2e::clicks(audio.left)) l.push_back(c.at);
  for (const auto& c : kestrix::e2e::clicks(audio.right)) r.push_back(c.at);
  // The chunk count divides the left channel length by 1023 frames per line.
  std::printf("backend %s, microphone skew %+.0f ppm, the first %.0f s of capture (%s): %zu/%zu clicks in %zu chunks\n",
              sck ? "ScreenCaptureKit" : "CoreAudio", ppm, seconds, factor > 0 ? "accelerated" : "unpaced", l.size(),
              r.size(), left.size() / 1023);
  // Pair each right click with the nearest left click; the offset is left minus right.
  std::size_t j = 0;
  // Summary values of the pairing. `any` marks whether a pair has been seen, so the first pair can
  // seed lowest and highest.
  long first = 0;
  long last = 0;
  long lowest = 0;
  long highest = 0;
  bool any = false;
  double nextReport = 0;
  // Only right clicks within the first `seconds` of 16 kHz samples are paired, so capture past the
  // stop point is ignored.
  const auto limit = static_cast<std::size_t>(seconds * 16000.0);
  for (std::size_t ri = 0; ri < r.size() && r[ri] <= limit; ++ri) {
    // Moves j forward while the next left click is at least as close. For example, with l = {100,
    // 8100} and r = 8000, the distances are 100 ≤ 7900, so j becomes 1 and the offset is +100. j
    // never moves back.
    while (j + 1 < l.size() && std::labs(static_cast<long>(l[j + 1]) - static_cast<long>(r[ri])) <=
                                   std::labs(static_cast<long>(l[j]) - static_cast<long>(r[ri]))) {
      ++j;
    }
    // With no left clicks the while loop never runs, and this break keeps l[j] from reading an
    // empty vector.
    if (l.empty()) break;
    const long offset = static_cast<long>(l[j]) - static_cast<long>(r[ri]);
    if (!any) first = lowest = highest = offset;
    any = true;
    last = offset;
    lowest = std::min(lowest, offset);
    highest = std::max(highest, offset);
    const double at = static_cast<double>(r[ri]) / 16000.0;
    // nextReport advances by 30 s, so at most one line is printed per 30 s mark. Dividing by 16
    // converts samples to milliseconds at 16 samples per ms.
    if (at >= nextReport) {
      std::printf("  t=%6.1f s  offset %+6ld samples (%+.2f ms)\n", at, offset, static_cast<double>(offset) / 16.0);
      nextReport += 30;
    }
  }
  if (any) {
    std::printf("  first %+ld, last %+ld, range [%+ld, %+ld] samples\n", first, last, lowest, highest);
  }
  // The exit status reflects only the binary's own status, not the offsets measured.
  return result.status == 0 ? 0 : 1;
}

}  // namespace

// Dispatches on the first word; an unknown or missing word prints usage.
int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "wav") return writeWav(argc, argv);
  if (command == "drift") return drift(argc, argv);
  return usage();
}
