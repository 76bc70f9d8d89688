#pragma once
// The writers of this process that share one output (standard output and standard error sent
// to the same pipe, socket, terminal or file) take turns: one write at a time, and a line one
// of them has begun is finished before another writes, so that neither cuts into the other's
// line.

#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "runtime/WakeEvent.h"

namespace kestrix {

class OutputTurn {
 public:
  // The one turn of every writer of this process whose output is the object `info` describes
  // (a pipe, socket or file by its inode; a terminal or other device by its device number).
  static std::shared_ptr<OutputTurn> of(const struct stat& info);

  // Held for each write, and while looking at the output before it.
  std::mutex& mutex() { return mutex_; }

  // With mutex() held: whether another writer has begun a line it has not finished.
  bool heldByOther(const void* writer) const { return begunBy_ != nullptr && begunBy_ != writer; }
  bool free() const { return begunBy_ == nullptr; }
  // With mutex() held: `writer` has begun a line, or its begun line is over (finished, or given
  // up); then the others may write again, and a waiter is woken.
  void begin(const void* writer) { begunBy_ = writer; }
  void end(const void* writer);

  // Readable once a begun line has ended, until clearReleased().
  int releasedFd() const { return released_.fd(); }
  void clearReleased() const { released_.clear(); }

 private:
  std::mutex mutex_;
  const void* begunBy_ = nullptr;  // guarded by mutex_
  const WakeEvent released_;
};

}  // namespace kestrix
