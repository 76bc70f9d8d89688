#include "runtime/LineWriter.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

#include "runtime/DescriptorRoom.h"
#include "runtime/MainExecutor.h"
#include "runtime/NamedThread.h"

namespace kestrix {

namespace {

// While waiting for room, the writer looks at the clock this often, so that a deadline set
// meanwhile (the end of the process) is seen by a line already waiting.
constexpr int kWaitSliceMillis = 100;
// A descriptor that polls writable may still lack room for a whole line (a pipe reports
// writable with one free page): look again after this pause.
constexpr std::chrono::milliseconds kRoomRetry{5};
// The writer thread hands at most this much of the queue to the descriptor in one write.
constexpr std::size_t kBatchBytes = 64 * 1024;

// The host closing our standard output means nobody is listening any more: end the process
// quietly with status 0. The capture command replaces this with its own teardown.
void endProcessBecauseHostIsGone() { exitProcess(0); }

long long nanosOf(LineWriter::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool readerIsGone(int fd) {
  pollfd entry{fd, 0, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace

LineWriter::LineWriter(int fd, Mode mode, std::size_t diagnosticQueueBytes)
    : mode_(mode), diagnosticQueueBytes_(diagnosticQueueBytes), fd_(fd) {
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
  std::function<void()> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(onClosed_, std::move(handler));
  }
  changed_.notify_all();  // an idle writer starts or stops looking at its reader
  return previous;
}

bool LineWriter::isClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::closed;
}

bool LineWriter::gaveUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  return gaveUp_;
}

std::size_t LineWriter::droppedLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return droppedInAll_;
}

void LineWriter::writeLine(std::string_view line) { enqueue(line, "\n"); }

void LineWriter::writeRaw(std::string_view bytes) {
  if (!bytes.empty()) enqueue(bytes, {});
}

bool LineWriter::pastDeadline() const {
  const long long deadline = deadlineNanos_.load();
  return deadline != 0 && nanosOf(Clock::now()) >= deadline;
}

void LineWriter::setDeadline(Clock::time_point deadline) {
  deadlineNanos_.store(nanosOf(deadline));
  changed_.notify_all();
}

LineWriter::Outcome LineWriter::writeAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Outcome::failed;  // no progress on a non-empty write
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EPIPE) return Outcome::readerGone;
    if (error != EAGAIN && error != EWOULDBLOCK) return Outcome::failed;
    // A descriptor the host made non-blocking: wait for it (this line has begun).
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, -1) < 0 && errno != EINTR) return Outcome::failed;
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

void LineWriter::queueDropNotice() {
  const std::size_t n = droppedSinceNotice_;
  droppedSinceNotice_ = 0;
  std::string notice = "Kestrix: " + std::to_string(n) + (n == 1 ? " diagnostic line" : " diagnostic lines") +
                       " dropped while standard error was full.\n";
  queuedBytes_ += notice.size();
  queue_.push_back(std::move(notice));
}

void LineWriter::enqueue(std::string_view a, std::string_view b) {
  std::string line;
  line.reserve(a.size() + b.size());
  line.append(a).append(b);
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_ != State::open) return;
  if (mode_ == Mode::diagnostic) {
    // Another caller's line goes first; its write never waits for the reader, so this is short.
    changed_.wait(lock, [&] { return !directWriting_ || state_ != State::open; });
    if (state_ != State::open) return;
    if (queue_.empty() && writingBytes_ == 0 && droppedSinceNotice_ == 0) {
      // Nothing waits ahead of this line: write it at once when the descriptor has room for
      // all of it (so it is on the stream before, say, an abort), otherwise queue it.
      const int fd = fd_;
      writingBytes_ = line.size();
      directWriting_ = true;
      lock.unlock();
      const DescriptorRoom room = descriptorRoom(fd);
      std::optional<Outcome> outcome;
      if (room.readerGone) {
        outcome = Outcome::readerGone;
      } else if (room.now >= line.size()) {
        outcome = writeAll(fd, line);
      }
      lock.lock();
      writingBytes_ = 0;
      directWriting_ = false;
      changed_.notify_all();
      if (outcome) {
        std::function<void()> handler = settle(*outcome);
        lock.unlock();
        changed_.notify_all();
        if (handler) handler();
        return;
      }
      if (state_ != State::open) return;
      // Lines queued meanwhile come after this one.
      queuedBytes_ += line.size();
      queue_.push_front(std::move(line));
      startWriterLocked();
      lock.unlock();
      changed_.notify_all();
      return;
    }
    if (queuedBytes_ + writingBytes_ + line.size() > diagnosticQueueBytes_) {
      ++droppedSinceNotice_;
      ++droppedInAll_;
      return;
    }
    if (droppedSinceNotice_ > 0) queueDropNotice();
  }
  queuedBytes_ += line.size();
  queue_.push_back(std::move(line));
  startWriterLocked();
  lock.unlock();
  changed_.notify_all();
}

void LineWriter::startWriterLocked() {
  if (writerThread_.joinable()) return;
  writerThread_ = startNamedThread(mode_ == Mode::queued ? "Kestrix.OutputWriter" : "Kestrix.ErrorWriter",
                                   [this] { writerLoop(); });
}

std::optional<LineWriter::Outcome> LineWriter::waitForDescriptorRoom(std::unique_lock<std::mutex>& lock, int fd,
                                                                     std::size_t& room) {
  room = 0;
  for (;;) {
    if (state_ != State::open || queue_.empty() || fd_ != fd) return std::nullopt;  // the caller looks again
    const std::size_t need = queue_.front().size();
    lock.unlock();
    const DescriptorRoom available = descriptorRoom(fd);
    const bool fits = available.now >= need || (need > available.most && available.now > 0);
    if (!available.readerGone && !fits && pastDeadline()) {
      lock.lock();
      return Outcome::gaveUp;  // a line that would have to wait past the deadline never starts
    }
    bool ready = false;
    if (!available.readerGone && !fits) {
      int timeout = kWaitSliceMillis;
      if (const long long deadline = deadlineNanos_.load(); deadline != 0) {
        const long long left = deadline - nanosOf(Clock::now());
        timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(kWaitSliceMillis, (left + 999999) / 1000000));
      }
      pollfd entry{fd, POLLOUT, 0};
      const int polled = ::poll(&entry, 1, timeout);
      if (polled < 0 && errno != EINTR) {
        lock.lock();
        return Outcome::failed;
      }
      // Writable, but not yet with room for the whole line: the reader takes a little at a
      // time. Look again shortly.
      if (polled > 0 && (entry.revents & POLLOUT) != 0) std::this_thread::sleep_for(kRoomRetry);
    } else {
      ready = true;
    }
    lock.lock();
    if (available.readerGone) return Outcome::readerGone;
    if (ready) {
      room = available.now;
      return std::nullopt;
    }
  }
}

void LineWriter::writerLoop() {
  std::string batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A caller writing a diagnostic line itself goes first.
    while ((queue_.empty() && !stopping_) || writingBytes_ != 0) {
      if (writingBytes_ != 0 || !onClosed_ || state_ != State::open) {
        changed_.wait(lock);
        continue;
      }
      // Idle with someone to tell: notice a reader that went away although nothing is written.
      if (changed_.wait_for(lock, kClosedCheckInterval) == std::cv_status::no_timeout) continue;
      if (!queue_.empty() || writingBytes_ != 0 || state_ != State::open || !onClosed_ || !readerIsGone(fd_)) {
        continue;
      }
      std::function<void()> handler = settle(Outcome::readerGone);
      lock.unlock();
      changed_.notify_all();
      if (handler) handler();
      lock.lock();
    }
    if (queue_.empty()) return;  // stopping, and everything is written
    const int fd = fd_;
    std::size_t room = 0;
    std::optional<Outcome> ended = waitForDescriptorRoom(lock, fd, room);
    if (!ended && (room == 0 || queue_.empty() || state_ != State::open || fd != fd_)) continue;
    std::function<void()> handler;
    if (!ended) {
      // Whole lines that fit, in order; a line larger than the descriptor ever holds goes
      // alone, in pieces.
      batch.clear();
      const std::size_t limit = std::min(room, kBatchBytes);
      do {
        batch += queue_.front();
        queuedBytes_ -= queue_.front().size();
        queue_.pop_front();
      } while (!queue_.empty() && batch.size() + queue_.front().size() <= limit);
      writingBytes_ = batch.size();
      lock.unlock();
      const Outcome outcome = writeAll(fd, batch);
      lock.lock();
      writingBytes_ = 0;
      handler = settle(outcome);
    } else {
      handler = settle(*ended);
    }
    if (mode_ == Mode::diagnostic && queue_.empty() && droppedSinceNotice_ > 0 && state_ == State::open) {
      queueDropNotice();  // the queue has drained: say what was lost
    }
    lock.unlock();
    changed_.notify_all();
    if (handler) handler();
    lock.lock();
  }
}

void LineWriter::waitForRoom(std::size_t limit) {
  if (mode_ == Mode::diagnostic) return;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return queuedBytes_ + writingBytes_ <= limit || state_ != State::open; });
}

bool LineWriter::waitUntilWritten(std::optional<Clock::time_point> until) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto done = [&] { return (queue_.empty() && writingBytes_ == 0) || state_ != State::open; };
  if (until) {
    changed_.wait_until(lock, *until, done);
  } else {
    changed_.wait(lock, done);
  }
  return queue_.empty() && writingBytes_ == 0 && state_ != State::closed;
}

void LineWriter::holdForExit(Clock::time_point deadline) {
  setDeadline(deadline);
  waitUntilWritten(deadline);
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_ == State::open) state_ = State::held;
  queue_.clear();
  queuedBytes_ = 0;
  // A line that has begun is finished: nothing cuts it.
  changed_.wait(lock, [&] { return writingBytes_ == 0; });
}

int LineWriter::redirectForTesting(int fd) {
  waitUntilWritten();
  int previous = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(fd_, fd);
    state_ = State::open;
    gaveUp_ = false;
    deadlineNanos_.store(0);
  }
  changed_.notify_all();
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
  static LineWriter* writer = new LineWriter(STDERR_FILENO, LineWriter::Mode::diagnostic);
  return *writer;
}

}  // namespace kestrix
