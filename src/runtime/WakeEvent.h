#pragma once
// A descriptor that wakes a thread waiting in poll(): raise() makes it readable until clear().
// raise() is one write(), so a signal handler may call it.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kestrix {

class WakeEvent {
 public:
  WakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~WakeEvent() {
    if (fd_ >= 0) ::close(fd_);
  }
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // False when no descriptor could be made: nothing then wakes a waiter (fd() is -1, which
  // poll() passes over).
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void raise() const noexcept {
    const std::uint64_t one = 1;
    // The counter cannot overflow from our raises; a failed write leaves it readable anyway.
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }
  void clear() const noexcept {
    std::uint64_t count = 0;
    if (fd_ >= 0) (void)!::read(fd_, &count, sizeof count);
  }

 private:
  const int fd_;
};

}  // namespace kestrix
