#pragma once
// Lines onto a terminal or another character device (/dev/null, a serial line). A terminal
// whose output is stopped (Ctrl-S) or that nobody reads takes nothing, and one that has some
// room may take part of a line; so it is written through a description of our own, opened
// anew with O_NONBLOCK | O_NOCTTY (the inherited description, which the shell and other
// programs share, is left as it is). A line the terminal took part of is begun, and finished
// as the terminal takes it, waiting for POLLOUT; the turn keeps the other writer of the same
// terminal out meanwhile.
//
// Where no description of our own can be opened (no /proc, no device node), the inherited one
// is used: if it blocks, it is written only when poll() reports room, a little at a time.

#include <sys/stat.h>

#include "runtime/OutputDescriptor.h"

namespace kestrix {

class TerminalOutput final : public OutputDescriptor {
 public:
  TerminalOutput(int fd, const struct stat& info, Options options);

  Attempt write(PendingLines& lines, bool mayBegin) override;
  Now writeNow(std::string_view line) override;

 protected:
  long writeSome(const char* data, std::size_t size) override;
  Status statusOfError(long error) const override;

 private:
  struct Opened {
    int fd;
    bool owned;
    bool nonBlocking;
  };
  TerminalOutput(const struct stat& info, Opened opened);
  static Opened openDevice(int fd, const struct stat& info, Options options);

  const bool nonBlocking_;
};

}  // namespace kestrix
