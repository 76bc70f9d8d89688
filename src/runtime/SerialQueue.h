#pragma once
// A serial work queue with its own thread: blocks run one at a time, in submission order.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace kestrix {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs the blocks still queued, then ends the thread. Destroying a queue from one of its own
  // blocks detaches the thread instead of joining it.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Queues `block` and returns at once.
  void async(std::function<void()> block);
  // Queues `block` and waits until it has run. Calling it from a block of this same queue
  // is a programming error (it would wait for itself); it aborts with a message.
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
  void loop();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> blocks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrix
