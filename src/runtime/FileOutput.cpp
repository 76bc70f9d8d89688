#include "runtime/FileOutput.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace kestrix {

FileOutput::FileOutput(int fd, const struct stat& info) : FileOutput(duplicate(fd), fd, info) {}

FileOutput::FileOutput(int copy, int fd, const struct stat& info)
    : OutputDescriptor(copy >= 0 ? copy : fd, copy >= 0, OutputTurn::of(info)), regular_(S_ISREG(info.st_mode)) {
  const int flags = ::fcntl(fd, F_GETFL);
  appends_ = flags >= 0 && (flags & O_APPEND) != 0;
}

std::size_t FileOutput::roomBelowLimit() const {
  rlimit limit{};
  if (!regular_ || ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  off_t at = -1;
  if (appends_) {
    struct stat info {};
    if (::fstat(fd(), &info) == 0) at = info.st_size;
  } else {
    at = ::lseek(fd(), 0, SEEK_CUR);
  }
  if (at < 0) return SIZE_MAX;
  const auto position = static_cast<rlim_t>(at);
  return limit.rlim_cur > position ? static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur - position, SIZE_MAX)) : 0;
}

OutputDescriptor::Attempt FileOutput::write(PendingLines& lines, bool /*mayBegin*/) {
  // Held across the look at the limit and the write, so that the other writer of the same
  // file does not move its end in between.
  std::lock_guard<std::mutex> lock(turn().mutex());
  if (turn().heldByOther(this)) return {Status::mustWait, Wait::turn};
  const std::size_t room = roomBelowLimit();
  if (lines.begun()) {
    // Begun only where the disk filled in the middle of a line: its rest, as far as it fits.
    const std::size_t length = std::min(lines.firstRemaining(), room);
    return length == 0 ? Attempt{Status::limitReached} : put(lines, length, Wait::writable);
  }
  const std::size_t length = lines.wholeLinesWithin(std::min(batchBytes(), room));
  if (length > 0) return put(lines, length, Wait::writable);
  if (lines.firstLength() > room) return {Status::limitReached};
  return put(lines, lines.firstLength(), Wait::writable);  // one line longer than a batch
}

OutputDescriptor::Now FileOutput::writeNow(std::string_view line) {
  if (line.empty()) return {Status::wrote};
  std::unique_lock<std::mutex> lock(turn().mutex(), std::try_to_lock);
  if (!lock.owns_lock() || !turn().free()) return {Status::mustWait};
  if (line.size() > roomBelowLimit()) return {Status::limitReached};
  return putNow(line);
}

}  // namespace kestrix
