#pragma once
// One writer per standard stream. Every line goes out whole and lines never interleave, and
// no write ever blocks a thread: see OutputDescriptor.h for how a line reaches a pipe, a
// socket or a file.
//
// writeLine() puts the line at the end of an ordered queue and returns; one writer thread
// hands the queue to the descriptor in order, waiting for the reader by events (never by
// sleeping), so a reader that keeps up never leaves it idle. A line goes out whole or not at
// all; the one exception is a line longer than the pipe can hold, which is begun only on an
// empty pipe and then finished as the reader takes it: a reader that stops in the middle of
// such a line and never reads again leaves it cut when the process ends.
//
// Once a deadline is set (the end of the process), a line that would have to wait past it is
// abandoned together with every later one (a line already begun is still finished, should the
// reader come back before the process ends): a host that stops reading gets fewer lines. A
// line that finds room at once is still written after the deadline, until the stream is held
// for the exit.
//
// Standard output waits for its host: its queue has no bound (the flusher thread keeps its
// own backlog small with waitForRoom()). Standard error is for diagnostics, which must never
// hold the tool: a line of at most PIPE_BUF bytes that finds nothing ahead of it is written at
// once on the caller's thread when the descriptor takes it without waiting; otherwise it waits
// in a bounded queue for the writer thread. A line that finds the queue full, and a line that
// can never go out whole (longer than the pipe), is dropped and counted, and once the queue
// has drained one line says how many were dropped. No caller waits for another's write.
//
// A writer that was told what to do when its reader goes away also notices a reader that goes
// away while nothing is written.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/WakeEvent.h"

namespace kestrix {

class OutputDescriptor;
class PendingLines;

class LineWriter {
 public:
  using Clock = std::chrono::steady_clock;
  // `queued`: every line is kept until written. `diagnostic`: a bounded number of bytes
  // wait; lines beyond that are dropped and counted.
  enum class Mode { queued, diagnostic };

  // How much standard error holds before it drops lines.
  static constexpr std::size_t kDiagnosticQueueBytes = 256 * 1024;
  // Where the reader's reads give no event (a pipe without inotify), the writer looks again
  // after the first pause, doubling it while nothing changes up to the last.
  static constexpr std::chrono::milliseconds kFirstRecheck{1};
  static constexpr std::chrono::milliseconds kLastRecheck{64};

  // `diagnosticQueueBytes`: how much a diagnostic writer holds before it drops lines.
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

  // Called once, outside every lock, when the reader of this stream has gone away (EPIPE, or
  // seen while idle); from then on every line is dropped. Returns the handler it replaces.
  std::function<void()> setOnClosed(std::function<void()> handler);
  // True once the reader has gone away, writing failed or the writer gave up at its deadline.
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
  // deadline); returns the previous descriptor. Once it returns, nothing of the writer's
  // refers to the previous descriptor any more.
  int redirectForTesting(int fd);

 private:
  enum class State { open, closed, held };
  enum class Outcome { written, readerGone, failed, gaveUp };

  void enqueue(std::string_view a, std::string_view b);
  // Diagnostic writer: tries to write `line` on the caller's thread (with mutex_ held through
  // `lock`, released meanwhile). True when the line is dealt with (written, dropped, or its
  // stream closed); false, with mutex_ held again, when it is to wait in the queue.
  bool writeDirectly(std::unique_lock<std::mutex>& lock, const std::string& line);
  void startWriterLocked();
  // Starts or wakes the writer thread for what was queued; releases `lock` (on mutex_).
  void handToWriterLocked(std::unique_lock<std::mutex>& lock);
  void writerLoop();
  // Writer thread, with mutex_ held: moves queued lines into `lines` up to `limit` bytes.
  void takeQueuedLines(PendingLines& lines, std::size_t limit);
  // Writer thread: waits (releasing mutex_ meanwhile) while there is nothing to write;
  // notices a reader that goes away when someone is to be told.
  void waitIdle(std::unique_lock<std::mutex>& lock);
  // Milliseconds until the deadline, rounded up (-1: none).
  int millisToDeadline() const;
  // Records how a write ended (with mutex_ held); returns the closed handler to call.
  std::function<void()> settle(Outcome outcome);
  // Diagnostic writer: counts a dropped line (with mutex_ held).
  void noteDropLocked();
  // Diagnostic writer: the line that says how many lines were dropped (with mutex_ held).
  void queueDropNotice();
  bool pastDeadline() const;
  // Wakes the writer thread from any wait.
  void wakeWriter() const;
  // `timeoutMillis`, shortened where no wake descriptor could be made.
  int withoutWakeEvents(int timeoutMillis) const;
  // Lets a redirection waiting for the previous descriptor to be let go look again.
  void releasedDescriptor();

  const Mode mode_;
  const std::size_t diagnosticQueueBytes_;
  // Steady-clock deadline in nanoseconds since the clock's epoch; 0 while there is none.
  std::atomic<long long> deadlineNanos_{0};
  // Raised while the writer thread has something new to look at.
  const WakeEvent wake_;

  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_;                                       // guarded by mutex_
  std::shared_ptr<OutputDescriptor> descriptor_;  // guarded by mutex_
  std::uint64_t generation_ = 0;                  // counts descriptors; guarded by mutex_
  State state_ = State::open;                    // guarded by mutex_
  bool gaveUp_ = false;                          // guarded by mutex_
  std::function<void()> onClosed_;
  // Lines in order, their bytes, and the bytes the writer thread has taken and not yet
  // written (0 when it writes nothing).
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t writingBytes_ = 0;
  // Diagnostic writer: lines dropped since the last notice, and in all.
  std::size_t droppedSinceNotice_ = 0;
  std::size_t droppedInAll_ = 0;
  bool idle_ = false;  // the writer thread waits for lines
  bool stopping_ = false;
  std::atomic<bool> redirecting_{false};
  std::thread writerThread_;  // started with the first line
};

// Standard output (queued) and standard error (diagnostic). Never destroyed.
LineWriter& standardOutput();
LineWriter& standardError();

}  // namespace kestrix
