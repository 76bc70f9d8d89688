#pragma once
// The main executor: work that must run on the process's main thread. main() hands the
// command to a worker thread and then serves this executor until the process ends.

#include <functional>
#include <future>
#include <type_traits>

namespace kestrix {

// Serves posted blocks on the calling thread (the main thread) until exitProcess() is called;
// never returns.
[[noreturn]] void runMainExecutor();

// Queues `block` to run on the main thread; returns at once.
void postToMain(std::function<void()> block);

// True on the thread that serves the main executor.
bool isMainThread();

// Runs `fn` on the main thread and waits for its result; runs it directly when already there.
// Exceptions thrown by `fn` are rethrown to the caller.
template <class F>
auto runOnMain(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (isMainThread()) return fn();
  std::packaged_task<R()> task(std::forward<F>(fn));
  auto future = task.get_future();
  postToMain([&task] { task(); });
  return future.get();
}

// Ends the process with `status`: flushes standard output and error, then _exit. Safe to call
// from any thread; concurrent calls end with the first status.
[[noreturn]] void exitProcess(int status);

}  // namespace kestrix
