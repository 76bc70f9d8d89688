// Test support: inotify watches that never fire. inotify_add_watch() is replaced by one that
// watches a private file nobody reads instead of the path it is given, so the watch is set up
// as usual and then stays silent, as it does for a pipe whose reader raises no event (splice(2)
// readers before Linux 6.5).
//
// Built two ways: as a library to preload into the tool (KESTRIX_DEAF_READ_WATCHES_ALWAYS: every
// watch of the process is deaf), and into a unit test binary, where setDeafReadWatches() turns
// it on and off.

#include <dlfcn.h>
#include <sys/inotify.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#ifndef KESTRIX_DEAF_READ_WATCHES_ALWAYS
#include "support/DeafReadWatch.h"
#endif

namespace {

#ifdef KESTRIX_DEAF_READ_WATCHES_ALWAYS
constexpr bool kDeafAtStart = true;
#else
constexpr bool kDeafAtStart = false;
#endif

std::atomic<bool> gDeaf{kDeafAtStart};

using AddWatch = int (*)(int, const char*, std::uint32_t);

AddWatch realAddWatch() {
  static const auto real = reinterpret_cast<AddWatch>(::dlsym(RTLD_NEXT, "inotify_add_watch"));
  return real;
}

}  // namespace

extern "C" int inotify_add_watch(int fd, const char* path, std::uint32_t mask) {
  if (!gDeaf.load()) return realAddWatch()(fd, path, mask);
  static const int privateFile = ::memfd_create("deaf-read-watch", MFD_CLOEXEC);
  char own[40];
  std::snprintf(own, sizeof own, "/proc/self/fd/%d", privateFile);
  return realAddWatch()(fd, own, mask);
}

#ifndef KESTRIX_DEAF_READ_WATCHES_ALWAYS
void kestrix::testing::setDeafReadWatches(bool deaf) { gDeaf.store(deaf); }
#endif
