#include "runtime/PipeOutput.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace kestrix {

PipeOutput::Opened PipeOutput::openPipe(int fd, const struct stat& info, Options options) {
  const int flags = ::fcntl(fd, F_GETFL);
  // A read end given as an output stays as it is: writing it fails as it always did.
  const bool writable = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
  if (writable && options.ownDescription) {
    const int own = openOwnDescription(fd, O_WRONLY | O_NONBLOCK, info);
    if (own >= 0) return {own, true, true, false};
    if (errno == ENXIO) return {fd, false, true, true};
  }
  const int copy = duplicate(fd);
  const bool nonBlocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
  return copy >= 0 ? Opened{copy, true, nonBlocking, false} : Opened{fd, false, nonBlocking, false};
}

PipeOutput::PipeOutput(int fd, const struct stat& info, Options options)
    : PipeOutput(fd, info, options, openPipe(fd, info, options)) {}

PipeOutput::PipeOutput(int fd, const struct stat& info, Options options, Opened opened)
    : OutputDescriptor(opened.fd, opened.owned, OutputTurn::of(info)),
      nonBlocking_(opened.nonBlocking),
      goneAtStart_(opened.readerGone) {
  if (options.ownDescription && !opened.readerGone) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    watch_ = std::make_unique<PipeReadWatch>(path);
  }
}

std::size_t PipeOutput::pipeSize() const {
  const int size = ::fcntl(fd(), F_GETPIPE_SZ);
  return size > 0 ? static_cast<std::size_t>(size) : PIPE_BUF;
}

long PipeOutput::pipeHolds() const {
  int held = 0;
  return ::ioctl(fd(), FIONREAD, &held) == 0 ? held : -1;
}

OutputDescriptor::Attempt PipeOutput::write(PendingLines& lines, bool mayBegin) {
  if (watch_) watch_->clear();  // before looking at the pipe: a read after this look shows in the watch
  std::lock_guard<std::mutex> lock(turn().mutex());
  if (goneAtStart_) return {Status::readerGone};
  if (turn().heldByOther(this)) return {Status::mustWait, Wait::turn};
  const std::size_t capacity = pipeSize();
  if (lines.begun()) {
    if (nonBlocking_) return put(lines, lines.firstRemaining(), Wait::writable);
    // A blocking description: a piece the empty pipe takes whole.
    if (pipeHolds() != 0) return {Status::mustWait, Wait::read};
    return put(lines, std::min(lines.firstRemaining(), capacity), Wait::read);
  }
  if (lines.firstLength() > capacity && !mayBegin) return {Status::tooLong};
  if (pipeHolds() == 0) {
    // An empty pipe takes up to its size in one write.
    std::size_t length = lines.wholeLinesWithin(capacity);
    if (length == 0) length = nonBlocking_ ? lines.firstLength() : capacity;  // begins a line longer than the pipe
    return put(lines, length, Wait::read);
  }
  // A write of up to PIPE_BUF bytes goes whole or not at all.
  if (nonBlocking_ && lines.firstLength() <= PIPE_BUF) return put(lines, lines.wholeLinesWithin(PIPE_BUF), Wait::read);
  return {Status::mustWait, Wait::read};
}

OutputDescriptor::Now PipeOutput::writeNow(std::string_view line) {
  if (line.empty()) return {Status::wrote};
  if (line.size() > PIPE_BUF) return {line.size() > pipeSize() ? Status::tooLong : Status::mustWait};
  std::unique_lock<std::mutex> lock(turn().mutex(), std::try_to_lock);
  if (!lock.owns_lock() || !turn().free()) return {Status::mustWait};
  if (goneAtStart_) return {Status::readerGone};
  if (!nonBlocking_ && pipeHolds() != 0) return {Status::mustWait};
  return putNow(line);  // whole or not at all
}

}  // namespace kestrix
