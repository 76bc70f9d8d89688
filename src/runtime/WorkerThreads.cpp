#include "runtime/WorkerThreads.h"

#include <utility>

#include "runtime/NamedThread.h"

namespace kestrix {

WorkerThreads::WorkerThreads(const std::string& name, std::size_t count) : free_(count) {
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) threads_.push_back(startNamedThread(name, [this] { work(); }));
}

WorkerThreads::~WorkerThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerThreads::submit(std::function<void()> job) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return free_ > 0 && !handedOver_; });
    handedOver_ = std::move(job);
    --free_;
  }
  changed_.notify_all();
}

void WorkerThreads::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return handedOver_.has_value() || stopping_; });
      if (!handedOver_) return;  // stopping, and no job is waiting for a worker
      job = std::move(*handedOver_);
      handedOver_.reset();
    }
    changed_.notify_all();
    try {
      job();
    } catch (...) {
      // The job's owner reports its own failures; the worker stays available.
    }
    job = nullptr;  // release what the job holds before counting the worker as free
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++free_;
    }
    changed_.notify_all();
  }
}

}  // namespace kestrix
