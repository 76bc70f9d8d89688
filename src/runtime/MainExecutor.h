#pragma once
// The main executor: work that must run on the process's main thread. main() hands the
// command to a worker thread and then serves this executor until the process ends.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace kestrix {

// Serves posted blocks on the calling thread (the main thread) until exitProcess() is called;
// never returns.
[[noreturn]] void runMainExecutor();

// Queues `block` to run on the main thread; returns at once.
void postToMain(std::function<void()> block);

// True on the thread that serves the main executor. Before it is served, that is the thread
// that started the process (the one that will call runMainExecutor()).
bool isMainThread();

// Runs `fn` on the main thread and waits for its result; runs it directly when already there.
// Exceptions thrown by `fn` are rethrown to the caller.
template <class F>
auto runOnMain(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (isMainThread()) return fn();
  // Shared with the block: the main thread may still be inside the task when the result
  // is ready and this caller returns.
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto future = task->get_future();
  postToMain([task] { (*task)(); });
  return future.get();
}

// How long, in all, the end of the process waits for standard output and standard error.
inline constexpr std::chrono::seconds kTeardownOutputBound{5};
// The watchdog ends the process this long after its teardown began, whatever still runs.
inline constexpr std::chrono::seconds kTeardownWatchdogBound{10};

// Status of a process that the watchdog ended because its teardown did not finish in time
// (when no stop signal was received; otherwise the process ends by that signal).
inline constexpr int kTeardownStuckStatus = 1;

// Marks the start of the process's teardown; the first call counts, later ones return the same
// deadline. From then on no line waits for room on standard output or standard error past the
// returned deadline (`outputBound` later), and everything that waits for them gives up there;
// a watchdog thread ends the process `watchdogBound` later even if a teardown step hangs: by
// the stop signal received, if any, otherwise with `statusIfStuck` when that is not 0 and
// kTeardownStuckStatus when it is (an unfinished teardown never looks like a clean end).
std::chrono::steady_clock::time_point beginProcessTeardown(
    int statusIfStuck, std::chrono::milliseconds outputBound = kTeardownOutputBound,
    std::chrono::milliseconds watchdogBound = kTeardownWatchdogBound);

// Ends the process with `status`: waits (until the teardown deadline; the teardown begins
// here if it has not yet) for the lines handed to standard output and standard error, so
// that a line can be cut only by that deadline and is then the last one, then _exit. When a
// stop signal was received (see StopRequest.h) the process ends by that signal instead. Safe
// to call from any thread; concurrent calls end with the first status (later callers block
// until the process is gone).
[[noreturn]] void exitProcess(int status);

// Test hook: `hook` is called with the status wherever the process would end (exitProcess(),
// the watchdog); if it returns, the process ends as usual. Unit tests install one so that code
// reaching the end of the process cannot end a test binary with status 0 unnoticed.
void setProcessEndHookForTesting(void (*hook)(int status));

// Test hooks: serve the main executor on the calling thread (which counts as the main thread
// meanwhile) until stopMainExecutorForTesting() is called from any thread. Blocks posted
// before the stop request run before the serving call returns.
void serveMainExecutorForTesting();
void stopMainExecutorForTesting();

}  // namespace kestrix
