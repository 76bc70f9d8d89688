#include "platform/crash/CrashHandler.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "runtime/SignalStack.h"

namespace kestrix::crash::detail {

namespace {

constexpr const char* kTimestampMarkerText = "\"timestamp\":1234567890.125";
constexpr const char* kTimestampKey = "\"timestamp\":";

// One crash event split around its time, and a buffer large enough for the whole line.
struct CrashLine {
  int signal = 0;
  std::string prefix;  // up to and including "\"timestamp\":"
  std::string suffix;  // the rest of the event, newline included
  std::unique_ptr<char[]> buffer;
};

struct Publication {
  CrashTarget target;
  std::vector<CrashLine> lines;
};

std::atomic<Publication*> gPublished{nullptr};
std::atomic<bool> gCrashRecorded{false};

// Every publication ever made; never freed, so a handler never reads freed memory.
std::vector<std::unique_ptr<Publication>>& publications() {
  static auto* all = new std::vector<std::unique_ptr<Publication>>();
  return *all;
}

bool writeAll(int fd, const char* p, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, p + done, len - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool writeTo(const CrashTarget& target, const char* data, size_t len) {
  if (target.appendFd >= 0) return writeAll(target.appendFd, data, len);
  if (target.spoolFd >= 0) return writeSpoolFile(target.spoolFd, target.names, data, len);
  return false;
}

// Writes the decimal digits of `value` into `out`; returns the number written.
size_t formatUnsigned(char* out, unsigned long long value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

// Async-signal-safe: clock_gettime, memcpy, openat, write, close, renameat, sigaction, raise.
void onCrashSignal(int sig, siginfo_t*, void*) {
  if (claimCrashRecord()) {
    Publication* published = gPublished.load();
    if (published != nullptr) {
      for (CrashLine& line : published->lines) {
        if (line.signal != sig) continue;
        char* p = line.buffer.get();
        std::memcpy(p, line.prefix.data(), line.prefix.size());
        size_t len = line.prefix.size();
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        len += formatUnsigned(p + len, static_cast<unsigned long long>(ts.tv_sec));
        p[len++] = '.';
        const auto millis = static_cast<unsigned>(ts.tv_nsec / 1000000);
        p[len++] = static_cast<char>('0' + millis / 100);
        p[len++] = static_cast<char>('0' + millis / 10 % 10);
        p[len++] = static_cast<char>('0' + millis % 10);
        std::memcpy(p + len, line.suffix.data(), line.suffix.size());
        len += line.suffix.size();
        (void)writeTo(published->target, p, len);
        break;
      }
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // The signal is blocked while this handler runs; it is delivered with the default action
  // as soon as the handler returns (for a fault, the faulting instruction also runs again).
  ::raise(sig);
}

}  // namespace

const std::vector<int>& crashSignals() {
  static const std::vector<int> signals{SIGILL, SIGTRAP, SIGABRT, SIGSEGV, SIGBUS, SIGFPE};
  return signals;
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    default: return "signal";
  }
}

void publishCrashEvents(const CrashTarget& target, const std::vector<std::string>& events) {
  auto publication = std::make_unique<Publication>();
  publication->target = target;
  const auto& signals = crashSignals();
  for (size_t i = 0; i < events.size() && i < signals.size(); ++i) {
    const std::string& json = events[i];
    const size_t at = json.find(kTimestampMarkerText);
    if (at == std::string::npos) continue;
    CrashLine line;
    line.signal = signals[i];
    line.prefix = json.substr(0, at + std::strlen(kTimestampKey));
    line.suffix = json.substr(at + std::strlen(kTimestampMarkerText)) + "\n";
    // Room for the seconds (at most 20 digits), the point and three digits.
    line.buffer = std::make_unique<char[]>(line.prefix.size() + 32 + line.suffix.size());
    publication->lines.push_back(std::move(line));
  }
  gPublished.store(publication.get());
  publications().push_back(std::move(publication));
}

void withdrawCrashEvents() { gPublished.store(nullptr); }

void installCrashHandlers() {
  ensureSignalStackForThisThread();
  static std::once_flag installed;
  std::call_once(installed, [] {
    for (int sig : crashSignals()) {
      struct sigaction action {};
      action.sa_sigaction = onCrashSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      ::sigaction(sig, &action, nullptr);
    }
  });
}

bool claimCrashRecord() { return !gCrashRecorded.exchange(true); }

bool writeCrashEvent(const CrashTarget& target, const std::string& json) {
  const std::string line = json + "\n";
  return writeTo(target, line.data(), line.size());
}

}  // namespace kestrix::crash::detail
