#pragma once
// One writer per standard stream. Every line goes out whole and lines never interleave.
//
// writeLine() never blocks its caller: it puts the line at the end of an ordered queue and
// returns, and one writer thread hands the queue to the descriptor in order.
//
// A line is written whole or not at all. The writer thread starts a line only once the
// descriptor can take all of it without blocking (see DescriptorRoom.h), so every line is
// one write() that cannot block and nothing, not even the end of the process, can cut it.
// A line larger than the descriptor can ever hold goes out in pieces; once begun it is
// finished, even past a deadline. Once a deadline is set (the end of the process), a line
// still waiting for room at that moment is abandoned together with every later one: a host
// that stops reading gets fewer lines, never a cut one. (A line that finds room at once is
// still written after the deadline, until the stream is held for the exit.)
//
// Standard output waits for its host: its queue has no bound (the flusher thread keeps its
// own backlog small with waitForRoom()). Standard error is for diagnostics, which must never
// hold the tool: a line that finds nothing ahead of it and room on the descriptor is written
// at once on the caller's thread; otherwise it waits in a bounded queue, a line that finds the
// queue full is dropped and counted, and once the queue has drained one line says how many
// were dropped.
//
// A writer that was told what to do when its reader goes away also notices a reader that is
// gone while nothing is written, within kClosedCheckInterval.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kestrix {

class LineWriter {
 public:
  using Clock = std::chrono::steady_clock;
  // `queued`: every line is kept until written. `diagnostic`: a bounded number of bytes
  // wait; lines beyond that are dropped and counted.
  enum class Mode { queued, diagnostic };

  // How much standard error holds before it drops lines.
  static constexpr std::size_t kDiagnosticQueueBytes = 256 * 1024;
  // How often an idle writer with a closed handler looks whether its reader is still there.
  static constexpr std::chrono::milliseconds kClosedCheckInterval{250};

  // `diagnosticQueueBytes`: how much a diagnostic writer holds before it drops lines.
  explicit LineWriter(int fd, Mode mode = Mode::queued, std::size_t diagnosticQueueBytes = kDiagnosticQueueBytes);
  // First writes what it holds (up to its deadline, if any).
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `line` followed by one '\n'.
  void writeLine(std::string_view line);
  // Writes bytes as given (the caller supplies any newline).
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
  // Diagnostic writer: lines dropped so far because the queue was full.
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
  // then takes the stream for good, so that no line starts afterwards; a line being written
  // is finished first.
  void holdForExit(Clock::time_point deadline);

  // Test hook: waits for what is queued, then sends later lines to `fd` (open again, no
  // deadline); returns the previous descriptor.
  int redirectForTesting(int fd);

 private:
  enum class State { open, closed, held };
  enum class Outcome { written, readerGone, failed, gaveUp };

  void enqueue(std::string_view a, std::string_view b);
  void startWriterLocked();
  void writerLoop();
  // Waits (with mutex_ held through `lock`) until a line can start: room for the first queued
  // line, or any room for a line larger than the descriptor ever holds. Returns the room, or
  // the outcome that ends the wait.
  std::optional<Outcome> waitForDescriptorRoom(std::unique_lock<std::mutex>& lock, int fd, std::size_t& room);
  // Writes all of `bytes`; used once the bytes are known to fit, or for a line that has begun.
  static Outcome writeAll(int fd, std::string_view bytes);
  // Records how a write ended (with mutex_ held); returns the closed handler to call.
  std::function<void()> settle(Outcome outcome);
  // Diagnostic writer: the line that says how many lines were dropped (with mutex_ held).
  void queueDropNotice();
  bool pastDeadline() const;

  const Mode mode_;
  const std::size_t diagnosticQueueBytes_;
  // Steady-clock deadline in nanoseconds since the clock's epoch; 0 while there is none.
  std::atomic<long long> deadlineNanos_{0};

  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_;                        // guarded by mutex_
  State state_ = State::open;     // guarded by mutex_
  bool gaveUp_ = false;           // guarded by mutex_
  std::function<void()> onClosed_;
  // Lines in order, their bytes, and the bytes of the batch the writer thread is writing (0
  // when it writes nothing).
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t writingBytes_ = 0;
  // Diagnostic writer: lines dropped since the last notice, and in all.
  std::size_t droppedSinceNotice_ = 0;
  std::size_t droppedInAll_ = 0;
  // Diagnostic writer: a caller is writing its line itself (the others wait for it).
  bool directWriting_ = false;
  bool stopping_ = false;
  std::thread writerThread_;  // started with the first line
};

// Standard output (queued) and standard error (diagnostic). Never destroyed.
LineWriter& standardOutput();
LineWriter& standardError();

}  // namespace kestrix
