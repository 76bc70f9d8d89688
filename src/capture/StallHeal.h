#pragma once
// Healing a stall. Chunks pair the two sides sample for sample, so a side that delivers nothing
// for a while (its device stopped, its conversion failed) leaves its partner holding the audio
// of that time with nothing to pair it with: left alone, the partner stays that far ahead for
// the rest of the capture. So every sample a side holds carries the machine time at which its
// audio was captured, and when a side's buffers show that it missed a stretch of time (its new
// buffer begins more than kStallSeconds after its audio last ended, or its first buffer more
// than kLateStartSeconds after its partner's first began), the partner's audio of that
// stretch goes: what the partner holds of it at once, what it hands over later as it comes.
// Audio the partner never had (it stalled too) is simply never there, so nothing else is
// taken, and it does not matter which side's buffers the processing queue sees first. The
// samples that go of one stretch follow one another in the partner's stream, so a heal cuts
// each channel once, at the same place.
//
// Times are machine time on the platform clock, taken from each buffer's own time stamp (when
// the device captured it, not when the processing queue got to it), so they hold at any clock
// pace and whatever backlog the queue has. A converter hands out its audio somewhat later than
// it takes it in: what it hands out for a buffer first finishes the audio it held back from
// earlier buffers, then goes on with this buffer's, so each sample is placed at the time its
// audio was captured.
//
// The heal keeps, for each side, the times of the samples its queue holds; the queue itself
// knows nothing of time. The caller appends exactly the runs of samples the heal keeps, and
// takes samples only from the front of a queue (chunks, the drift fix, the queue's limit),
// which the heal follows by the queue's size; a stop clears the heal with the queues.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "capture/SampleQueue.h"

namespace kestrix {

// The machine time (platform clock, seconds) that a delivered buffer's audio covers.
struct CaptureSpan {
  double start = 0;
  double end = 0;
};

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
// A heal that drops no more of the partner's audio than this beyond the time the two channels
// were apart before it is not reported: two sides that stop together for the same reason stop
// about that far apart, and each loses only that sliver beside the gap both have anyway.
inline constexpr double kUnreportedSeconds = 0.001;

enum class CaptureSide { mic, system };

class StallHeal {
 public:
  StallHeal(SampleQueue& mic, SampleQueue& system)
      : micTrack_(mic, CaptureSide::mic), systemTrack_(system, CaptureSide::system) {}
  StallHeal(const StallHeal&) = delete;
  StallHeal& operator=(const StallHeal&) = delete;

  // A buffer of `side` came, covering `span`; `sampleRate` is the queues' rate. Called for
  // every buffer a side delivers, before any of its samples is appended (a buffer whose
  // conversion fails is none: its time is missed). When the buffer shows that the side missed
  // a stretch of time, the partner's audio of it goes. Returns the warning lines of heals that
  // are complete now.
  std::vector<std::string> arrive(CaptureSide side, CaptureSpan span, double sampleRate);

  // The `count` samples that buffer gave. `converted`: they come out of the side's converter
  // (false for silence that stands in for the buffer, which leaves what the converter holds
  // back as it was). Calls keep(offset, n) for each run of them that is not of a stretch the
  // partner missed, in order, for the caller to append; returns the warning lines of heals
  // that are complete now (the side's audio has passed the stretch).
  template <typename Keep>
  std::vector<std::string> place(CaptureSide side, std::size_t count, bool converted, Keep&& keep) {
    for (const Run& run : plan(side, count, converted)) keep(run.offset, run.count);
    return settle(side);
  }

  // arrive, then place.
  template <typename Keep>
  std::vector<std::string> deliver(CaptureSide side, CaptureSpan span, double sampleRate, std::size_t count,
                                   bool converted, Keep&& keep) {
    std::vector<std::string> lines = arrive(side, span, sampleRate);
    for (std::string& line : place(side, count, converted, keep)) lines.push_back(std::move(line));
    return lines;
  }

  // How many more samples the microphone side holds than the system side because of when each
  // side's audio came rather than how fast each clock runs: a side whose newest audio was
  // captured later holds the audio of that time, which the partner's next buffers match, less
  // what of that time the partner is to drop. Negative when the system side is ahead; 0 until
  // both sides have appended audio.
  double aheadByDelivery() const;

  // Forgets everything (a stop empties the queues).
  void clear();

 private:
  // A stretch of a side's samples whose audio was captured evenly over [start, end).
  struct Segment {
    double start = 0;
    double end = 0;
    std::size_t samples = 0;
  };
  // Audio a side's converter has taken in and not handed out yet (in samples at the target
  // rate, not whole).
  struct Held {
    double start = 0;
    double end = 0;
    double samples = 0;
  };
  // A stretch of time the partner missed: the side's audio of it goes. Reported once the side's
  // audio has passed it, with what went.
  struct Drop {
    double from = 0;
    double to = 0;
    bool began = false;     // the partner began late (else it resumed after a gap)
    bool reported = true;   // else it goes without a word
    double unreported = 0;  // samples dropped that are not worth a line
    std::size_t dropped = 0;
  };
  struct Run {
    std::size_t offset = 0;
    std::size_t count = 0;
  };
  struct Track {
    Track(SampleQueue& q, CaptureSide s) : queue(&q), side(s) {}
    SampleQueue* queue;
    CaptureSide side;
    // The times of the queue's samples, oldest first; its oldest `mapped - queue->size()` were
    // taken from the front since the heal last looked.
    std::deque<Segment> map;
    std::size_t mapped = 0;
    std::deque<Held> converter;
    double converterSamples = 0;
    std::optional<double> first;  // the start of the side's first buffer
    std::optional<double> until;  // the end of the audio it last delivered
    std::optional<double> newest;
    std::optional<double> lastTaken;  // the time of the last sample taken from the front
    CaptureSpan arriving;         // the buffer between arrive and place
    std::vector<Drop> drops;      // by time, not overlapping
  };

  Track& track(CaptureSide side) { return side == CaptureSide::mic ? micTrack_ : systemTrack_; }
  Track& partnerOf(CaptureSide side) { return side == CaptureSide::mic ? systemTrack_ : micTrack_; }
  // Forgets the times of samples taken from the queue's front.
  static void followFront(Track& t);
  // The time of the next sample the side will hand out: what its converter holds, else what it
  // delivers next. Absent before its first buffer.
  static std::optional<double> nextSampleTime(const Track& t);
  // `resumed` missed the drop's stretch of time (began late, or resumed after a gap).
  void missed(Track& resumed, Track& partner, Drop drop, std::vector<std::string>& lines);
  // The partner of `t` missed the drop's stretch of time: t's queued audio of it goes now, and
  // what t hands over later as it comes.
  void dropStretch(Track& t, Drop drop, std::vector<std::string>& lines);
  // Removes the queued samples of `drop`'s time.
  void eraseQueued(Track& t, Drop& drop);
  // Which of the arriving samples to keep (see place), noting their times.
  const std::vector<Run>& plan(CaptureSide side, std::size_t count, bool converted);
  // The times of the arriving samples: first those the converter held back, then this buffer's.
  void arrivingTimes(Track& t, std::size_t count, bool converted);
  void keepRun(Track& t, const Segment& piece, std::size_t from, std::size_t to, std::size_t offset);
  static void appendToMap(Track& t, const Segment& segment);
  std::vector<std::string> settle(CaptureSide side);
  // Reports the drops of `t` that are done: its audio has passed them, or its partner's audio
  // is more than a queue's limit beyond them.
  void finishDone(Track& t, std::vector<std::string>& lines);
  std::optional<std::string> report(const Track& t, const Drop& drop) const;
  // How much of [from, to) the drops of `t` cover, in seconds.
  static double dropsWithin(const Track& t, double from, double to);

  Track micTrack_;
  Track systemTrack_;
  double rate_ = 0;
  std::vector<Segment> pieces_;  // reused by every place
  std::vector<Run> runs_;
};

// The warning line for a heal: `resumed` is the side that missed `seconds` of time (`began`:
// at its start), `dropped` the number of its partner's samples that went.
std::string healWarning(CaptureSide resumed, bool began, double seconds, std::size_t dropped);

}  // namespace kestrix
