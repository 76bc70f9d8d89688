#pragma once
// Lines into a socket, sent with send(MSG_DONTWAIT | MSG_NOSIGNAL) so that neither the
// inherited description nor a departed peer can hold or kill the tool: whole lines while the
// send buffer has room for them, waiting for POLLOUT otherwise.

#include <sys/stat.h>

#include "runtime/OutputDescriptor.h"

namespace kestrix {

class SocketOutput final : public OutputDescriptor {
 public:
  SocketOutput(int fd, const struct stat& info);

  std::size_t batchBytes() const override;
  Attempt write(PendingLines& lines, bool mayBegin) override;
  Now writeNow(std::string_view line) override;

 protected:
  long writeSome(const char* data, std::size_t size) override;

 private:
  SocketOutput(int copy, int fd, const struct stat& info);

  // How much one send can take whole now, and at most.
  struct Room {
    std::size_t now = 0;
    std::size_t most = 0;
  };
  Room room() const;

  bool atomicSend_ = false;  // a socket whose sends of up to PIPE_BUF go whole or not at all
};

}  // namespace kestrix
