/*
 * Watches a pipe through a non-blocking inotify descriptor; any setup failure leaves fd -1.
 */
#include "runtime/PipeReadWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

namespace kestrix {

PipeReadWatch::PipeReadWatch(const char* path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ >= 0 && ::inotify_add_watch(fd_, path, IN_ACCESS) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

PipeReadWatch::~PipeReadWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void PipeReadWatch::clear() const {
  if (fd_ < 0) return;
  alignas(inotify_event) char buffer[4096];
  // Non-blocking, so an emptied queue ends the loop.
  while (::read(fd_, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace kestrix
