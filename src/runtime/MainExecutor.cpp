#include "runtime/MainExecutor.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime/LineWriter.h"
#include "runtime/NamedThread.h"
#include "runtime/StopRequest.h"

namespace kestrix {

namespace {

// How long the end of the process waits for diagnostics still queued for standard error once
// standard output is done.
constexpr std::chrono::milliseconds kDiagnosticsExitGrace{250};

struct MainQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> blocks;
  bool stopRequested = false;
};

MainQueue& mainQueue() {
  static MainQueue* queue = new MainQueue;  // never destroyed: used until _exit
  return *queue;
}

// Initialised during static initialisation, which runs on the process's main thread; the
// thread that serves the executor replaces it.
std::atomic<std::thread::id> gMainThread{std::this_thread::get_id()};

// Serves blocks until a stop is requested (only the test hook asks for one) and the queue
// has run empty.
void serve() {
  MainQueue& queue = mainQueue();
  for (;;) {
    std::function<void()> block;
    {
      std::unique_lock<std::mutex> lock(queue.mutex);
      queue.wake.wait(lock, [&] { return !queue.blocks.empty() || queue.stopRequested; });
      if (queue.blocks.empty()) {
        queue.stopRequested = false;
        return;
      }
      block = std::move(queue.blocks.front());
      queue.blocks.pop_front();
    }
    block();
  }
}

std::atomic<void (*)(int)> gProcessEndHook{nullptr};

[[noreturn]] void endProcess(int status) {
  if (auto hook = gProcessEndHook.load()) hook(status);
  if (const int signal = receivedStopSignal()) endProcessBySignal(signal);
  ::_exit(status);
}

// Tells standard error that the watchdog ends the process: through its writer's own
// description, in its turn with standard output, and only if it takes the line at once.
void reportWatchdog() { standardError().writeLineAtOnce("Kestrix: teardown did not finish in time; ending the process."); }

}  // namespace

void runMainExecutor() {
  gMainThread.store(std::this_thread::get_id());
  for (;;) serve();
}

void postToMain(std::function<void()> block) {
  MainQueue& queue = mainQueue();
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.blocks.push_back(std::move(block));
  }
  queue.wake.notify_one();
}

bool isMainThread() { return gMainThread.load() == std::this_thread::get_id(); }

std::chrono::steady_clock::time_point beginProcessTeardown(int statusIfStuck, std::chrono::milliseconds outputBound,
                                                           std::chrono::milliseconds watchdogBound) {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point deadline = [&] {
    const Clock::time_point began = Clock::now();
    const Clock::time_point outputDeadline = began + outputBound;
    standardOutput().setDeadline(outputDeadline);
    standardError().setDeadline(outputDeadline);
    startNamedThread("Kestrix.Watchdog", [statusIfStuck, end = began + watchdogBound] {
      std::this_thread::sleep_until(end);
      reportWatchdog();
      endProcess(statusIfStuck != 0 ? statusIfStuck : kTeardownStuckStatus);
    }).detach();
    return outputDeadline;
  }();
  return deadline;
}

void exitProcess(int status) {
  static std::atomic<bool> exiting{false};
  if (exiting.exchange(true)) {
    // Another thread is already ending the process with its status.
    for (;;) ::pause();
  }
  // Wait for the lines handed in, then hold both writers so that none starts afterwards. The
  // wait is bounded: a host that stopped reading must not keep us alive.
  const auto deadline = beginProcessTeardown(status);
  standardOutput().holdForExit(deadline);
  // Only standard output waits for the host. Diagnostics get a short moment once it is done,
  // so that a host that never reads standard error does not hold the end of the process.
  standardError().holdForExit(std::min(deadline, std::chrono::steady_clock::now() + kDiagnosticsExitGrace));
  std::fflush(nullptr);
  endProcess(status);
}

void setProcessEndHookForTesting(void (*hook)(int status)) { gProcessEndHook.store(hook); }

void serveMainExecutorForTesting() {
  const std::thread::id previous = gMainThread.exchange(std::this_thread::get_id());
  serve();
  gMainThread.store(previous);
}

void stopMainExecutorForTesting() {
  MainQueue& queue = mainQueue();
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.stopRequested = true;
  }
  queue.wake.notify_one();
}

}  // namespace kestrix
