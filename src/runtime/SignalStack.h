#pragma once
// Alternate signal stacks. A handler for SIGSEGV that runs on the faulting thread's own stack
// cannot run after that stack has overflowed; with an alternate stack (and SA_ONSTACK) it can.
// Every thread the tool starts gets one (see startNamedThread).

#include <cstddef>

namespace kestrix {

// Gives the calling thread an alternate signal stack for this object's lifetime, unless the
// thread already has one (then it changes nothing). The destructor, on the same thread,
// switches the stack off and frees it.
class ScopedSignalStack {
 public:
  ScopedSignalStack();
  ~ScopedSignalStack();
  ScopedSignalStack(const ScopedSignalStack&) = delete;
  ScopedSignalStack& operator=(const ScopedSignalStack&) = delete;

  // True when this object installed the stack (false: the thread had one, or it failed).

 private:
  void* memory_ = nullptr;  // the mapping: a guard page, then the stack
  std::size_t mappedBytes_ = 0;
};

// Gives the calling thread an alternate signal stack for the rest of its life unless it has
// one already (for threads the tool did not start, such as the process's first thread).
void ensureSignalStackForThisThread();

}  // namespace kestrix
