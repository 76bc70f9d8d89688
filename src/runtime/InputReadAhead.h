#pragma once
// Reads an input stream's lines on a thread of its own, a bounded number ahead of the one
// who handles them, so that the end of the input (or a failed read) is seen as soon as it
// comes, even while the handler is busy with an earlier line. Memory stays bounded: the
// reader waits while kMaxLines lines or kMaxBytes bytes are held.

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

namespace kestrix {

class InputReadAhead {
 public:
  static constexpr std::size_t kMaxLines = 256;
  static constexpr std::size_t kMaxBytes = 256 * 1024;

  // Starts reading `fd` (not owned, not closed). `onEnd` is called once, on the reading
  // thread, when the input has ended or reading failed.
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
  // True once the input has ended or reading failed (lines may still wait to be taken).
  bool ended();
  // True once reading failed.
  bool failed();

 private:
  void readLoop(int fd);

  std::function<void()> onEnd_;
  StopRequest readerStop_;  // wakes the reading thread out of its wait for input
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<InputLine> lines_;  // guarded by mutex_
  std::size_t bytes_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
  std::exception_ptr error_;
  std::thread reader_;
};

}  // namespace kestrix
