#pragma once
// How many bytes a descriptor can take right now without the write blocking, so that a writer
// can start a line only once all of it fits (a line is then one write() that nothing can cut).

#include <cstddef>
#include <limits>

namespace kestrix {

struct DescriptorRoom {
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
  // Bytes one write() can take now without blocking (kUnlimited for files and devices).
  std::size_t now = kUnlimited;
  // The most the descriptor can ever take at once, when it is empty (kUnlimited likewise).
  std::size_t most = kUnlimited;
  // The reader has gone away (a pipe without reader, a socket shut down).
  bool readerGone = false;
};

// Pipes: the free pages of the pipe (its size less the bytes it holds, counted in whole pages
// with one page to spare, as a partly read page still takes a whole slot). Sockets: the send
// buffer less what is queued, with a margin for the kernel's own bookkeeping. Anything else
// (regular files, /dev/null, terminals) is taken as always having room. When the kernel
// does not tell, a descriptor that polls writable takes PIPE_BUF bytes.
DescriptorRoom descriptorRoom(int fd);

}  // namespace kestrix
