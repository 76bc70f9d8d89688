#include "runtime/SignalStack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace kestrix {

namespace {

// Room for the crash handler (it formats into buffers prepared beforehand) and for what the
// sanitizers' own handlers need, with a wide margin.
constexpr size_t kMinimumStackBytes = 64 * 1024;

size_t pageBytes() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

size_t stackBytes() {
  size_t bytes = kMinimumStackBytes;
#ifdef _SC_SIGSTKSZ
  const long suggested = ::sysconf(_SC_SIGSTKSZ);
  if (suggested > 0) bytes = std::max(bytes, 4 * static_cast<size_t>(suggested));
#endif
  const size_t page = pageBytes();
  return (bytes + page - 1) / page * page;
}

// Maps a stack with a guard page below it, so that a handler that overruns it faults rather
// than writing over other memory; installs it. Returns the mapping, or null.
void* installNew(size_t& mappedBytes) {
  const size_t page = pageBytes();
  const size_t bytes = stackBytes();
  void* memory = ::mmap(nullptr, page + bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  // Stacks grow down: the guard page is the lowest one.
  ::mprotect(memory, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + page;
  stack.ss_size = bytes;
  stack.ss_flags = 0;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, page + bytes);
    return nullptr;
  }
  mappedBytes = page + bytes;
  return memory;
}

// True when the calling thread has an alternate signal stack switched on.
bool hasSignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return false;
  return (current.ss_flags & SS_DISABLE) == 0;
}

}  // namespace

ScopedSignalStack::ScopedSignalStack() {
  if (hasSignalStack()) return;
  memory_ = installNew(mappedBytes_);
}

ScopedSignalStack::~ScopedSignalStack() {
  if (memory_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  // Only a handler running on the stack right now could refuse this; none can be while the
  // thread's own code runs this destructor.
  if (::sigaltstack(&off, nullptr) == 0) ::munmap(memory_, mappedBytes_);
}

void ensureSignalStackForThisThread() {
  if (hasSignalStack()) return;
  size_t mappedBytes = 0;
  (void)installNew(mappedBytes);  // kept until the thread ends with the process
}

}  // namespace kestrix
