#include "runtime/OutputDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <limits.h>
#include <linux/sockios.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "runtime/HangUp.h"
#include "runtime/WakeEvent.h"

namespace kestrix {

namespace {

// What the kernel adds to each queued socket buffer, generously.
constexpr std::size_t kSocketMargin = 4096;
// Lines a writer takes at once for a descriptor that sets no size of its own.
constexpr std::size_t kDefaultBatchBytes = 64 * 1024;

std::atomic<bool> gInheritedPipesOnly{false};

int pollOnce(pollfd* fds, nfds_t count, int timeoutMillis) {
  const int ready = ::poll(fds, count, timeoutMillis);
  return ready < 0 && errno != EINTR ? -1 : std::max(ready, 0);
}

}  // namespace

// The writers of one pipe or socket: one write at a time, and the line one of them has begun
// is finished before another writes. `released` is signalled when a begun line ends.
struct OutputDescriptor::Turn {
  std::mutex mutex;
  const OutputDescriptor* begunBy = nullptr;  // guarded by mutex
  const WakeEvent released;
};

std::shared_ptr<OutputDescriptor::Turn> OutputDescriptor::turnFor(dev_t device, ino_t inode) {
  static std::mutex* mutex = new std::mutex;  // never destroyed: writers live until _exit
  static auto* turns = new std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Turn>>;
  std::lock_guard<std::mutex> lock(*mutex);
  std::erase_if(*turns, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<Turn>& slot = (*turns)[{device, inode}];
  std::shared_ptr<Turn> turn = slot.lock();
  if (!turn) {
    turn = std::make_shared<Turn>();
    slot = turn;
  }
  return turn;
}

OutputDescriptor::OutputDescriptor(int fd) : fd_(fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;  // written as it is; a failure shows in the write
  if (S_ISFIFO(info.st_mode)) {
    kind_ = Kind::pipe;
    openPipe(info.st_dev, info.st_ino);
  } else if (S_ISSOCK(info.st_mode)) {
    kind_ = Kind::socket;
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
                       ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &(length = sizeof type)) == 0;
    // A local stream socket puts a send of this size into one buffer, which it takes whole or
    // not at all.
    atomicSend_ = known && domain == AF_UNIX && type == SOCK_STREAM;
  } else {
    return;
  }
  turn_ = turnFor(info.st_dev, info.st_ino);
}

void OutputDescriptor::openPipe(dev_t device, ino_t inode) {
  const int flags = ::fcntl(fd_, F_GETFL);
  nonBlocking_ = flags >= 0 && (flags & O_NONBLOCK) != 0;
  // A read end given as an output stays as it is: writing it fails as it always did.
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || gInheritedPipesOnly.load()) return;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_);
  const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (own >= 0) {
    struct stat info {};
    if (::fstat(own, &info) == 0 && info.st_dev == device && info.st_ino == inode) {
      ownFd_ = own;
      fd_ = own;
      nonBlocking_ = true;
    } else {
      ::close(own);
    }
  } else if (errno == ENXIO) {
    goneAtStart_ = true;  // nobody has the pipe open for reading
  }
  events_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (events_ >= 0 && ::inotify_add_watch(events_, path, IN_ACCESS) < 0) {
    ::close(events_);
    events_ = -1;
  }
}

void OutputDescriptor::useInheritedPipesOnlyForTesting(bool inheritedOnly) { gInheritedPipesOnly.store(inheritedOnly); }

OutputDescriptor::~OutputDescriptor() {
  abandonBegunLine();
  if (events_ >= 0) ::close(events_);
  if (ownFd_ >= 0) ::close(ownFd_);
}

std::size_t OutputDescriptor::batchBytes() const {
  switch (kind_) {
    case Kind::pipe: return pipeSize();
    case Kind::socket: return std::max<std::size_t>(socketRoom().most, PIPE_BUF);
    case Kind::other: break;
  }
  return kDefaultBatchBytes;
}

long OutputDescriptor::writeSome(const char* data, std::size_t size) const {
  for (;;) {
    const ssize_t n = kind_ == Kind::socket ? ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                            : ::write(fd_, data, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -errno;
  }
}

std::size_t OutputDescriptor::pipeSize() const {
  const int size = ::fcntl(fd_, F_GETPIPE_SZ);
  return size > 0 ? static_cast<std::size_t>(size) : PIPE_BUF;
}

long OutputDescriptor::pipeHolds() const {
  int held = 0;
  return ::ioctl(fd_, FIONREAD, &held) == 0 ? held : -1;
}

OutputDescriptor::SocketRoom OutputDescriptor::socketRoom() const {
  int sendBuffer = 0;
  socklen_t length = sizeof sendBuffer;
  int queued = 0;
  if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length) != 0 || sendBuffer <= 0 ||
      ::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) {
    return SocketRoom{writableNow() ? std::size_t{PIPE_BUF} : 0, PIPE_BUF};
  }
  // One send of up to half the send buffer goes out as one piece, which the kernel takes
  // without waiting while what is queued stays below the buffer's size.
  const auto buffer = static_cast<std::size_t>(sendBuffer);
  const std::size_t half = buffer / 2;
  const std::size_t usable = half > kSocketMargin ? half - kSocketMargin : 0;
  SocketRoom room;
  room.most = usable;
  room.now = static_cast<std::size_t>(queued) + usable + kSocketMargin <= buffer ? usable : 0;
  return room;
}

bool OutputDescriptor::writableNow() const {
  pollfd entry{fd_, POLLOUT, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLOUT) != 0;
}

void OutputDescriptor::drainEvents() const {
  if (events_ < 0) return;
  alignas(inotify_event) char buffer[4096];
  while (::read(events_, buffer, sizeof buffer) > 0) {
  }
}

OutputDescriptor::Attempt OutputDescriptor::write(PendingLines& lines, bool mayBegin) {
  switch (kind_) {
    case Kind::pipe: return writePipe(lines, mayBegin);
    case Kind::socket: return writeSocket(lines, mayBegin);
    case Kind::other: break;
  }
  return writeOther(lines);
}

OutputDescriptor::Attempt OutputDescriptor::put(PendingLines& lines, std::size_t length, Wait waitIfFull) {
  const long n = writeSome(lines.data(), length);
  if (n == -EAGAIN || n == -EWOULDBLOCK) return {Status::mustWait, waitIfFull};
  if (n <= 0) {
    // A write that took nothing of a non-empty buffer cannot go on either.
    if (turn_) releaseTurnLocked();
    return {n == -EPIPE || n == -ECONNRESET ? Status::readerGone : Status::failed};
  }
  lines.advance(static_cast<std::size_t>(n));
  if (turn_ && lines.begun()) {
    turn_->begunBy = this;
  } else if (turn_) {
    releaseTurnLocked();
  }
  return {Status::wrote};
}

OutputDescriptor::Attempt OutputDescriptor::writePipe(PendingLines& lines, bool mayBegin) {
  drainEvents();  // before looking at the pipe: a read after this look wakes the wait
  std::lock_guard<std::mutex> turn(turn_->mutex);
  if (goneAtStart_) return {Status::readerGone};
  if (turn_->begunBy != nullptr && turn_->begunBy != this) return {Status::mustWait, Wait::turn};
  const std::size_t capacity = pipeSize();
  if (lines.begun()) {
    if (nonBlocking_) return put(lines, lines.firstRemaining(), Wait::writable);
    // A blocking description: a piece the empty pipe takes whole.
    if (pipeHolds() != 0) return {Status::mustWait, Wait::emptied};
    return put(lines, std::min(lines.firstRemaining(), capacity), Wait::emptied);
  }
  if (lines.firstLength() > capacity && !mayBegin) return {Status::tooLong};
  if (pipeHolds() == 0) {
    // An empty pipe takes up to its size in one write.
    std::size_t length = lines.wholeLinesWithin(capacity);
    if (length == 0) length = nonBlocking_ ? lines.firstLength() : capacity;  // begins a line longer than the pipe
    return put(lines, length, Wait::emptied);
  }
  // A write of up to PIPE_BUF bytes goes whole or not at all.
  if (nonBlocking_ && lines.firstLength() <= PIPE_BUF) return put(lines, lines.wholeLinesWithin(PIPE_BUF), Wait::emptied);
  return {Status::mustWait, Wait::emptied};
}

OutputDescriptor::Attempt OutputDescriptor::writeSocket(PendingLines& lines, bool mayBegin) {
  std::lock_guard<std::mutex> turn(turn_->mutex);
  if (turn_->begunBy != nullptr && turn_->begunBy != this) return {Status::mustWait, Wait::turn};
  if (lines.begun()) return put(lines, lines.firstRemaining(), Wait::writable);
  const SocketRoom room = socketRoom();
  if (lines.firstLength() > room.most) {
    if (!mayBegin) return {Status::tooLong};
    if (!writableNow()) return {Status::mustWait, Wait::writable};
    return put(lines, lines.firstLength(), Wait::writable);
  }
  std::size_t length = lines.wholeLinesWithin(room.now);
  if (length == 0) {
    // No room by the count. A kind of socket that counts its buffer otherwise may still say
    // it is writable: then the first line goes, rather than a wait for an event that has
    // already happened.
    if (!writableNow()) return {Status::mustWait, Wait::writable};
    length = lines.firstLength();
  }
  return put(lines, length, Wait::writable);
}

OutputDescriptor::Attempt OutputDescriptor::writeOther(PendingLines& lines) {
  return put(lines, lines.remaining(), Wait::writable);
}

OutputDescriptor::Status OutputDescriptor::writeNow(std::string_view line) {
  if (line.empty()) return Status::wrote;
  if (kind_ == Kind::other) {
    // Files and devices are written as they always were; a device the host made non-blocking
    // is waited for.
    std::size_t done = 0;
    while (done < line.size()) {
      const long n = writeSome(line.data() + done, line.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n == -EAGAIN || n == -EWOULDBLOCK) {
        pollfd entry{fd_, POLLOUT, 0};
        if (pollOnce(&entry, 1, -1) < 0) return Status::failed;
      } else {
        return n == -EPIPE ? Status::readerGone : Status::failed;
      }
    }
    return Status::wrote;
  }
  const bool atomic = line.size() <= PIPE_BUF && (kind_ == Kind::pipe || atomicSend_);
  if (!atomic) {
    const std::size_t most = kind_ == Kind::pipe ? pipeSize() : socketRoom().most;
    return line.size() > most ? Status::tooLong : Status::mustWait;
  }
  std::unique_lock<std::mutex> turn(turn_->mutex, std::try_to_lock);
  if (!turn.owns_lock() || turn_->begunBy != nullptr) return Status::mustWait;
  if (goneAtStart_) return Status::readerGone;
  if (kind_ == Kind::pipe && !nonBlocking_ && pipeHolds() != 0) return Status::mustWait;
  if (kind_ == Kind::socket && socketRoom().now < line.size()) return Status::mustWait;
  const long n = writeSome(line.data(), line.size());
  if (n == -EAGAIN || n == -EWOULDBLOCK) return Status::mustWait;
  if (n == -EPIPE || n == -ECONNRESET) return Status::readerGone;
  return n == static_cast<long>(line.size()) ? Status::wrote : Status::failed;
}

OutputDescriptor::Woken OutputDescriptor::wait(Wait what, int wakeFd, int timeoutMillis) {
  pollfd fds[3] = {{wakeFd, POLLIN, 0}, {fd_, static_cast<short>(what == Wait::writable ? POLLOUT : 0), 0}, {-1, 0, 0}};
  nfds_t count = 2;
  if (what == Wait::emptied && events_ >= 0) fds[count++] = pollfd{events_, POLLIN, 0};
  if (what == Wait::turn && turn_) fds[count++] = pollfd{turn_->released.fd(), POLLIN, 0};
  if (pollOnce(fds, count, timeoutMillis) > 0) {
    if (reportsHangUp(fds[1].revents)) return Woken::readerGone;
    if (what == Wait::turn && turn_ && (fds[2].revents & POLLIN) != 0) turn_->released.clear();
  }
  return Woken::event;
}

OutputDescriptor::Woken OutputDescriptor::waitIdle(int wakeFd, bool watchReader, int timeoutMillis) {
  pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd_, 0, 0}};
  if (pollOnce(fds, watchReader ? 2 : 1, timeoutMillis) > 0 && watchReader && reportsHangUp(fds[1].revents)) {
    return Woken::readerGone;
  }
  return Woken::event;
}

void OutputDescriptor::abandonBegunLine() {
  if (!turn_) return;
  std::lock_guard<std::mutex> turn(turn_->mutex);
  releaseTurnLocked();
}

void OutputDescriptor::releaseTurnLocked() {
  if (turn_->begunBy != this) return;
  turn_->begunBy = nullptr;
  turn_->released.raise();
}

}  // namespace kestrix
