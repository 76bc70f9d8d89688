/*
 * Chooses a descriptor class by what fstat reports for the output, and gives every kind the shared
 * steps: one retried write, the meaning of a failed one, the polls a writer thread waits in, and
 * recording in the shared OutputTurn whether this writer has left a line begun. Subclasses call
 * put() or putNow() with the turn's mutex held. A partial write marks the turn as held by this
 * writer, and a finished or failed one releases it, so the other writer of the same output waiting
 * on releasedFd() wakes.
 */
#include "runtime/OutputDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "runtime/FileOutput.h"
#include "runtime/HangUp.h"
#include "runtime/PipeOutput.h"
#include "runtime/SocketOutput.h"
#include "runtime/TerminalOutput.h"

namespace kestrix {

namespace {

// Lines a writer takes at once for an output that sets no size of its own.
constexpr std::size_t kDefaultBatchBytes = 64 * 1024;

// An interrupted poll counts as nothing ready, like a timeout; only other errors give -1.
int pollOnce(pollfd* fds, nfds_t count, int timeoutMillis) {
  const int ready = ::poll(fds, count, timeoutMillis);
  return ready < 0 && errno != EINTR ? -1 : std::max(ready, 0);
}

// Character devices are matched by device number, as OutputTurn names them, and everything else by
// device and inode; differing file types never match.
bool sameObject(const struct stat& a, const struct stat& b) {
  if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT)) return false;
  if (S_ISCHR(a.st_mode)) return a.st_rdev == b.st_rdev;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::unique_ptr<OutputDescriptor> OutputDescriptor::open(int fd, Options options) {
  struct stat info {};
  // The zeroed `info` then holds no file type.
  if (::fstat(fd, &info) != 0) return std::make_unique<FileOutput>(fd, info);  // a failure shows in the write
  if (S_ISFIFO(info.st_mode)) return std::make_unique<PipeOutput>(fd, info, options);
  if (S_ISSOCK(info.st_mode)) return std::make_unique<SocketOutput>(fd, info);
  if (S_ISCHR(info.st_mode)) return std::make_unique<TerminalOutput>(fd, info, options);
  return std::make_unique<FileOutput>(fd, info);
}

OutputDescriptor::OutputDescriptor(int fd, bool owned, std::shared_ptr<OutputTurn> turn)
    : fd_(fd), owned_(owned), turn_(std::move(turn)) {}

OutputDescriptor::~OutputDescriptor() {
  abandonBegunLine();
  if (owned_) ::close(fd_);
}

int OutputDescriptor::openOwnDescription(int fd, int flags, const struct stat& info) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // The reopened path may now name another object, so the fstat check below guards it.
  const int own = ::open(path, flags | O_CLOEXEC);
  if (own < 0) return -1;
  struct stat ownInfo {};
  if (::fstat(own, &ownInfo) == 0 && sameObject(info, ownInfo)) return own;
  ::close(own);
  errno = ESTALE;
  return -1;
}

// Asks for the lowest free number from 3 up, so the copy never takes 0, 1 or 2.
int OutputDescriptor::duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

std::size_t OutputDescriptor::batchBytes() const { return kDefaultBatchBytes; }

bool OutputDescriptor::writableNow() const {
  pollfd entry{fd_, POLLOUT, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLOUT) != 0;
}

// Returns a negative errno, so that callers can compare it directly with -EAGAIN.
long OutputDescriptor::writeSome(const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd_, data, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -errno;
  }
}

// A write that returned 0 arrives here as 0, which falls to the default.
OutputDescriptor::Status OutputDescriptor::statusOfError(long error) const {
  switch (-error) {
    case EPIPE:
    case ECONNRESET: return Status::readerGone;
    case EFBIG: return Status::limitReached;
    default: return Status::failed;  // a write that took nothing of a non-empty buffer cannot go on either
  }
}

// With lines of 3 and 5 bytes and `length` 8, a write of 5 leaves done at 5, past the first line's
// end of 3 and short of 8, so the second line is begun and this writer holds the turn.
OutputDescriptor::Attempt OutputDescriptor::put(PendingLines& lines, std::size_t length, Wait waitIfFull) {
  const long n = writeSome(lines.data(), length);
  if (n == -EAGAIN || n == -EWOULDBLOCK) return {Status::mustWait, waitIfFull};
  if (n <= 0) {
    // Releases a begun line so the other writer is not left waiting for it.
    turn_->end(this);
    return {statusOfError(n)};
  }
  lines.advance(static_cast<std::size_t>(n));
  if (lines.begun()) {
    turn_->begin(this);
  } else {
    turn_->end(this);
  }
  return {Status::wrote};
}

OutputDescriptor::Now OutputDescriptor::putNow(std::string_view line) {
  const long n = writeSome(line.data(), line.size());
  if (n == -EAGAIN || n == -EWOULDBLOCK) return {Status::mustWait};
  if (n <= 0) return {statusOfError(n)};
  // Only a partial write claims the turn; the rest must reach the writer thread.
  if (static_cast<std::size_t>(n) < line.size()) turn_->begin(this);
  return {Status::wrote, static_cast<std::size_t>(n)};
}

OutputDescriptor::Woken OutputDescriptor::wait(Wait what, int wakeFd, int timeoutMillis) {
  const short events = what == Wait::writable ? POLLOUT : 0;
  // For read and turn waits fd_ is polled with no events, so only hang-up or error show on it;
  // poll skips the -1 entry.
  const int eventFd = what == Wait::read ? readEventFd() : what == Wait::turn ? turn_->releasedFd() : -1;
  pollfd fds[3] = {{wakeFd, POLLIN, 0}, {fd_, events, 0}, {eventFd, POLLIN, 0}};
  if (pollOnce(fds, 3, timeoutMillis) > 0) {
    if (reportsHangUp(fds[1].revents)) return Woken::readerGone;
    // Otherwise the still-raised event would end every later turn wait at once.
    if (what == Wait::turn && (fds[2].revents & POLLIN) != 0) turn_->clearReleased();
  }
  return Woken::event;
}

OutputDescriptor::Woken OutputDescriptor::waitIdle(int wakeFd, bool watchReader, int timeoutMillis) {
  pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd_, 0, 0}};
  // Without `watchReader` only wakeFd is polled.
  if (pollOnce(fds, watchReader ? 2 : 1, timeoutMillis) > 0 && watchReader && reportsHangUp(fds[1].revents)) {
    return Woken::readerGone;
  }
  return Woken::event;
}

void OutputDescriptor::abandonBegunLine() {
  std::lock_guard<std::mutex> lock(turn_->mutex());
  turn_->end(this);
}

}  // namespace kestrix
