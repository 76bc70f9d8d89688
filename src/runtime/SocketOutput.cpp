#include "runtime/SocketOutput.h"

#include <limits.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace kestrix {

namespace {

// What the kernel adds to each queued socket buffer, generously.
constexpr std::size_t kSocketMargin = 4096;

}  // namespace

SocketOutput::SocketOutput(int fd, const struct stat& info) : SocketOutput(duplicate(fd), fd, info) {}

SocketOutput::SocketOutput(int copy, int fd, const struct stat& info)
    : OutputDescriptor(copy >= 0 ? copy : fd, copy >= 0, OutputTurn::of(info)) {
  int domain = 0;
  int type = 0;
  socklen_t length = sizeof domain;
  const bool known = ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
                     ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &(length = sizeof type)) == 0;
  // A local stream socket puts a send of this size into one buffer, which it takes whole or
  // not at all.
  atomicSend_ = known && domain == AF_UNIX && type == SOCK_STREAM;
}

long SocketOutput::writeSome(const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -errno;
  }
}

std::size_t SocketOutput::batchBytes() const { return std::max<std::size_t>(room().most, PIPE_BUF); }

SocketOutput::Room SocketOutput::room() const {
  int sendBuffer = 0;
  socklen_t length = sizeof sendBuffer;
  int queued = 0;
  if (::getsockopt(fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length) != 0 || sendBuffer <= 0 ||
      ::ioctl(fd(), SIOCOUTQ, &queued) != 0 || queued < 0) {
    return Room{writableNow() ? std::size_t{PIPE_BUF} : 0, PIPE_BUF};
  }
  // One send of up to half the send buffer goes out as one piece, which the kernel takes
  // without waiting while what is queued stays below the buffer's size.
  const auto buffer = static_cast<std::size_t>(sendBuffer);
  const std::size_t half = buffer / 2;
  const std::size_t usable = half > kSocketMargin ? half - kSocketMargin : 0;
  Room room;
  room.most = usable;
  room.now = static_cast<std::size_t>(queued) + usable + kSocketMargin <= buffer ? usable : 0;
  return room;
}

OutputDescriptor::Attempt SocketOutput::write(PendingLines& lines, bool mayBegin) {
  std::lock_guard<std::mutex> lock(turn().mutex());
  if (turn().heldByOther(this)) return {Status::mustWait, Wait::turn};
  if (lines.begun()) return put(lines, lines.firstRemaining(), Wait::writable);
  const Room now = room();
  if (lines.firstLength() > now.most) {
    if (!mayBegin) return {Status::tooLong};
    if (!writableNow()) return {Status::mustWait, Wait::writable};
    return put(lines, lines.firstLength(), Wait::writable);
  }
  std::size_t length = lines.wholeLinesWithin(now.now);
  if (length == 0) {
    // No room by the count. A kind of socket that counts its buffer otherwise may still say
    // it is writable: then the first line goes, rather than a wait for an event that has
    // already happened.
    if (!writableNow()) return {Status::mustWait, Wait::writable};
    length = lines.firstLength();
  }
  return put(lines, length, Wait::writable);
}

OutputDescriptor::Now SocketOutput::writeNow(std::string_view line) {
  if (line.empty()) return {Status::wrote};
  if (line.size() > PIPE_BUF || !atomicSend_) return {line.size() > room().most ? Status::tooLong : Status::mustWait};
  std::unique_lock<std::mutex> lock(turn().mutex(), std::try_to_lock);
  if (!lock.owns_lock() || !turn().free()) return {Status::mustWait};
  if (room().now < line.size()) return {Status::mustWait};
  return putNow(line);  // whole or not at all
}

}  // namespace kestrix
