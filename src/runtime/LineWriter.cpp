#include "runtime/LineWriter.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "runtime/MainExecutor.h"
#include "runtime/NamedThread.h"
#include "runtime/StandardDescriptors.h"

namespace kestrix {

namespace {

using Status = OutputDescriptor::Status;

// The host closing our standard output means nobody is listening any more: end the process
// quietly with status 0. The capture command replaces this with its own teardown.
void endProcessBecauseHostIsGone() { exitProcess(0); }

long long nanosOf(LineWriter::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string dropNotice(std::size_t n, const char* oneLine, const char* manyLines) {
  return "Kestrix: " + std::to_string(n) + (n == 1 ? oneLine : manyLines) + "\n";
}

}  // namespace

LineWriter::LineWriter(int fd, Options options)
    : options_(options), fd_(fd), descriptor_(OutputDescriptor::open(fd, {options.ownDescription})) {
  // A reader that went away, or a file at its size limit, must show up as an error from write
  // (handled below), not as a signal that kills the process in the middle of a line.
  ignoreOutputSignals();
}

LineWriter::LineWriter(int fd, Mode mode, std::size_t diagnosticQueueBytes)
    : LineWriter(fd, Options{mode, diagnosticQueueBytes, true}) {}

LineWriter::~LineWriter() {
  std::thread writer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    writer = std::move(writerThread_);
  }
  wakeWriter();
  if (writer.joinable()) writer.join();
}

LineWriter::Outcome LineWriter::outcomeOf(Status status) {
  switch (status) {
    case Status::readerGone: return Outcome::readerGone;
    case Status::limitReached: return Outcome::limitReached;
    default: return Outcome::failed;
  }
}

void LineWriter::wakeWriter() const { wake_.raise(); }

int LineWriter::withoutWakeEvents(int timeoutMillis) const {
  // Without a wake descriptor (none could be made) the writer looks at its state regularly.
  if (wake_.valid()) return timeoutMillis;
  const int pause = static_cast<int>(kLastRecheck.count());
  return timeoutMillis < 0 ? pause : std::min(timeoutMillis, pause);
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

bool LineWriter::writeLineAtOnce(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  std::shared_ptr<OutputDescriptor> descriptor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    descriptor = descriptor_;
  }
  const OutputDescriptor::Now now = descriptor->writeNow(text);
  return now.status == Status::wrote && now.written == text.size();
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
  // The stream is unusable (or the process is ending): drop this and every later line.
  std::function<void()> handler;
  const bool outputTakesNoMore = outcome == Outcome::readerGone || outcome == Outcome::limitReached;
  if (state_ == State::open && outputTakesNoMore) handler = onClosed_;
  if (state_ == State::open) state_ = State::closed;
  if (outcome == Outcome::gaveUp) {
    gaveUp_ = true;
  } else if (!begunDirectly_.empty()) {
    // Nothing more can go out: a line begun on a caller's thread is not finished either, and
    // the other writer of the same output may go on.
    descriptor_->abandonBegunLine();
    begunDirectly_.clear();
  }
  queue_.clear();
  queuedBytes_ = 0;
  return handler;
}

void LineWriter::settleAndTell(std::unique_lock<std::mutex>& lock, Outcome outcome) {
  std::function<void()> handler = settle(outcome);
  lock.unlock();
  // The closed handler runs before those waiting for the writer are told.
  if (handler) handler();
  changed_.notify_all();
  lock.lock();
}

void LineWriter::noteDropLocked(Drop reason) {
  ++(reason == Drop::full ? droppedFull_ : droppedTooLong_);
  ++droppedInAll_;
}

void LineWriter::queueDropNotices() {
  std::string notices;
  if (droppedFull_ > 0) {
    notices += dropNotice(droppedFull_, " diagnostic line dropped while standard error was full.",
                          " diagnostic lines dropped while standard error was full.");
  }
  if (droppedTooLong_ > 0) {
    notices += dropNotice(droppedTooLong_,
                          " diagnostic line dropped because it was longer than standard error can take at once.",
                          " diagnostic lines dropped because each was longer than standard error can take at once.");
  }
  droppedFull_ = 0;
  droppedTooLong_ = 0;
  queuedBytes_ += notices.size();
  queue_.push_back(std::move(notices));
}

bool LineWriter::allWrittenLocked() const {
  return queue_.empty() && writingBytes_ == 0 && begunDirectly_.empty() && !dropsUntoldLocked();
}

void LineWriter::enqueue(std::string_view a, std::string_view b) {
  std::string line;
  line.reserve(a.size() + b.size());
  line.append(a).append(b);
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_ != State::open) return;
  if (options_.mode == Mode::diagnostic) {
    // Nothing waits ahead of this line: it is written at once if it can be.
    if (allWrittenLocked() && writeDirectly(lock, line)) return;
    if (queuedBytes_ + writingBytes_ + begunDirectly_.remaining() + line.size() > options_.diagnosticQueueBytes) {
      noteDropLocked(Drop::full);
      return;
    }
    if (dropsUntoldLocked()) queueDropNotices();
  }
  queuedBytes_ += line.size();
  queue_.push_back(std::move(line));
  handToWriterLocked(lock);
}

bool LineWriter::writeDirectly(std::unique_lock<std::mutex>& lock, std::string& line) {
  // Written only if the descriptor takes it without waiting (so that it is on the stream
  // before, say, an abort).
  std::shared_ptr<OutputDescriptor> descriptor = descriptor_;
  ++directWrites_;
  lock.unlock();
  const OutputDescriptor::Now now = descriptor->writeNow(line);
  lock.lock();
  --directWrites_;
  changed_.notify_all();  // a writer thread waiting for this write may go on
  switch (now.status) {
    case Status::wrote:
      if (now.written < line.size()) {
        // The output took part of the line: the writer thread finishes it before anything else.
        begunDirectly_.append(line);
        begunDirectly_.advance(now.written);
        handToWriterLocked(lock);
      }
      return true;
    case Status::mustWait: return state_ != State::open;  // otherwise it waits in the queue
    case Status::tooLong:
      // Never goes out whole: dropped, and the writer thread says so once it has drained.
      if (state_ == State::open) {
        noteDropLocked(Drop::tooLong);
        handToWriterLocked(lock);
      }
      return true;
    case Status::readerGone:
    case Status::limitReached:
    case Status::failed: break;
  }
  settleAndTell(lock, outcomeOf(now.status));
  return true;
}

void LineWriter::handToWriterLocked(std::unique_lock<std::mutex>& lock) {
  startWriterLocked();
  const bool wake = std::exchange(idle_, false);
  lock.unlock();
  if (wake) wakeWriter();
}

void LineWriter::startWriterLocked() {
  if (writerThread_.joinable() || stopping_) return;
  writerThread_ = startNamedThread(options_.mode == Mode::queued ? "Kestrix.OutputWriter" : "Kestrix.ErrorWriter",
                                   [this, descriptor = descriptor_] { writerLoop(descriptor); });
}

void LineWriter::takeQueuedLines(PendingLines& lines, std::size_t limit) {
  while (!queue_.empty() && (lines.empty() || lines.remaining() + queue_.front().size() <= limit)) {
    lines.append(queue_.front());
    queuedBytes_ -= queue_.front().size();
    queue_.pop_front();
  }
}

void LineWriter::waitIdle(std::unique_lock<std::mutex>& lock, OutputDescriptor& descriptor) {
  idle_ = true;
  const bool watchReader = onClosed_ && state_ == State::open;
  lock.unlock();
  // A reader that goes away is an event, and also seen at the next look.
  const OutputDescriptor::Woken woken =
      descriptor.waitIdle(wake_.fd(), watchReader, withoutWakeEvents(static_cast<int>(kLongestIdleWait.count())));
  wake_.clear();
  lock.lock();
  idle_ = false;
  // Nobody reads any more, although nothing was written.
  if (woken == OutputDescriptor::Woken::readerGone && state_ == State::open) settleAndTell(lock, Outcome::readerGone);
}

void LineWriter::waitForOutput(std::unique_lock<std::mutex>& lock, OutputDescriptor& descriptor, PendingLines& lines,
                               OutputDescriptor::Wait what, std::chrono::milliseconds& pause) {
  if (state_ == State::open && pastDeadline()) {
    // A line that would have to wait past the deadline never starts.
    settle(Outcome::gaveUp);
    lines.keepOnlyBegun();
    writingBytes_ = lines.remaining();
    changed_.notify_all();
    if (lines.empty()) return;
  }
  // The event only shortens the wait: the output is looked at again after the pause anyway.
  const int bound = static_cast<int>(pause.count());
  const int toDeadline = state_ == State::open ? millisToDeadline() : -1;
  const int timeout = toDeadline < 0 ? bound : std::min(toDeadline, bound);
  pause = std::min(pause * 2, kLastRecheck);
  lock.unlock();
  const OutputDescriptor::Woken woken = descriptor.wait(what, wake_.fd(), withoutWakeEvents(timeout));
  wake_.clear();
  if (woken == OutputDescriptor::Woken::readerGone) descriptor.abandonBegunLine();
  lock.lock();
  if (woken == OutputDescriptor::Woken::readerGone) {
    lines.clear();
    writingBytes_ = 0;
    settleAndTell(lock, Outcome::readerGone);
  }
}

void LineWriter::writerLoop(const std::shared_ptr<OutputDescriptor>& descriptor) {
  PendingLines lines;
  std::chrono::milliseconds pause = kFirstRecheck;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A writer going away finishes what it holds only while its stream is open.
    if (stopping_ && state_ != State::open) return;
    if (lines.empty()) {
      // A line being written at once on a caller's thread goes before what the writer takes
      // next, and the rest of one it began is written first.
      if (directWrites_ > 0) {
        changed_.wait(lock, [&] { return directWrites_ == 0; });
        continue;
      }
      if (!begunDirectly_.empty()) {
        lines.clear();
        std::swap(lines, begunDirectly_);
      }
    }
    // Closed or held: nothing more starts; only a begun line is finished.
    if (state_ != State::open) lines.keepOnlyBegun();
    if (!lines.begun() && state_ == State::open) {
      lines.compact();
      takeQueuedLines(lines, descriptor->batchBytes());
    }
    writingBytes_ = lines.remaining();
    if (lines.empty()) {
      if (options_.mode == Mode::diagnostic && state_ == State::open && dropsUntoldLocked()) {
        queueDropNotices();  // the queue has drained: say what was lost
        continue;
      }
      changed_.notify_all();
      if (stopping_) return;
      waitIdle(lock, *descriptor);
      continue;
    }

    lock.unlock();
    const OutputDescriptor::Attempt attempt = descriptor->write(lines, options_.mode == Mode::queued);
    lock.lock();
    writingBytes_ = lines.remaining();
    switch (attempt.status) {
      case Status::wrote:
        pause = kFirstRecheck;
        changed_.notify_all();
        break;
      case Status::tooLong:
        lines.skipFirst();
        noteDropLocked(Drop::tooLong);
        break;
      case Status::mustWait: waitForOutput(lock, *descriptor, lines, attempt.wait, pause); break;
      case Status::readerGone:
      case Status::limitReached:
      case Status::failed:
        lines.clear();
        writingBytes_ = 0;
        settleAndTell(lock, outcomeOf(attempt.status));
        break;
    }
  }
}

void LineWriter::waitForRoom(std::size_t limit) {
  if (options_.mode == Mode::diagnostic) return;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return queuedBytes_ + writingBytes_ <= limit || state_ != State::open; });
}

bool LineWriter::waitUntilWritten(std::optional<Clock::time_point> until) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto done = [&] { return allWrittenLocked() || state_ != State::open; };
  if (until) {
    changed_.wait_until(lock, *until, done);
  } else {
    changed_.wait(lock, done);
  }
  return allWrittenLocked() && state_ != State::closed;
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
  std::thread writer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;  // and no new writer thread starts until the new descriptor is in place
    writer = std::move(writerThread_);
  }
  wakeWriter();
  if (writer.joinable()) writer.join();
  std::unique_lock<std::mutex> lock(mutex_);
  const int previous = std::exchange(fd_, fd);
  descriptor_ = OutputDescriptor::open(fd, {options_.ownDescription});
  state_ = State::open;
  gaveUp_ = false;
  deadlineNanos_.store(0);
  stopping_ = false;
  writingBytes_ = 0;
  begunDirectly_.clear();
  if (!queue_.empty() || dropsUntoldLocked()) handToWriterLocked(lock);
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
