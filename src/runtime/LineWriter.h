#pragma once
// One writer per standard stream. Every line goes out whole and lines never interleave.
//
// A queued writer (standard output) never blocks its caller: writeLine() puts the line at the
// end of an ordered queue and returns, and one writer thread hands the queue to the descriptor
// in order. A direct writer (standard error, whose lines are small) writes on the caller's
// thread, one line at a time.
//
// Neither kind can be held forever by a reader that stopped reading: bytes go out only after
// poll() has reported room, at most PIPE_BUF bytes per write() (a larger write to a full pipe
// can block), so a write can give up at a deadline. Once a deadline is set (the end of the
// process), a write still waiting for room at that moment is abandoned together with every
// later line; a line cut that way is the last thing the stream ever receives.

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
  enum class Mode { direct, queued };

  explicit LineWriter(int fd, Mode mode = Mode::direct);
  // A queued writer first writes what it holds (up to its deadline, if any).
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

  // Called once, outside every lock, when the reader of this stream has gone away (EPIPE);
  // from then on every line is dropped. Returns the handler it replaces.
  std::function<void()> setOnClosed(std::function<void()> handler);
  // True once the reader has gone away, writing failed or the writer gave up at its deadline.
  bool isClosed();
  // True once a write gave up at the deadline (lines were left unwritten).
  bool gaveUp();

  // Queued writer: waits while more than `limit` bytes wait to be written, unless the stream
  // is closed or gave up. Returns at once for a direct writer.
  void waitForRoom(std::size_t limit);
  // Waits until every line handed in so far has been written, or the stream is closed, or
  // `until` has passed. True when everything was written.
  bool waitUntilWritten(std::optional<Clock::time_point> until = std::nullopt);

  // No write waits for room past `deadline`; see the top of this file.
  void setDeadline(Clock::time_point deadline);
  // For the end of the process: sets `deadline`, waits until then for what was handed in,
  // then takes the stream for good, so that no line starts afterwards.
  void holdForExit(Clock::time_point deadline);

  // Test hook: waits for what is queued, then sends later lines to `fd` (open again, no
  // deadline); returns the previous descriptor.
  int redirectForTesting(int fd);

 private:
  enum class State { open, closed, held };
  enum class Outcome { written, readerGone, failed, gaveUp };

  void enqueue(std::string_view a, std::string_view b);
  void writeDirect(std::string_view a, std::string_view b);
  void writerLoop();
  // Writes all of `bytes`, waiting for room as the top of the file says.
  Outcome writeBytes(int fd, std::string_view bytes) const;
  // Records how a write ended (with mutex_ held); returns the closed handler to call.
  std::function<void()> settle(Outcome outcome);
  bool pastDeadline() const;

  const Mode mode_;
  // Steady-clock deadline in nanoseconds since the clock's epoch; 0 while there is none.
  std::atomic<long long> deadlineNanos_{0};

  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_;                        // guarded by mutex_
  State state_ = State::open;     // guarded by mutex_
  bool gaveUp_ = false;           // guarded by mutex_
  std::function<void()> onClosed_;
  // Queued writer: lines in order, their bytes, and the bytes of the batch the writer thread
  // has in hand (0 when it has none).
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t writingBytes_ = 0;
  bool stopping_ = false;
  std::thread writerThread_;  // started with the first line
  // Direct writer: a caller is writing a line (the others wait for it).
  bool directBusy_ = false;
};

// Standard output (queued) and standard error (direct). Never destroyed.
LineWriter& standardOutput();
LineWriter& standardError();

}  // namespace kestrix
