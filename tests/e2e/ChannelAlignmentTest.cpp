// How the two channels line up, through the binary, on the unpaced clock: the microphone
// (44.1 kHz) hears clicks and a process plays the same clicks, so each left click has its right
// one a few samples away, and the distance between them is how far apart the channels are.
// Both sides stalling together, a microphone stall that ends before the system side's first
// buffer reaches the tool, and microphone buffers of 0.4 s with and without clock skew.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/AudioLines.h"
#include "support/CapturedAudio.h"
#include "support/NamedCase.h"
#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

// What the channels must show.
enum class Expect {
  steady,        // as far apart at the end as at the start, to a sample or two
  driftBounded,  // never further apart than the drift fix allows
};

struct AlignmentCase : NamedCase {
  bool forceSck = false;
  std::string micKeys;      // more keys of the microphone
  std::string speakerKeys;  // more keys of the speakers
  std::string faults;
  double clickInterval = 0.3;
  double seconds = 8;  // the stop is asked for once this much audio has come
  // Heal lines expected on standard error: this one once, no other.
  std::string heal;
  Expect expect = Expect::steady;
  // The side the drift fix cuts ("mic" or "system"); empty: it never acts.
  std::string driftFixes;
};

constexpr double kRate = 16000;
// The drift fix acts once the channels are four chunks apart.
constexpr std::int64_t kDriftBound = 4092;

std::string clickTrack(double interval) {
  return R"({"kind": "clicks", "interval": )" + std::to_string(interval) + R"(, "amplitude": 0.9, "length": 0.001})";
}

std::string scenario(const AlignmentCase& c) {
  const std::string clicks = clickTrack(c.clickInterval);
  return R"({"clock": {"mode": "unpaced"}, "devices": [
      {"name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice", "transport": "bltn",
       "inputChannels": 1, "nominalRate": 44100, "signal": )" +
         clicks + c.micKeys + R"(},
      {"name": "MacBook Pro Speakers", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
       "outputChannels": 2, "nominalRate": 48000, "bufferFrames": 480)" +
         c.speakerKeys + R"(}],
    "processes": [{"pid": 4242, "bundleId": "com.example.clicks", "runningOutput": true, "sound": )" +
         clicks + R"(}],
    "screenCaptureAudio": {"bufferFrames": 160},
    "faults": [)" + c.faults + "]}";
}

// True once `lines` audio lines have come (counting only what came since the last look).
Condition audioLines(std::size_t lines) {
  struct Seen {
    std::size_t scanned = 0;
    std::size_t lines = 0;
  };
  return [seen = std::make_shared<Seen>(), lines](const RunProgress& p) {
    const std::string marker = R"("type":"audio")";
    for (auto at = p.out.find(marker, seen->scanned); at != std::string::npos; at = p.out.find(marker, seen->scanned)) {
      ++seen->lines;
      seen->scanned = at + marker.size();
    }
    // A marker cut at the end of what came so far is looked at again next time.
    seen->scanned = std::max(seen->scanned, p.out.size() - std::min(p.out.size(), marker.size() - 1));
    return seen->lines >= lines;
  };
}

std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    const std::string line = text.substr(start, nl - start);
    if (line.find(part) != std::string::npos) out.push_back(line);
    start = nl + 1;
  }
  return out;
}

// Right minus left position of each left click's nearest right click, in samples; not for the
// left clicks within half an interval of either end, whose right click may lie beyond it.
std::vector<std::int64_t> offsets(const std::vector<Click>& left, const std::vector<Click>& right,
                                  std::size_t samples, std::size_t interval) {
  std::vector<std::int64_t> out;
  std::size_t j = 0;
  for (const Click& l : left) {
    if (l.at < interval / 2 || l.at + interval / 2 > samples) continue;
    while (j + 1 < right.size() && right[j + 1].at <= l.at) ++j;
    std::int64_t best = static_cast<std::int64_t>(right[j].at) - static_cast<std::int64_t>(l.at);
    if (j + 1 < right.size()) {
      const std::int64_t next = static_cast<std::int64_t>(right[j + 1].at) - static_cast<std::int64_t>(l.at);
      if (std::llabs(next) < std::llabs(best)) best = next;
    }
    out.push_back(best);
  }
  return out;
}

class ChannelAlignment : public ::testing::TestWithParam<AlignmentCase> {};

TEST_P(ChannelAlignment, TheChannelsStayTogether) {
  const AlignmentCase& c = GetParam();
  RunOptions o;
  o.args = {"capture"};
  if (c.forceSck) o.args.emplace_back("--force-sck");
  o.env["KESTRIX_SIM_SCENARIO"] = scenario(c);
  o.timeoutSeconds = 180;
  const auto chunks = static_cast<std::size_t>(c.seconds * kRate / 1023.0) + 1;
  // The gate never closes on the quiet between clicks.
  o.steps = {
      Step::whenOut(outContains("Kestrix ready to receive commands."))
          .writeLine(R"({"command":"start","config":{"sampleRate":16000,"channels":2,)"
                     R"("micGateHangoverFrames":1000000000}})"),
      Step::whenOut(audioLines(chunks)).writeLine(R"({"command":"stop"})"),
      Step::whenOut(outContains("capture stopped.")).close(),
  };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.err.substr(0, 3000);
  EXPECT_EQ(r.status, 0);

  std::vector<std::string> heals = linesWith(r.err, "audio resumed after a");
  for (const std::string& line : linesWith(r.err, "audio began")) heals.push_back(line);
  if (c.heal.empty()) {
    EXPECT_TRUE(heals.empty()) << heals.front();
  } else {
    ASSERT_EQ(heals.size(), 1U) << r.err.substr(0, 3000);
    EXPECT_NE(heals.front().find(c.heal), std::string::npos) << heals.front();
  }
  const std::vector<std::string> fixes = linesWith(r.err, "Drift fix:");
  if (c.driftFixes.empty()) {
    EXPECT_TRUE(fixes.empty()) << fixes.size() << " drift fixes, the first: " << fixes.front();
  } else {
    EXPECT_FALSE(fixes.empty());
    for (const std::string& line : fixes) EXPECT_NE(line.find(c.driftFixes + " samples"), std::string::npos) << line;
  }

  const CapturedAudio audio = capturedAudio(r);
  ASSERT_GE(audio.left.size(), chunks * 1023);
  const std::vector<Click> left = clicks(audio.left);
  const std::vector<Click> right = clicks(audio.right);
  ASSERT_GE(left.size(), 10U);
  ASSERT_GE(right.size(), 10U);
  const std::vector<std::int64_t> apart =
      offsets(left, right, audio.left.size(), static_cast<std::size_t>(c.clickInterval * kRate));
  ASSERT_GE(apart.size(), 10U);
  if (c.expect == Expect::steady) {
    // A sample's worth of rounding in each channel's converter.
    for (std::size_t i = 0; i < apart.size(); ++i) {
      EXPECT_LE(std::llabs(apart[i] - apart.front()), 2)
          << "click " << i << " of " << apart.size() << ": " << apart[i] << " samples apart, " << apart.front()
          << " at the start";
    }
  } else {
    // The fix acts at a chunk once the channels are four chunks apart; between two chunks they
    // move apart by a few samples at most.
    for (std::size_t i = 0; i < apart.size(); ++i) {
      EXPECT_LE(std::llabs(apart[i]), kDriftBound + 100) << "click " << i << " of " << apart.size();
    }
  }
}

// Both conversions fail over [3.1, 4.1) s of each device's time, on buffers of 10 ms: tap
// buffers of 441 frames at 44.1 kHz, I/O cycles of 480 frames at 48 kHz, stream buffers of 160
// frames at 16 kHz.
const char* const kTenMillisecondTapBuffers = R"(, "tapBufferFrames": 441)";
const char* const kBothStallCoreAudio = R"({"operation": "convert", "inputRate": 44100, "from": 311, "times": 100},
    {"operation": "convert", "inputRate": 48000, "from": 311, "times": 100})";
const char* const kBothStallScreenCapture = R"({"operation": "convert", "inputRate": 44100, "from": 311, "times": 100},
    {"operation": "convert", "inputRate": 16000, "from": 311, "times": 100})";
// The microphone misses [0.2, 0.7) s; the system side's first buffer reaches the tool after 1 s.
const char* const kEarlyMicrophoneStall = R"({"operation": "convert", "inputRate": 44100, "from": 3, "times": 5})";
const char* const kSystemAudioComesLate = R"(, "startLatency": 1.0)";
const char* const kEarlyHeal = "[SystemAudioHealth] Microphone audio resumed after a 0.5s gap. Dropped 8000 system";
// Tap buffers of 0.4 s at 44.1 kHz.
const char* const kLargeTapBuffers = R"(, "tapBufferFrames": 17640)";

AlignmentCase row(std::string name, bool forceSck) {
  AlignmentCase c;
  c.name = std::move(name);
  c.forceSck = forceSck;
  return c;
}

AlignmentCase bothStall(std::string name, bool forceSck, const char* faults) {
  AlignmentCase c = row(std::move(name), forceSck);
  c.micKeys = kTenMillisecondTapBuffers;
  c.faults = faults;
  return c;
}

AlignmentCase earlyStall(std::string name, bool forceSck) {
  AlignmentCase c = row(std::move(name), forceSck);
  c.faults = kEarlyMicrophoneStall;
  c.speakerKeys = kSystemAudioComesLate;
  c.heal = kEarlyHeal;
  return c;
}

AlignmentCase largeTapBuffers(std::string name, int outputFrames, int skewPpm) {
  AlignmentCase c = row(std::move(name), false);
  c.micKeys = std::string(kLargeTapBuffers) + R"(, "clockSkewPpm": )" + std::to_string(skewPpm);
  c.speakerKeys = R"(, "bufferFrames": )" + std::to_string(outputFrames);
  c.seconds = 60;
  if (skewPpm != 0) {
    // At 16 samples a second the channels are four chunks apart after about 256 s.
    c.clickInterval = 0.7;
    c.seconds = 320;
    c.expect = Expect::driftBounded;
    c.driftFixes = skewPpm > 0 ? "mic" : "system";
  }
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Captures, ChannelAlignment,
    ::testing::Values(
        // Nothing lost its partner: no heal, and the channels as far apart as before.
        bothStall("CoreAudioBothSidesStallTogether", false, kBothStallCoreAudio),
        bothStall("ScreenCaptureKitBothSidesStallTogether", true, kBothStallScreenCapture),
        // Healed once, although the system audio of the gap reaches the tool after the
        // microphone's; the system side's first buffer is no late start.
        earlyStall("CoreAudioMicrophoneStallBeforeTheSystemSidesFirstBuffer", false),
        earlyStall("ScreenCaptureKitMicrophoneStallBeforeTheSystemSidesFirstBuffer", true),
        // A microphone buffer of 0.4 s that the system side has not matched yet is no drift.
        largeTapBuffers("CoreAudioLargeTapBuffersAndLargeOutputBuffers", 4096, 0),
        largeTapBuffers("CoreAudioLargeTapBuffersAndSmallOutputBuffers", 512, 0),
        // Real drift still is, whichever side's clock is fast.
        largeTapBuffers("CoreAudioLargeTapBuffersFastMicrophone", 4096, 1000),
        largeTapBuffers("CoreAudioLargeTapBuffersSlowMicrophone", 4096, -1000)),
    caseName<AlignmentCase>);

}  // namespace
}  // namespace kestrix::e2e
