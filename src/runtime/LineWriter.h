#pragma once
// One writer per standard stream. Every line goes out whole: text and newline are handed to
// the file descriptor under one lock, and partial writes are looped until done, so lines
// written from different threads never tear or interleave.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrix {

class LineWriter {
 public:
  explicit LineWriter(int fd);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `line` followed by one '\n' in one locked write.
  void writeLine(std::string_view line);
  // Writes bytes as given (the caller supplies any newline), under the same lock.
  void writeRaw(std::string_view bytes);
  // Our writes go straight to the descriptor, so there is nothing buffered; kept so that
  // call sites can say where the protocol asks for a flush.
  void flush() {}

  // Called (once, outside the lock) when the reader of this stream has gone away (EPIPE);
  // every later write is dropped. The default for standard output ends the process cleanly
  // with status 0.
  void setOnClosed(std::function<void()> handler);

  // For the end of the process: waits (at most `timeout`) for a line being written to
  // finish, then keeps the lock for good, so that no line is cut by the exit and none starts
  // after it. Returns false when the wait timed out.
  bool holdForExit(std::chrono::milliseconds timeout);

  // Test hook: redirect this writer to another descriptor; returns the previous one.
  int redirectForTesting(int fd);

 private:
  void writeAll(std::string_view a, std::string_view b);

  std::timed_mutex mutex_;
  int fd_;  // guarded by mutex_
  bool closed_ = false;
  std::function<void()> onClosed_;
};

LineWriter& standardOutput();
LineWriter& standardError();

}  // namespace kestrix
