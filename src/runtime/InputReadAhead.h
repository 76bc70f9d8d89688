#pragma once
// Reads an input stream's lines on a thread of its own, a bounded number ahead of the one
// who handles them, so that the end of the input (or a failed read) is seen as soon as it
// comes, even while the handler is busy with an earlier line. Memory stays bounded: the
// reader waits while kMaxLines lines or kMaxBytes bytes are held, and no line is held longer
// than kMaxLineBytes (a longer one is handed out cut, see LineReader). While it waits, the
// reader still notices that the writer of a pipe has gone, or that the peer of a socket has
// shut down its writing side (the end of the input is then seen, and the lines written before
// it are still handed out).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/StdinLineReader.h"
#include "runtime/StopRequest.h"
#include "runtime/WakeEvent.h"

namespace kestrix {

class InputReadAhead {
 public:
  static constexpr std::size_t kMaxLines = 256;
  static constexpr std::size_t kMaxBytes = 256 * 1024;
  // The longest line handed out whole; of a longer one, the first kCutLineKeptBytes bytes and
  // its length.
  static constexpr std::size_t kMaxLineBytes = 1024 * 1024;
  static constexpr std::size_t kCutLineKeptBytes = 1024;

  // Starts reading `fd` (not owned, not closed). `onEnd` is called once, on the reading
  // thread, as soon as the end of the input is seen: the input has ended, reading failed, or
  // the writer has gone while lines still wait to be read.
  InputReadAhead(int fd, std::function<void()> onEnd);
  // Stops the reading thread and waits for it.
  ~InputReadAhead();
  InputReadAhead(const InputReadAhead&) = delete;
  InputReadAhead& operator=(const InputReadAhead&) = delete;

  // The next line, in order; nothing once every line before the end of the input has been
  // taken, or once stop() was called. Rethrows a failed read (ReadError) where it happened.
  std::optional<InputLine> next();
  // No line is handed out after this; the reading thread ends.
  void stop();
  // True once reading failed.
  bool failed();

 private:
  void readLoop(int fd);
  // Waits while the read-ahead is full (lock held on entry and return), watching `fd` for a
  // writer that has gone; false once stopped.
  bool waitForRoom(std::unique_lock<std::mutex>& lock, int fd);
  // Calls onEnd_ the first time (reading thread only).
  void endSeen();

  std::function<void()> onEnd_;
  bool endSeen_ = false;    // reading thread only
  StopRequest readerStop_;  // wakes the reading thread out of its wait for input
  WakeEvent room_;          // raised once next() made room while the reader waits for it
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<InputLine> lines_;  // guarded by mutex_
  std::size_t bytes_ = 0;
  bool waitingForRoom_ = false;
  bool ended_ = false;
  bool stopped_ = false;
  std::exception_ptr error_;
  std::thread reader_;
};

}  // namespace kestrix
