#pragma once
// Whether poll() reported that the other end of a descriptor has gone: the reader of a pipe
// we write, the writer of a pipe we read, the peer of a socket, a terminal that hung up. Such
// an end is found by polling the descriptor with or without events; POLLERR and POLLHUP are
// always reported.

#include <poll.h>

namespace kestrix {

inline bool reportsHangUp(short revents) { return (revents & (POLLERR | POLLHUP)) != 0; }

}  // namespace kestrix
