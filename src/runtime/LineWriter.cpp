#include "runtime/LineWriter.h"

#include <cerrno>
#include <csignal>
#include <sys/uio.h>
#include <unistd.h>

namespace kestrix {

namespace {

// The host closing our standard output means nobody is listening any more: end the process
// quietly with status 0 rather than dying from SIGPIPE halfway through a line.
void endProcessBecauseHostIsGone() { ::_exit(0); }

}  // namespace

LineWriter::LineWriter(int fd) : fd_(fd) {}

void LineWriter::setOnClosed(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  onClosed_ = std::move(handler);
}

int LineWriter::redirectForTesting(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  int previous = fd_;
  fd_ = fd;
  closed_ = false;
  return previous;
}

void LineWriter::writeLine(std::string_view line) { writeAll(line, "\n"); }

void LineWriter::writeRaw(std::string_view bytes) { writeAll(bytes, {}); }

void LineWriter::writeAll(std::string_view a, std::string_view b) {
  std::function<void()> onClosed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    iovec iov[2];
    iov[0] = {const_cast<char*>(a.data()), a.size()};
    iov[1] = {const_cast<char*>(b.data()), b.size()};
    int first = 0;
    const int count = b.empty() ? 1 : 2;
    while (first < count) {
      ssize_t n = ::writev(fd_, iov + first, count - first);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        closed_ = true;
        if (errno == EPIPE) onClosed = onClosed_;
        break;
      }
      auto done = static_cast<size_t>(n);
      while (first < count && done >= iov[first].iov_len) {
        done -= iov[first].iov_len;
        ++first;
      }
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
      }
    }
  }
  if (onClosed) onClosed();
}

LineWriter& standardOutput() {
  static LineWriter* writer = [] {
    ::signal(SIGPIPE, SIG_IGN);
    auto* w = new LineWriter(STDOUT_FILENO);
    w->setOnClosed(endProcessBecauseHostIsGone);
    return w;
  }();
  return *writer;
}

LineWriter& standardError() {
  static LineWriter* writer = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return new LineWriter(STDERR_FILENO);
  }();
  return *writer;
}

}  // namespace kestrix
