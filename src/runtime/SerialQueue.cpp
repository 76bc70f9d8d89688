#include "runtime/SerialQueue.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "runtime/LineWriter.h"
#include "runtime/NamedThread.h"

namespace kestrix {

struct SerialQueue::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> blocks;
  bool stopping = false;
};

namespace {

// The queue whose block the calling thread is running (null on other threads).
thread_local const void* tCurrentQueue = nullptr;

}  // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
  // The thread holds its own reference to the state and never touches `this`.
  thread_ = startNamedThread(label_, [state = state_] {
    tCurrentQueue = state.get();
    for (;;) {
      std::function<void()> block;
      {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->wake.wait(lock, [&] { return !state->blocks.empty() || state->stopping; });
        if (state->blocks.empty()) break;  // stopping, and everything queued has run
        block = std::move(state->blocks.front());
        state->blocks.pop_front();
      }
      block();
    }
    tCurrentQueue = nullptr;
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Destroyed from one of its own blocks: joining would wait for ourselves. The thread
    // keeps the shared state alive, finishes the queued blocks and ends on its own.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialQueue::async(std::function<void()> block) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->blocks.push_back(std::move(block));
  }
  state_->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& block) {
  if (isCurrent()) {
    standardError().writeLine("Fatal error: SerialQueue \"" + label_ +
                              "\": sync called from a block running on the same queue; "
                              "it would wait for itself forever.");
    std::abort();
  }

  struct Completion {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
  } completion;

  async([&block, &completion] {
    std::exception_ptr error;
    try {
      block();
    } catch (...) {
      error = std::current_exception();
    }
    // Notify while holding the lock: the waiter cannot see `finished` and destroy
    // `completion` before this block is done with it.
    std::lock_guard<std::mutex> lock(completion.mutex);
    completion.error = std::move(error);
    completion.finished = true;
    completion.done.notify_one();
  });

  std::unique_lock<std::mutex> lock(completion.mutex);
  completion.done.wait(lock, [&] { return completion.finished; });
  if (completion.error) std::rethrow_exception(completion.error);
}

bool SerialQueue::isCurrent() const { return tCurrentQueue == state_.get(); }

}  // namespace kestrix
