#include "runtime/StdinLineReader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace kestrix {

namespace {

constexpr size_t kReadSize = 64 * 1024;

std::string describeReadFailure(int fd, int error) {
  const std::string what =
      fd == STDIN_FILENO ? "standard input" : "input (descriptor " + std::to_string(fd) + ")";
  return "Failed to read " + what + ": " + std::system_category().message(error);
}

}  // namespace

LineReader::LineReader(int fd, const StopRequest* stop, LineLimit limit) : fd_(fd), stop_(stop), limit_(limit) {}

bool LineReader::waitForInput() {
  if (stop_ == nullptr) return true;  // the read itself waits
  pollfd entries[2] = {{fd_, POLLIN, 0}, {stop_->fd(), POLLIN, 0}};
  for (;;) {
    if (stop_->raised()) return false;
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0 && errno != EINTR) return true;  // let the read report what is wrong
    if (entries[1].revents != 0) return false;
    if (ready > 0) return true;
  }
}

InputLine LineReader::take(size_t end, size_t resume) {
  size_t length = end - start_;
  if (length > 0 && buffer_[start_ + length - 1] == '\r') --length;
  InputLine line;
  if (length > limit_.maxBytes) {
    line.text.assign(buffer_, start_, std::min(length, limit_.keptBytes));
    line.cutLength = length;
  } else {
    line.text.assign(buffer_, start_, length);
    line.validUtf8 = isValidUtf8(line.text);
  }
  start_ = resume;
  scanned_ = resume;
  return line;
}

void LineReader::beginCutLine() {
  // Called with the line at the start of the buffer and no newline in it.
  cutLine_.emplace();
  cutLine_->text.assign(buffer_, 0, std::min(buffer_.size(), limit_.keptBytes));
  cutLineBytes_ = 0;
  skipCutLineBytes(buffer_.size());
}

void LineReader::skipCutLineBytes(size_t count) {
  if (count > 0) {
    cutLineBytes_ += count;
    cutLineEndsInCr_ = buffer_[count - 1] == '\r';
  }
  buffer_.erase(0, count);
  start_ = 0;
  scanned_ = 0;
}

InputLine LineReader::finishCutLine() {
  InputLine line = std::move(*cutLine_);
  cutLine_.reset();
  line.cutLength = cutLineBytes_ - (cutLineEndsInCr_ ? 1 : 0);
  return line;
}

std::optional<InputLine> LineReader::next() {
  for (;;) {
    if (stop_ != nullptr && stop_->raised()) return std::nullopt;
    if (cutLine_) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        skipCutLineBytes(newline);
        buffer_.erase(0, 1);  // the newline
        return finishCutLine();
      }
      skipCutLineBytes(buffer_.size());
      if (eof_) return finishCutLine();
    } else {
      const size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) return take(newline, newline + 1);
      scanned_ = buffer_.size();

      if (eof_) {
        if (start_ < buffer_.size()) return take(buffer_.size(), buffer_.size());
        return std::nullopt;
      }

      // Every whole line in the buffer has been handed out: drop them before reading more, so
      // the buffer only ever holds the unfinished line plus one read.
      if (start_ > 0) {
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
      }
      // A line is cut once it is longer than the limit even without a "\r" before its newline.
      if (buffer_.size() > limit_.maxBytes && buffer_.size() - limit_.maxBytes > 1) beginCutLine();
    }
    if (!readMore()) return std::nullopt;
  }
}

bool LineReader::readMore() {
  if (!waitForInput()) return false;
  const size_t used = buffer_.size();
  buffer_.resize(used + kReadSize);
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data() + used, kReadSize);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int error = errno;
    buffer_.resize(used);
    throw ReadError(describeReadFailure(fd_, error));
  }
  buffer_.resize(used + static_cast<size_t>(n));
  if (n == 0) eof_ = true;
  return true;
}

}  // namespace kestrix
