#include "runtime/Task.h"

#include <utility>

#include "runtime/NamedThread.h"

namespace kestrix::detail {

// Each task gets a thread of its own: tasks are few and may block for a long time, so they
// must never wait for a slot in a bounded pool. The body (a packaged task) stores the result
// or the exception in the shared state that the handle reads.
void launchDetached(std::function<void()> body) { startNamedThread("kestrix.task", std::move(body)).detach(); }

}  // namespace kestrix::detail
