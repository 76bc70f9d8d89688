#pragma once
// Lines into a pipe or FIFO. A pipe fills by page-sized slots and reports itself writable as
// soon as one slot is free, so its free room cannot be known in bytes; instead:
//   - whole lines, up to the pipe's size in all, are written only into an EMPTY pipe, which
//     takes them all in one write;
//   - a line of at most PIPE_BUF bytes is also tried at once: the kernel takes it whole or not
//     at all;
//   - a line longer than the pipe is begun only on an empty pipe and then finished as the
//     reader frees room.
// Whether the pipe has emptied is seen by looking at it (FIONREAD); its reads are announced by
// a PipeReadWatch, which only shortens the writer's pause between looks.
//
// The pipe is written through a description of our own, opened anew from /proc/self/fd/N with
// O_NONBLOCK. Where that cannot be opened, the inherited (perhaps blocking) description is
// written only while the pipe is empty, which cannot block while the tool is the pipe's only
// writer.

#include <sys/stat.h>

#include <memory>

#include "runtime/OutputDescriptor.h"
#include "runtime/PipeReadWatch.h"

namespace kestrix {

class PipeOutput final : public OutputDescriptor {
 public:
  PipeOutput(int fd, const struct stat& info, Options options);

  std::size_t batchBytes() const override { return pipeSize(); }
  Attempt write(PendingLines& lines, bool mayBegin) override;
  Now writeNow(std::string_view line) override;

 protected:
  int readEventFd() const override { return watch_ ? watch_->fd() : -1; }

 private:
  struct Opened {
    int fd;
    bool owned;
    bool nonBlocking;
    bool readerGone;  // nobody had the pipe open for reading
  };
  PipeOutput(int fd, const struct stat& info, Options options, Opened opened);
  static Opened openPipe(int fd, const struct stat& info, Options options);

  // Its size, and how many bytes it holds (-1: unknown).
  std::size_t pipeSize() const;
  long pipeHolds() const;

  const bool nonBlocking_;  // writes never block
  const bool goneAtStart_;
  std::unique_ptr<PipeReadWatch> watch_;
};

}  // namespace kestrix
