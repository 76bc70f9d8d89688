#include "runtime/InputReadAhead.h"

#include <utility>

#include "runtime/NamedThread.h"

namespace kestrix {

InputReadAhead::InputReadAhead(int fd, std::function<void()> onEnd) : onEnd_(std::move(onEnd)) {
  reader_ = startNamedThread("Kestrix.InputReader", [this, fd] { readLoop(fd); });
}

InputReadAhead::~InputReadAhead() {
  stop();
  if (reader_.joinable()) reader_.join();
}

void InputReadAhead::readLoop(int fd) {
  LineReader reader(fd, &readerStop_);
  std::exception_ptr error;
  for (;;) {
    std::optional<InputLine> line;
    try {
      line = reader.next();
    } catch (const ReadError&) {
      error = std::current_exception();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) return;
    if (!line) {
      ended_ = true;
      error_ = error;
      break;
    }
    bytes_ += line->text.size();
    lines_.push_back(std::move(*line));
    changed_.notify_all();
    changed_.wait(lock, [&] { return stopped_ || (lines_.size() < kMaxLines && bytes_ < kMaxBytes); });
    if (stopped_) return;
  }
  changed_.notify_all();
  if (onEnd_) onEnd_();
}

std::optional<InputLine> InputReadAhead::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return stopped_ || ended_ || !lines_.empty(); });
  if (stopped_) return std::nullopt;
  if (lines_.empty()) {
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
  }
  InputLine line = std::move(lines_.front());
  lines_.pop_front();
  bytes_ -= line.text.size();
  changed_.notify_all();
  return line;
}

void InputReadAhead::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  readerStop_.raise();
  changed_.notify_all();
}

bool InputReadAhead::ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

bool InputReadAhead::failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_ != nullptr;
}

}  // namespace kestrix
