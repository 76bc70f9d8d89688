#pragma once
// Tasks: a function run on a thread of its own, with a handle that can be awaited. Tasks are
// few and may block, so each gets its own thread rather than a slot in a bounded pool.

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace kestrix {

template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_future<T> future) : future_(std::move(future)) {}

  bool valid() const { return future_.valid(); }
  // Blocks until the task has finished; returns its value or rethrows its exception.
  // Awaiting a finished task returns at once; a handle may be awaited any number of times.
  T await() const {
    if constexpr (std::is_void_v<T>) {
      future_.get();
    } else {
      return future_.get();
    }
  }
  bool isDone() const {
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Waits at most `timeout` for the task to finish; true when it has.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
    return future_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  std::shared_future<T> future_;
};

namespace detail {
void launchDetached(std::function<void()> body);
}

// Runs `fn` on a new detached thread and returns its handle.
template <class F>
auto spawnTask(F&& fn) -> TaskHandle<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  std::shared_future<R> future = task->get_future().share();
  detail::launchDetached([task] { (*task)(); });
  return TaskHandle<R>(std::move(future));
}

}  // namespace kestrix
