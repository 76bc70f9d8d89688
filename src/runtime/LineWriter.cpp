#include "runtime/LineWriter.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <utility>

#include "runtime/MainExecutor.h"
#include "runtime/NamedThread.h"
#include "runtime/OutputDescriptor.h"
#include "runtime/PendingLines.h"

namespace kestrix {

namespace {

// The host closing our standard output means nobody is listening any more: end the process
// quietly with status 0. The capture command replaces this with its own teardown.
void endProcessBecauseHostIsGone() { exitProcess(0); }

long long nanosOf(LineWriter::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

LineWriter::LineWriter(int fd, Mode mode, std::size_t diagnosticQueueBytes)
    : mode_(mode),
      diagnosticQueueBytes_(diagnosticQueueBytes),
      fd_(fd),
      descriptor_(std::make_shared<OutputDescriptor>(fd)) {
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
  wakeWriter();
  if (writerThread_.joinable()) writerThread_.join();
}

void LineWriter::wakeWriter() const { wake_.raise(); }

int LineWriter::withoutWakeEvents(int timeoutMillis) const {
  // Without a wake descriptor (none could be made) the writer looks at its state regularly.
  if (wake_.valid()) return timeoutMillis;
  const int pause = static_cast<int>(kLastRecheck.count());
  return timeoutMillis < 0 ? pause : std::min(timeoutMillis, pause);
}

void LineWriter::releasedDescriptor() {
  if (!redirecting_.load()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

std::function<void()> LineWriter::setOnClosed(std::function<void()> handler) {
  std::function<void()> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(onClosed_, std::move(handler));
  }
  wakeWriter();  // an idle writer starts or stops watching its reader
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

int LineWriter::millisToDeadline() const {
  const long long deadline = deadlineNanos_.load();
  if (deadline == 0) return -1;
  const long long left = deadline - nanosOf(Clock::now());
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>((left + 999999) / 1000000, 24LL * 3600 * 1000));
}

void LineWriter::setDeadline(Clock::time_point deadline) {
  deadlineNanos_.store(nanosOf(deadline));
  wakeWriter();  // a line already waiting sees it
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

void LineWriter::noteDropLocked() {
  ++droppedSinceNotice_;
  ++droppedInAll_;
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
    // Nothing waits ahead of this line: it is written at once if it can be.
    if (queue_.empty() && writingBytes_ == 0 && droppedSinceNotice_ == 0 && writeDirectly(lock, line)) return;
    if (queuedBytes_ + writingBytes_ + line.size() > diagnosticQueueBytes_) {
      noteDropLocked();
      return;
    }
    if (droppedSinceNotice_ > 0) queueDropNotice();
  }
  queuedBytes_ += line.size();
  queue_.push_back(std::move(line));
  handToWriterLocked(lock);
}

bool LineWriter::writeDirectly(std::unique_lock<std::mutex>& lock, const std::string& line) {
  using Status = OutputDescriptor::Status;
  // Written only if the descriptor takes it whole without waiting (so that it is on the stream
  // before, say, an abort).
  std::shared_ptr<OutputDescriptor> descriptor = descriptor_;
  lock.unlock();
  const Status status = descriptor->writeNow(line);
  descriptor.reset();
  releasedDescriptor();
  if (status == Status::wrote) return true;
  lock.lock();
  switch (status) {
    case Status::readerGone:
    case Status::failed: {
      std::function<void()> handler = settle(status == Status::readerGone ? Outcome::readerGone : Outcome::failed);
      lock.unlock();
      if (handler) handler();
      changed_.notify_all();
      return true;
    }
    case Status::tooLong:
      // Never goes out whole: dropped, and the writer thread says so once it has drained.
      if (state_ == State::open) {
        noteDropLocked();
        handToWriterLocked(lock);
      }
      return true;
    case Status::wrote:
    case Status::mustWait: break;
  }
  return state_ != State::open;  // otherwise it waits in the queue
}

void LineWriter::handToWriterLocked(std::unique_lock<std::mutex>& lock) {
  startWriterLocked();
  const bool wake = std::exchange(idle_, false);
  lock.unlock();
  if (wake) wakeWriter();
}

void LineWriter::startWriterLocked() {
  if (writerThread_.joinable()) return;
  writerThread_ = startNamedThread(mode_ == Mode::queued ? "Kestrix.OutputWriter" : "Kestrix.ErrorWriter",
                                   [this] { writerLoop(); });
}

void LineWriter::takeQueuedLines(PendingLines& lines, std::size_t limit) {
  while (!queue_.empty() && (lines.empty() || lines.remaining() + queue_.front().size() <= limit)) {
    lines.append(queue_.front());
    queuedBytes_ -= queue_.front().size();
    queue_.pop_front();
  }
}

void LineWriter::waitIdle(std::unique_lock<std::mutex>& lock) {
  idle_ = true;
  const bool watchReader = onClosed_ && state_ == State::open;
  std::shared_ptr<OutputDescriptor> descriptor = descriptor_;
  lock.unlock();
  const OutputDescriptor::Woken woken = descriptor->waitIdle(wake_.fd(), watchReader, withoutWakeEvents(-1));
  wake_.clear();
  descriptor.reset();
  releasedDescriptor();
  lock.lock();
  idle_ = false;
  if (woken != OutputDescriptor::Woken::readerGone || state_ != State::open) return;
  // Nobody reads any more, although nothing was written.
  std::function<void()> handler = settle(Outcome::readerGone);
  lock.unlock();
  if (handler) handler();
  changed_.notify_all();
  lock.lock();
}

void LineWriter::writerLoop() {
  using Status = OutputDescriptor::Status;
  PendingLines lines;
  std::uint64_t linesFor = generation_;  // the descriptor `lines` are being written to
  std::chrono::milliseconds recheck = kFirstRecheck;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A writer going away finishes what it holds only while its stream is open.
    if (stopping_ && state_ != State::open) return;
    // Lines begun on a descriptor the writer no longer has are not finished anywhere else.
    if (linesFor != generation_) lines.clear();
    linesFor = generation_;
    // Closed or held: nothing more starts; only a begun line is finished.
    if (state_ != State::open) lines.keepOnlyBegun();
    if (!lines.begun() && state_ == State::open) {
      lines.compact();
      takeQueuedLines(lines, descriptor_->batchBytes());
    }
    writingBytes_ = lines.remaining();
    if (lines.empty()) {
      if (mode_ == Mode::diagnostic && state_ == State::open && droppedSinceNotice_ > 0) {
        queueDropNotice();  // the queue has drained: say what was lost
        continue;
      }
      changed_.notify_all();
      if (stopping_) return;
      waitIdle(lock);
      continue;
    }

    std::shared_ptr<OutputDescriptor> descriptor = descriptor_;
    lock.unlock();
    const OutputDescriptor::Attempt attempt = descriptor->write(lines, mode_ == Mode::queued);
    lock.lock();
    writingBytes_ = lines.remaining();
    std::function<void()> handler;
    switch (attempt.status) {
      case Status::wrote:
        recheck = kFirstRecheck;
        break;
      case Status::tooLong:
        lines.skipFirst();
        noteDropLocked();
        break;
      case Status::readerGone:
      case Status::failed:
        handler = settle(attempt.status == Status::readerGone ? Outcome::readerGone : Outcome::failed);
        lines.clear();
        break;
      case Status::mustWait:
        if (state_ == State::open && pastDeadline()) {
          // A line that would have to wait past the deadline never starts.
          settle(Outcome::gaveUp);
          lines.keepOnlyBegun();
          writingBytes_ = lines.remaining();
          changed_.notify_all();
          if (lines.empty()) break;
        }
        {
          int timeout = state_ == State::open ? millisToDeadline() : -1;
          if (attempt.wait == OutputDescriptor::Wait::emptied && !descriptor->hasEvents()) {
            const int pause = static_cast<int>(recheck.count());
            timeout = timeout < 0 ? pause : std::min(timeout, pause);
            recheck = std::min(recheck * 2, kLastRecheck);
          }
          lock.unlock();
          const OutputDescriptor::Woken woken = descriptor->wait(attempt.wait, wake_.fd(), withoutWakeEvents(timeout));
          wake_.clear();
          if (woken == OutputDescriptor::Woken::readerGone) descriptor->abandonBegunLine();
          lock.lock();
          if (woken == OutputDescriptor::Woken::readerGone && linesFor == generation_) {
            handler = settle(Outcome::readerGone);
            lines.clear();
          }
        }
        break;
    }
    lock.unlock();
    descriptor.reset();
    releasedDescriptor();
    if (handler) handler();
    changed_.notify_all();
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
  // Written includes, for diagnostics, the line that says how many were dropped.
  auto written = [&] { return queue_.empty() && writingBytes_ == 0 && droppedSinceNotice_ == 0; };
  auto done = [&] { return written() || state_ != State::open; };
  if (until) {
    changed_.wait_until(lock, *until, done);
  } else {
    changed_.wait(lock, done);
  }
  return written() && state_ != State::closed;
}

void LineWriter::holdForExit(Clock::time_point deadline) {
  setDeadline(deadline);
  waitUntilWritten(deadline);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::open) state_ = State::held;
    queue_.clear();
    queuedBytes_ = 0;
  }
  changed_.notify_all();
  wakeWriter();
}

int LineWriter::redirectForTesting(int fd) {
  waitUntilWritten();
  std::weak_ptr<OutputDescriptor> previousDescriptor;
  int previous = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(fd_, fd);
    previousDescriptor = std::exchange(descriptor_, std::make_shared<OutputDescriptor>(fd));
    ++generation_;
    state_ = State::open;
    gaveUp_ = false;
    deadlineNanos_.store(0);
    redirecting_.store(true);
  }
  wakeWriter();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return previousDescriptor.expired(); });
  redirecting_.store(false);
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
