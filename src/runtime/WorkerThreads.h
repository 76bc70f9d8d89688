#pragma once
// A fixed set of worker threads for jobs that may block for a long time. submit() hands a job
// to a free worker and waits while every worker is busy, so the number of threads and of jobs
// in hand never grows with what is submitted. The threads live until the object is destroyed,
// which waits for the jobs in hand.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrix {

class WorkerThreads {
 public:
  WorkerThreads(const std::string& name, std::size_t count);
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Hands `job` to a free worker; waits while there is none. An exception thrown by a job is
  // dropped (the worker goes on).
  void submit(std::function<void()> job);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::function<void()>> handedOver_;  // taken by the next free worker
  std::size_t free_;                                   // workers without a job, less the one handed over
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kestrix
