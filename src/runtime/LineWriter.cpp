#include "runtime/LineWriter.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

#include "runtime/MainExecutor.h"
#include "runtime/NamedThread.h"

namespace kestrix {

namespace {

// While no deadline is set, a wait for room looks at the clock this often, so that a
// deadline set meanwhile (the end of the process) is seen by a write already waiting.
constexpr int kWaitSliceMillis = 100;
// The writer thread hands at most this much of the queue to the descriptor in one go.
constexpr std::size_t kBatchBytes = 64 * 1024;

// The host closing our standard output means nobody is listening any more: end the process
// quietly with status 0 rather than dying from SIGPIPE halfway through a line. The capture
// command replaces this with its own teardown.
void endProcessBecauseHostIsGone() { exitProcess(0); }

long long nanosOf(LineWriter::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

LineWriter::LineWriter(int fd, Mode mode) : mode_(mode), fd_(fd) {
  // A reader that went away must show up as EPIPE from write (handled below), not as a
  // signal that kills the process in the middle of a line.
  static const bool sigpipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipeIgnored;
}

LineWriter::~LineWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (writerThread_.joinable()) writerThread_.join();
}

std::function<void()> LineWriter::setOnClosed(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(onClosed_, std::move(handler));
}

bool LineWriter::isClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::closed;
}

bool LineWriter::gaveUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  return gaveUp_;
}

void LineWriter::writeLine(std::string_view line) {
  if (mode_ == Mode::queued) {
    enqueue(line, "\n");
  } else {
    writeDirect(line, "\n");
  }
}

void LineWriter::writeRaw(std::string_view bytes) {
  if (bytes.empty()) return;
  if (mode_ == Mode::queued) {
    enqueue(bytes, {});
  } else {
    writeDirect(bytes, {});
  }
}

bool LineWriter::pastDeadline() const {
  const long long deadline = deadlineNanos_.load();
  return deadline != 0 && nanosOf(Clock::now()) >= deadline;
}

void LineWriter::setDeadline(Clock::time_point deadline) { deadlineNanos_.store(nanosOf(deadline)); }

LineWriter::Outcome LineWriter::writeBytes(int fd, std::string_view bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    int timeout = kWaitSliceMillis;
    if (const long long deadline = deadlineNanos_.load(); deadline != 0) {
      const long long left = deadline - nanosOf(Clock::now());
      timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(kWaitSliceMillis, (left + 999999) / 1000000));
    }
    pollfd entry{};
    entry.fd = fd;
    entry.events = POLLOUT;
    const int ready = ::poll(&entry, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Outcome::failed;
    }
    if (ready == 0) {
      if (pastDeadline()) return Outcome::gaveUp;
      continue;
    }
    // After POLLOUT a pipe has room for PIPE_BUF bytes, so this write does not block.
    const std::size_t size = std::min<std::size_t>(PIPE_BUF, bytes.size() - done);
    const ssize_t n = ::write(fd, bytes.data() + done, size);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
      return error == EPIPE ? Outcome::readerGone : Outcome::failed;
    }
    if (n == 0) return Outcome::failed;  // no progress on a non-empty write
    done += static_cast<std::size_t>(n);
  }
  return Outcome::written;
}

std::function<void()> LineWriter::settle(Outcome outcome) {
  if (outcome == Outcome::written) return {};
  // The stream is unusable (or the process is ending): drop this and every later line.
  std::function<void()> handler;
  if (state_ == State::open && outcome == Outcome::readerGone) handler = onClosed_;
  if (state_ == State::open) state_ = State::closed;
  if (outcome == Outcome::gaveUp) gaveUp_ = true;
  queue_.clear();
  queuedBytes_ = 0;
  return handler;
}

// ---- direct writer ----

void LineWriter::writeDirect(std::string_view a, std::string_view b) {
  int fd = -1;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // One line at a time. Once a deadline is set nobody waits past it, not even for another
    // thread's line.
    auto idle = [&] { return !directBusy_ || state_ != State::open; };
    if (const long long deadline = deadlineNanos_.load(); deadline != 0) {
      changed_.wait_until(lock, Clock::time_point(std::chrono::nanoseconds(deadline)), idle);
    } else {
      changed_.wait(lock, idle);
    }
    if (directBusy_ || state_ != State::open) return;
    directBusy_ = true;
    fd = fd_;
  }
  std::string joined;
  std::string_view bytes = a;
  if (!b.empty()) {
    joined.reserve(a.size() + b.size());
    joined.append(a).append(b);
    bytes = joined;
  }
  const Outcome outcome = writeBytes(fd, bytes);
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    directBusy_ = false;
    handler = settle(outcome);
  }
  changed_.notify_all();
  if (handler) handler();
}

// ---- queued writer ----

void LineWriter::enqueue(std::string_view a, std::string_view b) {
  std::string line;
  line.reserve(a.size() + b.size());
  line.append(a).append(b);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::open) return;
    queuedBytes_ += line.size();
    queue_.push_back(std::move(line));
    if (!writerThread_.joinable()) {
      writerThread_ = startNamedThread("Kestrix.OutputWriter", [this] { writerLoop(); });
    }
  }
  changed_.notify_all();
}

void LineWriter::writerLoop() {
  std::string batch;
  for (;;) {
    int fd = -1;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;  // stopping, and everything is written
      batch.clear();
      while (!queue_.empty() && (batch.empty() || batch.size() + queue_.front().size() <= kBatchBytes)) {
        batch += queue_.front();
        queuedBytes_ -= queue_.front().size();
        queue_.pop_front();
      }
      writingBytes_ = batch.size();
      fd = fd_;
    }
    const Outcome outcome = writeBytes(fd, batch);
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writingBytes_ = 0;
      handler = settle(outcome);
    }
    changed_.notify_all();
    if (handler) handler();
  }
}

void LineWriter::waitForRoom(std::size_t limit) {
  if (mode_ == Mode::direct) return;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return queuedBytes_ + writingBytes_ <= limit || state_ != State::open; });
}

bool LineWriter::waitUntilWritten(std::optional<Clock::time_point> until) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto done = [&] { return (queue_.empty() && writingBytes_ == 0 && !directBusy_) || state_ != State::open; };
  if (until) {
    changed_.wait_until(lock, *until, done);
  } else {
    changed_.wait(lock, done);
  }
  return queue_.empty() && writingBytes_ == 0 && !directBusy_ && state_ != State::closed;
}

void LineWriter::holdForExit(Clock::time_point deadline) {
  setDeadline(deadline);
  waitUntilWritten(deadline);
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == State::open) state_ = State::held;
  queue_.clear();
  queuedBytes_ = 0;
}

int LineWriter::redirectForTesting(int fd) {
  waitUntilWritten();
  std::lock_guard<std::mutex> lock(mutex_);
  const int previous = std::exchange(fd_, fd);
  state_ = State::open;
  gaveUp_ = false;
  deadlineNanos_.store(0);
  return previous;
}

LineWriter& standardOutput() {
  static LineWriter* writer = [] {
    auto* w = new LineWriter(STDOUT_FILENO, LineWriter::Mode::queued);
    w->setOnClosed(endProcessBecauseHostIsGone);
    return w;
  }();
  return *writer;
}

LineWriter& standardError() {
  static LineWriter* writer = new LineWriter(STDERR_FILENO, LineWriter::Mode::direct);
  return *writer;
}

}  // namespace kestrix
