#include "runtime/StopRequest.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kestrix {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<StopRequest*> gSignalRequest{nullptr};
std::atomic<int> gReceivedSignal{0};

void setDefaultAction(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

// Async-signal-safe: atomics, sigaction, write and raise only.
void onStopSignal(int signal) {
  const int savedErrno = errno;
  int none = 0;
  if (!gReceivedSignal.compare_exchange_strong(none, signal)) {
    // A second stop signal: the host insists. The signal is blocked while this handler runs,
    // so it is delivered with its default action as soon as the handler returns.
    setDefaultAction(signal);
    ::raise(signal);
  } else if (StopRequest* request = gSignalRequest.load()) {
    request->raise();
  }
  errno = savedErrno;
}

}  // namespace

StopRequest::StopRequest() {
  if (!event_.valid()) throw std::runtime_error("eventfd failed");
}

void StopRequest::raise() noexcept {
  raised_.store(true);
  event_.raise();
}

void installStopSignalHandlers(StopRequest& request) {
  gSignalRequest.store(&request);
  for (int signal : kStopSignals) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int other : kStopSignals) sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_ONSTACK;
    ::sigaction(signal, &action, nullptr);
  }
}

void uninstallStopSignalHandlers() { gSignalRequest.store(nullptr); }

int receivedStopSignal() { return gReceivedSignal.load(); }

void endProcessBySignal(int signal) {
  setDefaultAction(signal);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace kestrix
