#include "runtime/LineWriter.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "runtime/MainExecutor.h"

namespace kestrix {

namespace {

// The host closing our standard output means nobody is listening any more: end the process
// quietly with status 0 rather than dying from SIGPIPE halfway through a line.
void endProcessBecauseHostIsGone() { exitProcess(0); }

// Waits until `fd` accepts more bytes (only needed when the descriptor is non-blocking).
void waitUntilWritable(int fd) {
  pollfd entry{};
  entry.fd = fd;
  entry.events = POLLOUT;
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

LineWriter::LineWriter(int fd) : fd_(fd) {
  // A reader that went away must show up as EPIPE from writev (handled below), not as a
  // signal that kills the process in the middle of a line.
  static const bool sigpipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipeIgnored;
}

void LineWriter::setOnClosed(std::function<void()> handler) {
  std::lock_guard<std::timed_mutex> lock(mutex_);
  onClosed_ = std::move(handler);
}

int LineWriter::redirectForTesting(int fd) {
  std::lock_guard<std::timed_mutex> lock(mutex_);
  const int previous = std::exchange(fd_, fd);
  closed_ = false;
  return previous;
}

bool LineWriter::holdForExit(std::chrono::milliseconds timeout) {
  return mutex_.try_lock_for(timeout);
}

void LineWriter::writeLine(std::string_view line) { writeAll(line, "\n"); }

void LineWriter::writeRaw(std::string_view bytes) { writeAll(bytes, {}); }

void LineWriter::writeAll(std::string_view a, std::string_view b) {
  std::function<void()> onClosed;
  {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    if (closed_) return;
    const int fd = fd_;
    iovec iov[2];
    iov[0] = {const_cast<char*>(a.data()), a.size()};
    iov[1] = {const_cast<char*>(b.data()), b.size()};
    int first = 0;
    const int count = b.empty() ? 1 : 2;
    // Skip empty pieces up front, so that a zero-byte result below always means progress
    // was impossible rather than "nothing left to write".
    while (first < count && iov[first].iov_len == 0) ++first;
    while (first < count) {
      const ssize_t n = ::writev(fd, iov + first, count - first);
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
          // A host may hand us a non-blocking descriptor: wait for room instead of spinning.
          waitUntilWritable(fd);
          continue;
        }
        // The stream is unusable: drop this and every later line rather than retrying.
        closed_ = true;
        if (error == EPIPE) onClosed = onClosed_;
        break;
      }
      if (n == 0) {
        // No progress on a non-empty write: give up instead of looping forever.
        closed_ = true;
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
    auto* w = new LineWriter(STDOUT_FILENO);
    w->setOnClosed(endProcessBecauseHostIsGone);
    return w;
  }();
  return *writer;
}

LineWriter& standardError() {
  static LineWriter* writer = new LineWriter(STDERR_FILENO);
  return *writer;
}

}  // namespace kestrix
