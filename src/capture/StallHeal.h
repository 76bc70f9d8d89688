#pragma once
// Healing a stall. Chunks pair the two sides sample for sample, so a side that delivers nothing
// for a while (its device stopped, its conversion failed) leaves its partner holding the audio
// of that time with nothing to pair it with: left alone, the partner stays that far ahead for
// the rest of the capture. Each side therefore keeps track of which of its samples hold audio
// captured after the end of its partner's; when a side delivers again after missing more than
// kStallSeconds, the partner's samples of the time it missed are dropped at once (and those the
// partner has not handed over yet, as they come), so the two channels line up again.
//
// Times are machine time on the platform clock, taken from each buffer's own time stamp (when
// the device captured it, not when the processing queue got to it), so they hold at any clock
// pace and whatever backlog the queue has. A converter hands out its audio somewhat later than
// it takes it in; what it holds back is counted, so each sample is placed at the time its audio
// was captured.

#include <cstddef>
#include <string>
#include <vector>
#include <string>

#include "capture/SampleQueue.h"

namespace kestrix {

// The span of `frames` frames at `rate` frames per second that ends (begins) at the given time.
CaptureSpan spanEndingAt(double end, double frames, double rate);
CaptureSpan spanStartingAt(double start, double frames, double rate);

// Audio a side misses between two of its buffers beyond this is a stall. A side's own buffers
// follow each other without a gap on its device's clock, so any gap is audio lost; this is far
// more than the clocks of two devices drift apart meanwhile, and more than the longest buffer.
inline constexpr double kStallSeconds = 0.25;
// A side whose first buffer begins this much later than its partner's first began late: its
// partner's audio of that time has nothing to pair with. Devices start at somewhat different
// moments, so this is given more room than a gap.
inline constexpr double kLateStartSeconds = 0.5;

// The stall this buffer ended (dropped 0: none), and the partner's that it confirmed.
struct StallHealing : HealedStall {
  HealedStall partner;
};

// To be called for every buffer a side delivers, before its samples are appended to `arriving`:
// `span` is what the buffer covers, `sampleRate` the queues' rate. `converted`: the samples come
// out of the side's converter (false for silence that stands in for the buffer, which leaves
// what the converter holds back as it was). Heals a stall that the buffer ends, and notes what
// the partner's audio is paired with from now on. A side's first buffer ends a stall when its
// partner began more than kLateStartSeconds before it.
StallHealing healAfterStall(SampleQueue& arriving, SampleQueue& partner, CaptureSpan span, double sampleRate,
                            bool converted = true);

// The warning lines a backend writes for what a microphone buffer (`micArrived`) or a system
// audio buffer healed: one for each heal that dropped samples (system samples where the
// microphone delivered again, microphone samples where the system audio did). None at all for
// almost every buffer.
std::vector<std::string> healWarnings(const StallHealing& healing, bool micArrived);

}  // namespace kestrix
