#include "runtime/DescriptorRoom.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrix {

namespace {

// What the kernel adds to each queued socket buffer, generously.
constexpr std::size_t kSocketMargin = 4096;

// Room when the kernel does not say how much: a writable pipe has at least one free page.
DescriptorRoom fallbackRoom(int fd) {
  DescriptorRoom room;
  pollfd entry{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  room.most = PIPE_BUF;
  room.readerGone = ready > 0 && (entry.revents & (POLLERR | POLLHUP)) != 0;
  room.now = ready > 0 && (entry.revents & POLLOUT) != 0 ? PIPE_BUF : 0;
  return room;
}

DescriptorRoom pipeRoom(int fd) {
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  int held = 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (capacity <= 0 || page <= 0 || ::ioctl(fd, FIONREAD, &held) != 0 || held < 0) return fallbackRoom(fd);
  const auto pageSize = static_cast<std::size_t>(page);
  const std::size_t pages = static_cast<std::size_t>(capacity) / pageSize;
  const std::size_t bytes = static_cast<std::size_t>(held);
  const std::size_t usedPages = bytes == 0 ? 0 : (bytes + pageSize - 1) / pageSize + 1;
  DescriptorRoom room;
  room.most = pages * pageSize;
  room.now = pages > usedPages ? (pages - usedPages) * pageSize : 0;
  pollfd entry{fd, 0, 0};
  room.readerGone = ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLERR | POLLHUP)) != 0;
  return room;
}

DescriptorRoom socketRoom(int fd) {
  int sendBuffer = 0;
  socklen_t length = sizeof sendBuffer;
  int queued = 0;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length) != 0 || sendBuffer <= 0 ||
      ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
    return fallbackRoom(fd);
  }
  // One write() of up to half the send buffer goes out as one piece, which the kernel takes
  // without waiting while what is queued stays below the buffer's size.
  const std::size_t half = static_cast<std::size_t>(sendBuffer) / 2;
  const std::size_t usable = half > kSocketMargin ? half - kSocketMargin : 0;
  const std::size_t held = static_cast<std::size_t>(queued);
  DescriptorRoom room;
  room.most = usable;
  room.now = held + usable + kSocketMargin <= static_cast<std::size_t>(sendBuffer) ? usable : 0;
  pollfd entry{fd, 0, 0};
  room.readerGone = ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLERR | POLLHUP)) != 0;
  return room;
}

}  // namespace

DescriptorRoom descriptorRoom(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fallbackRoom(fd);
  if (S_ISFIFO(info.st_mode)) return pipeRoom(fd);
  if (S_ISSOCK(info.st_mode)) return socketRoom(fd);
  return DescriptorRoom{};
}

}  // namespace kestrix
