#pragma once
// Tells a writer that the reader of a pipe has read from it: an inotify watch for IN_ACCESS on
// the pipe, which raises one event per read. A pipe that is not full reports no POLLOUT when a
// read frees room, so this is how a writer waiting for an emptied pipe learns of reads at once.
// Some readers raise no such event (splice(2) before Linux 6.5): a writer never waits on this
// alone, only to shorten a pause after which it looks at the pipe again anyway.

namespace kestrix {

class PipeReadWatch {
 public:
  // `path` names the pipe (/proc/self/fd/N).
  explicit PipeReadWatch(const char* path);
  ~PipeReadWatch();
  PipeReadWatch(const PipeReadWatch&) = delete;
  PipeReadWatch& operator=(const PipeReadWatch&) = delete;

  // Readable after a read of the pipe, until clear(); -1 when no watch could be set.
  int fd() const { return fd_; }
  // Reads away the events seen so far.
  void clear() const;

 private:
  int fd_ = -1;
};

}  // namespace kestrix
