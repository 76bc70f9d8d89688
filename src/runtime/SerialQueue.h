#pragma once
// A serial work queue with its own thread: blocks run one at a time, in submission order.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace kestrix {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs the blocks still queued, then ends the thread. Destroying a queue from one of its own
  // blocks detaches the thread instead of joining it; the thread then finishes the blocks
  // still queued on its own and ends without touching the destroyed object.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Queues `block` and returns at once.
  void async(std::function<void()> block);
  // Queues `block` and waits until it has run; an exception thrown by `block` is rethrown to
  // the caller. Calling it from a block of this same queue is a programming error (it would
  // wait for itself); it aborts with a message on standard error.
  void sync(const std::function<void()>& block);
  // Runs `fn` on the queue and returns its result (a sync with a value).
  template <class F>
  auto query(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      sync([&] { fn(); });
    } else {
      std::optional<R> result;
      sync([&] { result.emplace(fn()); });
      return std::move(*result);
    }
  }

  // True when called from a block running on this queue.
  bool isCurrent() const;

 private:
  // Everything the queue's thread uses lives here, shared with the thread, so that the thread
  // can outlive a queue destroyed from one of its own blocks.
  struct State;

  std::string label_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kestrix
