/*
 * Runs a reading thread that takes lines from a LineReader and queues them under mutex_,
 * signalling changed_ for the consumer's next(). When the queue is full the reader polls three
 * descriptors: the input, for a writer that has gone; readerStop_, for stop(); and room_, which
 * next() raises after taking a line. The end of input or a ReadError is recorded once and then
 * reported through onEnd_ on the reading thread. stop() makes both sides return nothing from then
 * on.
 */
#include "runtime/InputReadAhead.h"

#include <poll.h>

#include <stdexcept>
#include <utility>

#include "runtime/NamedThread.h"

namespace kestrix {

InputReadAhead::InputReadAhead(int fd, std::function<void()> onEnd) : onEnd_(std::move(onEnd)) {
  // Checked before the thread starts, so a throw leaves no thread to join.
  if (!room_.valid()) throw std::runtime_error("eventfd failed");
  reader_ = startNamedThread("Kestrix.InputReader", [this, fd] { readLoop(fd); });
}

InputReadAhead::~InputReadAhead() {
  stop();
  if (reader_.joinable()) reader_.join();
}

void InputReadAhead::readLoop(int fd) {
  LineReader reader(fd, &readerStop_, LineLimit{kMaxLineBytes, kCutLineKeptBytes});
  std::exception_ptr error;
  for (;;) {
    std::optional<InputLine> line;
    try {
      // Blocks in the read; readerStop_ lets stop() interrupt it.
      line = reader.next();
    } catch (const ReadError&) {
      // The line stays empty, so a failed read is handled as the end, with the error kept for
      // next().
      error = std::current_exception();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // After stop() no line is queued and onEnd_ is not called.
    if (stopped_) return;
    if (!line) {
      ended_ = true;
      error_ = error;
      break;
    }
    bytes_ += line->text.size();
    lines_.push_back(std::move(*line));
    changed_.notify_all();
    // Limits are checked after the push, so the held bytes may pass kMaxBytes by up to one line.
    if (!waitForRoom(lock, fd)) return;
  }
  changed_.notify_all();
  // The lock belonged to the loop body and is already released, so onEnd_ runs without mutex_
  // held.
  endSeen();
}

bool InputReadAhead::waitForRoom(std::unique_lock<std::mutex>& lock, int fd) {
  while (!stopped_ && (lines_.size() >= kMaxLines || bytes_ >= kMaxBytes)) {
    waitingForRoom_ = true;
    lock.unlock();
    // A pipe whose writer has gone reports POLLHUP without being read (POLLERR or POLLNVAL
    // say as much of anything else); a socket whose peer has shut down its writing side only
    // POLLRDHUP, which is reported only when asked for. It is watched until that is seen once.
    pollfd entries[3] = {{endSeen_ ? -1 : fd, POLLRDHUP, 0}, {readerStop_.fd(), POLLIN, 0}, {room_.fd(), POLLIN, 0}};
    bool writerGone = false;
    if (::poll(entries, 3, -1) > 0) {
      // Any event on the input, such as POLLRDHUP, POLLHUP, POLLERR or POLLNVAL, counts as the
      // writer having gone.
      writerGone = entries[0].revents != 0;
      // Cleared so the next poll blocks again; the loop condition is rechecked anyway, so an early
      // raise does no harm.
      if (entries[2].revents != 0) room_.clear();
    }
    if (writerGone) endSeen();
    lock.lock();
    waitingForRoom_ = false;
  }
  return !stopped_;
}

void InputReadAhead::endSeen() {
  if (endSeen_) return;
  endSeen_ = true;
  if (onEnd_) onEnd_();
}

std::optional<InputLine> InputReadAhead::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return stopped_ || ended_ || !lines_.empty(); });
  if (stopped_) return std::nullopt;
  if (lines_.empty()) {
    // The error is rethrown only after every queued line has been handed out.
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
  }
  InputLine line = std::move(lines_.front());
  lines_.pop_front();
  bytes_ -= line.text.size();
  // The eventfd is written only while the reader is waiting for it.
  if (waitingForRoom_) room_.raise();
  return line;
}

void InputReadAhead::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call does nothing.
    if (stopped_) return;
    stopped_ = true;
  }
  // Raised after the mutex is released; it wakes the reader from its read or its poll.
  readerStop_.raise();
  changed_.notify_all();
}

bool InputReadAhead::failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_ != nullptr;
}

}  // namespace kestrix
