#pragma once
// One writer per standard stream. Every line goes out whole and lines never interleave, and
// no write ever blocks a thread: see OutputDescriptor.h for how a line reaches a pipe, a
// socket, a terminal or a file.
//
// writeLine() puts the line at the end of an ordered queue and returns; one writer thread
// hands the queue to the descriptor in order. When the descriptor can take nothing now, the
// writer thread waits for the event that shows it may (the reader reads, POLLOUT), but never
// longer than a short pause that grows from kFirstRecheck to kLastRecheck while nothing
// changes: a reader that raises no event still gets every line, late by at most that pause,
// and a reader that keeps up never leaves the writer idle. A line goes out whole or not at
// all; the exceptions are a line longer than a pipe can hold, which is begun only on an empty
// pipe and then finished as the reader takes it, and a line a terminal took part of, finished
// as the terminal takes the rest: a reader that stops in the middle of such a line and never
// reads again leaves it cut when the process ends.
//
// Once a deadline is set (the end of the process), a line that would have to wait past it is
// abandoned together with every later one (a line already begun is still finished, should the
// reader come back before the process ends): a host that stops reading gets fewer lines. A
// line that finds room at once is still written after the deadline, until the stream is held
// for the exit.
//
// Standard output waits for its host: its queue has no bound (the flusher thread keeps its
// own backlog small with waitForRoom()). Standard error is for diagnostics, which must never
// hold the tool: a line that finds nothing ahead of it is written at once on the caller's
// thread when the descriptor takes it without waiting; otherwise it waits in a bounded queue
// for the writer thread. A line that finds the queue full is dropped and counted, and so, apart,
// is a line that can never go out whole (longer than the pipe); once the queue has drained, one
// line for each reason says how many were dropped. No caller waits for another's write.
//
// An output whose reader has gone away, or a file that reached the file-size limit, takes no
// more lines. A writer that was told what to do then (setOnClosed) also notices a reader that
// goes away while nothing is written.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/OutputDescriptor.h"
#include "runtime/PendingLines.h"
#include "runtime/WakeEvent.h"

namespace kestrix {

class LineWriter {
 public:
  using Clock = std::chrono::steady_clock;
  // `queued`: every line is kept until written. `diagnostic`: a bounded number of bytes
  // wait; lines beyond that are dropped and counted.
  enum class Mode { queued, diagnostic };

  // How much standard error holds before it drops lines.
  static constexpr std::size_t kDiagnosticQueueBytes = 256 * 1024;
  // A writer that waits for its output looks at it again after the first pause, doubling it
  // while nothing changes up to the last, whatever event it also waits for.
  static constexpr std::chrono::milliseconds kFirstRecheck{1};
  static constexpr std::chrono::milliseconds kLastRecheck{64};
  // A writer with nothing to write looks at its reader at least this often.
  static constexpr std::chrono::milliseconds kLongestIdleWait{1000};

  struct Options {
    Mode mode = Mode::queued;
    // A diagnostic writer drops lines beyond this many waiting bytes.
    std::size_t diagnosticQueueBytes = kDiagnosticQueueBytes;
    // Pipes, terminals and devices are written through a description of the tool's own
    // (false: through the inherited one, as where /proc is missing).
    bool ownDescription = true;
  };

  explicit LineWriter(int fd, Options options);
  explicit LineWriter(int fd, Mode mode = Mode::queued, std::size_t diagnosticQueueBytes = kDiagnosticQueueBytes);
  // First writes what it holds (up to its deadline, if any).
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `line` followed by one '\n'.
  void writeLine(std::string_view line);
  // Writes bytes as given (the caller supplies any newline); they go out as one piece.
  void writeRaw(std::string_view bytes);
  // Lines are handed on as soon as they are written, so there is nothing buffered to push
  // out; kept so that call sites can say where the protocol asks for a flush.
  void flush() {}
  // Writes `line` and a line feed at once, whatever the writer's state, if the output takes
  // them without waiting for room or for the other writer's turn; for the last words of a
  // process that is ending. True when written.
  bool writeLineAtOnce(std::string_view line);

  // Called once, outside every lock, when the output takes no more lines (its reader has gone
  // away: EPIPE, or seen while idle; or the file-size limit is reached); from then on every
  // line is dropped. Returns the handler it replaces.
  std::function<void()> setOnClosed(std::function<void()> handler);
  // True once the output takes no more lines, writing failed or the writer gave up at its
  // deadline.
  bool isClosed();
  // True once the writer gave up at the deadline (lines were left unwritten).
  bool gaveUp();
  // Diagnostic writer: lines dropped so far (queue full, or too long ever to go out whole).
  std::size_t droppedLines();

  // Queued writer: waits while more than `limit` bytes wait to be written, unless the stream
  // is closed or gave up. Returns at once for a diagnostic writer.
  void waitForRoom(std::size_t limit);
  // Waits until every line handed in so far has been written, or the stream is closed, or
  // `until` has passed. True when everything was written.
  bool waitUntilWritten(std::optional<Clock::time_point> until = std::nullopt);

  // No line waits for room past `deadline`; see the top of this file.
  void setDeadline(Clock::time_point deadline);
  // For the end of the process: sets `deadline`, waits until then for what was handed in,
  // then takes the stream for good, so that no line starts afterwards. Returns by `deadline`
  // whatever the reader does: a line being written is not waited for.
  void holdForExit(Clock::time_point deadline);

  // Test hook: waits for what is queued, then sends later lines to `fd` (open again, no
  // deadline) and returns the previous descriptor, which nothing of the writer's refers to any
  // more. The writer thread is stopped meanwhile and starts again on the new descriptor.
  int redirectForTesting(int fd);

 private:
  enum class State { open, closed, held };
  enum class Outcome { readerGone, limitReached, failed, gaveUp };
  static Outcome outcomeOf(OutputDescriptor::Status status);
  enum class Drop { full, tooLong };

  void enqueue(std::string_view a, std::string_view b);
  // Diagnostic writer: tries to write `line` on the caller's thread (with mutex_ held through
  // `lock`, released meanwhile). True when the line is dealt with (written, begun and handed to
  // the writer thread, dropped, or its stream closed); false, with mutex_ held again, when it
  // is to wait in the queue.
  bool writeDirectly(std::unique_lock<std::mutex>& lock, std::string& line);
  void startWriterLocked();
  // Starts or wakes the writer thread for what was queued; releases `lock` (on mutex_).
  void handToWriterLocked(std::unique_lock<std::mutex>& lock);
  void writerLoop(const std::shared_ptr<OutputDescriptor>& descriptor);
  // Writer thread, with mutex_ held: moves queued lines into `lines` up to `limit` bytes.
  void takeQueuedLines(PendingLines& lines, std::size_t limit);
  // Writer thread: waits (releasing mutex_ meanwhile) while there is nothing to write;
  // notices a reader that goes away when someone is to be told.
  void waitIdle(std::unique_lock<std::mutex>& lock, OutputDescriptor& descriptor);
  // Writer thread: waits (releasing mutex_ meanwhile) for `descriptor` to take more of
  // `lines`, at most `pause` (which grows) and not past the deadline.
  void waitForOutput(std::unique_lock<std::mutex>& lock, OutputDescriptor& descriptor, PendingLines& lines,
                     OutputDescriptor::Wait what, std::chrono::milliseconds& pause);
  // Milliseconds until the deadline, rounded up (-1: none).
  int millisToDeadline() const;
  // Records how a write ended (with mutex_ held); returns the closed handler to call.
  std::function<void()> settle(Outcome outcome);
  // Records how a write ended and tells those who wait: calls the closed handler (if any)
  // and the waiters outside the lock, then takes mutex_ again through `lock`.
  void settleAndTell(std::unique_lock<std::mutex>& lock, Outcome outcome);
  // Diagnostic writer: counts a dropped line (with mutex_ held).
  void noteDropLocked(Drop reason);
  bool dropsUntoldLocked() const { return droppedFull_ > 0 || droppedTooLong_ > 0; }
  // Diagnostic writer: queues the lines that say how many lines were dropped (with mutex_ held).
  void queueDropNotices();
  // With mutex_ held: every line handed in has been written (for diagnostics, the lines that
  // say how many were dropped included).
  bool allWrittenLocked() const;
  bool pastDeadline() const;
  // Wakes the writer thread from any wait.
  void wakeWriter() const;
  // `timeoutMillis`, shortened where no wake descriptor could be made.
  int withoutWakeEvents(int timeoutMillis) const;

  const Options options_;
  // Steady-clock deadline in nanoseconds since the clock's epoch; 0 while there is none.
  std::atomic<long long> deadlineNanos_{0};
  // Raised while the writer thread has something new to look at.
  const WakeEvent wake_;

  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_;                                        // guarded by mutex_
  std::shared_ptr<OutputDescriptor> descriptor_;  // guarded by mutex_
  State state_ = State::open;                     // guarded by mutex_
  bool gaveUp_ = false;                           // guarded by mutex_
  std::function<void()> onClosed_;
  // Lines in order, their bytes, and the bytes the writer thread has taken and not yet
  // written (0 when it writes nothing).
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t writingBytes_ = 0;
  // Diagnostic writer: callers writing a line at once right now, and a line one of them wrote
  // in part, for the writer thread to finish before anything else.
  int directWrites_ = 0;
  PendingLines begunDirectly_;
  // Diagnostic writer: lines dropped since the last notices, by reason, and in all.
  std::size_t droppedFull_ = 0;
  std::size_t droppedTooLong_ = 0;
  std::size_t droppedInAll_ = 0;
  bool idle_ = false;      // the writer thread waits for lines
  bool stopping_ = false;  // the writer thread is to end (no new one starts meanwhile)
  std::thread writerThread_;  // started with the first line
};

// Standard output (queued) and standard error (diagnostic). Never destroyed.
LineWriter& standardOutput();
LineWriter& standardError();

}  // namespace kestrix
