#pragma once
// How lines reach one output (standard output or standard error) without a write ever blocking
// the thread that makes it. Each kind of output has its own rules, in its own file:
//
//   PipeOutput      pipes and FIFOs: whole lines only, since a pipe's room cannot be counted
//   SocketOutput    sockets: whole lines while the send buffer has room for them
//   TerminalOutput  terminals and other character devices, which may take part of a line
//   FileOutput      regular files (and anything else): whole lines below the file-size limit
//
// Pipes, terminals and other devices are written through an open file description of our
// own, opened anew from /proc/self/fd/N without blocking; the inherited description, which the
// host or a terminal shares, is never changed. Every descriptor keeps its own copy of what it
// writes, so it never refers to the number it was made from once made.
//
// A writer thread hands a descriptor batches of lines (write()); a caller may also try one
// line at once on its own thread (writeNow()). When nothing can go out, the descriptor says
// what would show that it may go out now (Wait). Such an event only shortens a wait: the
// writer looks again after a bounded pause anyway, since a reader need not raise any event
// (a pipe's reads are seen through inotify, which splice(2) readers before Linux 6.5 bypass).
//
// The writers of this process that share one output take turns (OutputTurn): one write at a
// time, and a line one of them has begun is finished before another writes.

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "runtime/OutputTurn.h"
#include "runtime/PendingLines.h"

namespace kestrix {

class OutputDescriptor {
 public:
  // What would show that a writer may go on; each only shortens a wait.
  enum class Wait {
    read,      // the reader reads from the pipe (any read, not only one that empties it)
    writable,  // POLLOUT
    turn,      // the other writer of the same output finishes the line it began
  };

  enum class Status {
    wrote,         // some bytes went out (the lines may not be finished)
    mustWait,      // nothing can go out now without blocking or cutting a line
    tooLong,       // the first line can never go out whole, and may not be begun
    readerGone,    // the reader has gone away (a pipe or socket closed, a terminal hung up)
    limitReached,  // the next line would cross the file-size limit: the file takes no more
    failed,        // the descriptor cannot be written
  };

  struct Attempt {
    Status status;
    Wait wait = Wait::writable;  // with mustWait
  };

  // What writeNow() did: with `wrote`, `written` bytes of the line went out. Fewer than all
  // only where an output takes part of a line (a terminal); the line is then begun, and the
  // writer thread finishes it through write().
  struct Now {
    Status status;
    std::size_t written = 0;
  };

  struct Options {
    // Pipes, terminals and other devices are written through a description of our own.
    // False: as where /proc is missing, through the inherited one (and no inotify watch).
    bool ownDescription = true;
  };

  // The descriptor for what `fd` is; `fd` stays open and is not changed.
  static std::unique_ptr<OutputDescriptor> open(int fd, Options options);
  virtual ~OutputDescriptor();
  OutputDescriptor(const OutputDescriptor&) = delete;
  OutputDescriptor& operator=(const OutputDescriptor&) = delete;

  // How many bytes of lines a writer should have ready for one write.
  virtual std::size_t batchBytes() const;

  // For the writer thread: writes, from the front of `lines`, what can go out now: whole lines
  // that fit, or more of a begun line. `mayBegin`: a line longer than the output can ever take
  // at once may be begun (otherwise it is tooLong).
  virtual Attempt write(PendingLines& lines, bool mayBegin) = 0;

  // For any thread: writes `line` at once if that can be done without waiting for room or for
  // the other writer's turn; mustWait when it cannot (it then goes to the writer thread), and
  // tooLong when it can never go out whole.
  virtual Now writeNow(std::string_view line) = 0;

  // What ended a wait.
  enum class Woken { event, readerGone };
  // Waits until `what` may have happened, `wakeFd` becomes readable, the reader goes away, or
  // `timeoutMillis` (-1: none) has passed.
  Woken wait(Wait what, int wakeFd, int timeoutMillis);
  // Waits, while nothing is to be written, for `wakeFd`, for the reader to go away when
  // `watchReader`, or `timeoutMillis` (-1: none).
  Woken waitIdle(int wakeFd, bool watchReader, int timeoutMillis);

  // The writer gives up a begun line (its stream is closed): the other writers of the same
  // output may write again.
  void abandonBegunLine();

 protected:
  // `fd` is written; it is closed by the destructor when `owned`.
  OutputDescriptor(int fd, bool owned, std::shared_ptr<OutputTurn> turn);

  // A description of our own of what `fd` is (`info`), opened anew from /proc/self/fd/N with
  // `flags`; -1 (errno set) when it cannot be opened or is not the same object.
  static int openOwnDescription(int fd, int flags, const struct stat& info);
  // A copy of `fd` sharing its description (close-on-exec); -1 when none can be made.
  static int duplicate(int fd);

  int fd() const { return fd_; }
  OutputTurn& turn() const { return *turn_; }
  bool writableNow() const;

  // One write of `size` bytes: how many went out, or -errno.
  virtual long writeSome(const char* data, std::size_t size);
  // What a failed write (-errno) means for this kind of output.
  virtual Status statusOfError(long error) const;
  // Readable when the event behind Wait::read has happened (-1: this output has none).
  virtual int readEventFd() const { return -1; }

  // With the turn's mutex held: writes the first `length` bytes of `lines`, records what went
  // out and whether this writer now holds a begun line; `waitIfFull` when nothing went out.
  Attempt put(PendingLines& lines, std::size_t length, Wait waitIfFull);
  // With the turn's mutex held: one write of `line` for writeNow().
  Now putNow(std::string_view line);

 private:
  const int fd_;
  const bool owned_;
  const std::shared_ptr<OutputTurn> turn_;
};

}  // namespace kestrix
