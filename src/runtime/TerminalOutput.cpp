#include "runtime/TerminalOutput.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

namespace kestrix {

namespace {

constexpr int kOwnFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY;

// Through a blocking description, at most this much goes in one write: a terminal reports room
// only while less than this waits to go out.
constexpr std::size_t kBlockingPiece = 256;

// The pseudo-terminal multiplexer: opening it again makes a new terminal, not this one.
bool isTerminalMaster(const struct stat& info) { return major(info.st_rdev) == 5 && minor(info.st_rdev) == 2; }

// The terminal's own device node, opened anew (where /proc/self/fd is missing).
int openByName(int fd, const struct stat& info) {
  char name[PATH_MAX];
  if (::ttyname_r(fd, name, sizeof name) != 0) return -1;
  const int own = ::open(name, kOwnFlags | O_CLOEXEC);
  if (own < 0) return -1;
  struct stat ownInfo {};
  if (::fstat(own, &ownInfo) == 0 && S_ISCHR(ownInfo.st_mode) && ownInfo.st_rdev == info.st_rdev) return own;
  ::close(own);
  return -1;
}

}  // namespace

TerminalOutput::Opened TerminalOutput::openDevice(int fd, const struct stat& info, Options options) {
  if (options.ownDescription && !isTerminalMaster(info)) {
    int own = openOwnDescription(fd, kOwnFlags, info);
    if (own < 0) own = openByName(fd, info);
    if (own >= 0) return {own, true, true};
  }
  const int flags = ::fcntl(fd, F_GETFL);
  const bool nonBlocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
  const int copy = duplicate(fd);
  return copy >= 0 ? Opened{copy, true, nonBlocking} : Opened{fd, false, nonBlocking};
}

TerminalOutput::TerminalOutput(int fd, const struct stat& info, Options options)
    : TerminalOutput(info, openDevice(fd, info, options)) {}

TerminalOutput::TerminalOutput(const struct stat& info, Opened opened)
    : OutputDescriptor(opened.fd, opened.owned, OutputTurn::of(info)), nonBlocking_(opened.nonBlocking) {}

long TerminalOutput::writeSome(const char* data, std::size_t size) {
  if (!nonBlocking_) {
    if (!writableNow()) return -EAGAIN;
    size = std::min(size, kBlockingPiece);
  }
  return OutputDescriptor::writeSome(data, size);
}

OutputDescriptor::Status TerminalOutput::statusOfError(long error) const {
  // A terminal that hung up answers every write with EIO: nobody will read it any more.
  return error == -EIO ? Status::readerGone : OutputDescriptor::statusOfError(error);
}

OutputDescriptor::Attempt TerminalOutput::write(PendingLines& lines, bool /*mayBegin*/) {
  // A terminal takes a line of any length little by little: none is too long for it.
  std::lock_guard<std::mutex> lock(turn().mutex());
  if (turn().heldByOther(this)) return {Status::mustWait, Wait::turn};
  if (lines.begun()) return put(lines, lines.firstRemaining(), Wait::writable);
  const std::size_t length = std::max(lines.wholeLinesWithin(batchBytes()), lines.firstLength());
  return put(lines, length, Wait::writable);
}

OutputDescriptor::Now TerminalOutput::writeNow(std::string_view line) {
  if (line.empty()) return {Status::wrote};
  std::unique_lock<std::mutex> lock(turn().mutex(), std::try_to_lock);
  if (!lock.owns_lock() || !turn().free()) return {Status::mustWait};
  return putNow(line);  // the terminal may take part of it: it is then begun
}

}  // namespace kestrix
