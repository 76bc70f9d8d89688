#pragma once
// How lines reach one output descriptor (standard output or standard error) without a write
// ever blocking the thread that makes it, and without a line ever being cut, except a line
// longer than the descriptor can hold at all, which is begun only when it is empty.
//
// Pipes and FIFOs are written through an open file description of our own, opened anew from
// /proc/self/fd/N with O_NONBLOCK; the inherited description stays as it is (the host or a
// terminal shares it). A pipe fills by page-sized slots and reports itself writable as soon as
// one slot is free, so its free room cannot be known in bytes; instead:
//   - whole lines, up to the pipe's size in all, are written only into an EMPTY pipe, which
//     takes them all in one write;
//   - a line of at most PIPE_BUF bytes is also tried at once: the kernel takes it whole or not
//     at all;
//   - a line longer than the pipe is begun only on an empty pipe and then finished as the
//     reader frees room.
// Whether the pipe has emptied is learnt from inotify's IN_ACCESS events on the pipe (one
// per read the host makes), since a pipe that is not full gives no POLLOUT event when a read
// frees room. Without inotify, or when /proc/self/fd cannot be opened (then the inherited,
// perhaps blocking, description is used and written only while the pipe is empty, which
// cannot block while the tool is the pipe's only writer), the pipe is looked at again after
// a pause that grows while nothing changes (LineWriter::kFirstRecheck to kLastRecheck).
//
// Sockets are written with send(MSG_DONTWAIT | MSG_NOSIGNAL): whole lines while the send
// buffer has room for them, waiting for POLLOUT otherwise. Regular files and character
// devices (terminals, /dev/null) are written as they are, with plain write().
//
// The writers of this process that share one pipe or socket (standard output and standard
// error sent to the same place) take turns: one write at a time, and a line one of them has
// begun is finished before the other writes.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "runtime/PendingLines.h"

namespace kestrix {

class OutputDescriptor {
 public:
  enum class Kind { pipe, socket, other };

  // What a writer waits for before it tries again.
  enum class Wait {
    emptied,   // the reader takes something out of a pipe
    writable,  // POLLOUT
    turn,      // the other writer of the same pipe or socket finishes the line it began
  };

  enum class Status {
    wrote,       // some bytes went out (the lines may not be finished)
    mustWait,    // nothing can go out now without blocking or cutting a line
    tooLong,     // the first line can never go out whole, and may not be begun
    readerGone,  // the reader has gone away
    failed,      // the descriptor cannot be written
  };

  struct Attempt {
    Status status;
    Wait wait = Wait::emptied;  // with mustWait
  };

  // `fd` stays open and is not changed; descriptors of our own are closed by the destructor.
  explicit OutputDescriptor(int fd);
  // Test hook: descriptors made from now on write pipes as where /proc/self/fd and inotify
  // are missing (through the inherited description, looking at the pipe again after pauses).
  static void useInheritedPipesOnlyForTesting(bool inheritedOnly);
  ~OutputDescriptor();
  OutputDescriptor(const OutputDescriptor&) = delete;
  OutputDescriptor& operator=(const OutputDescriptor&) = delete;

  Kind kind() const { return kind_; }
  // True when the writer learns of a change by an event rather than by looking again later.
  bool hasEvents() const { return kind_ != Kind::pipe || events_ >= 0; }
  // How many bytes of lines a writer should have ready for one write.
  std::size_t batchBytes() const;

  // For the writer thread: writes, from the front of `lines`, what can go out now: whole lines
  // that fit, or more of a begun line. `mayBegin`: a line longer than the descriptor can ever
  // hold at once may be begun (otherwise it is tooLong).
  Attempt write(PendingLines& lines, bool mayBegin);

  // For any thread: writes `line` whole at once if that can be done without waiting; mustWait
  // when it cannot (it then goes to the writer thread). Regular files and character devices
  // are written as they always are.
  Status writeNow(std::string_view line);

  // What ended a wait.
  enum class Woken { event, readerGone };
  // Waits until `what` may have happened, `wakeFd` becomes readable, the reader goes away, or
  // `timeoutMillis` (-1: none) has passed.
  Woken wait(Wait what, int wakeFd, int timeoutMillis);
  // Waits, while nothing is to be written, for `wakeFd`, for the reader to go away when
  // `watchReader`, or `timeoutMillis` (-1: none).
  Woken waitIdle(int wakeFd, bool watchReader, int timeoutMillis);

  // The writer gives up a begun line (its stream is closed): the other writers of the same
  // pipe or socket may write again.
  void abandonBegunLine();

 private:
  struct Turn;
  static std::shared_ptr<Turn> turnFor(dev_t device, ino_t inode);

  void openPipe(dev_t device, ino_t inode);
  Attempt writePipe(PendingLines& lines, bool mayBegin);
  Attempt writeSocket(PendingLines& lines, bool mayBegin);
  Attempt writeOther(PendingLines& lines);
  // With the turn's mutex held: a line this writer began is over, the others may write.
  void releaseTurnLocked();
  // Writes the first `length` bytes of `lines` and records what went out.
  Attempt put(PendingLines& lines, std::size_t length, Wait waitIfFull);
  // One write() or send(): bytes written, or -errno.
  long writeSome(const char* data, std::size_t size) const;
  // Pipes: its size and how many bytes it holds (-1: unknown).
  std::size_t pipeSize() const;
  long pipeHolds() const;
  // Sockets: how much one send can take whole now, and at most.
  struct SocketRoom {
    std::size_t now = 0;
    std::size_t most = 0;
  };
  SocketRoom socketRoom() const;
  bool writableNow() const;
  // Reads away the inotify events seen so far.
  void drainEvents() const;

  Kind kind_ = Kind::other;
  int fd_;                   // the descriptor written to: ours, or the inherited one
  int ownFd_ = -1;           // our own description of a pipe, when one could be opened
  int events_ = -1;          // inotify descriptor watching a pipe for reads
  bool nonBlocking_ = true;  // writes to fd_ never block
  bool atomicSend_ = false;  // a socket whose sends of up to PIPE_BUF go whole or not at all
  bool goneAtStart_ = false;
  std::shared_ptr<Turn> turn_;  // null for regular files and character devices
};

}  // namespace kestrix
