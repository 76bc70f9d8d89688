#include "platform/crash/CrashReporter.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/crash/Transport.h"
#include "runtime/LineWriter.h"
#include "runtime/NamedThread.h"

namespace kestrix::crash {

namespace {

struct Pending {
  std::shared_ptr<Transport> transport;
  std::string json;
};

// A crash event rendered ahead of time, so that the signal handler only has to fill in the
// time and write one buffer. `buffer` holds prefix + room for the time + suffix.
struct CrashLine {
  int signal = 0;
  std::string prefix;  // up to and including "\"timestamp\":"
  std::string suffix;  // the rest of the line, newline included
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;
};

struct CrashLines {
  int fd = -1;
  std::vector<CrashLine> lines;
};

constexpr int kCrashSignals[] = {SIGILL, SIGTRAP, SIGABRT, SIGSEGV, SIGBUS, SIGFPE};

const char* signalName(int sig) {
  switch (sig) {
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    default: return "signal";
  }
}

// A time value that cannot come from a real event; its rendering marks where the handler
// writes the time of the crash.
constexpr double kTimestampMarker = 1234567890.125;
constexpr const char* kTimestampMarkerText = "\"timestamp\":1234567890.125";

// Process-wide client state. Never destroyed: the sender thread and the crash handlers may
// use it until the process ends.
struct Client {
  std::mutex mutex;
  std::condition_variable wake;      // the sender thread waits here for work
  std::condition_variable drained;   // flush() waits here for the queue to empty
  bool started = false;
  bool senderRunning = false;
  Options options;
  Scope scope;
  std::shared_ptr<Transport> transport;
  std::deque<Pending> queue;
  size_t inFlight = 0;
  std::mt19937_64 random{std::random_device{}()};
  // Every set of crash lines ever published, kept so a handler never reads freed memory.
  std::vector<std::unique_ptr<CrashLines>> crashLineSets;
  std::terminate_handler previousTerminate = nullptr;
  bool handlersInstalled = false;
  void* alternateStack = nullptr;  // the crash handlers' stack on the thread that started us
};

Client& client() {
  static Client* c = new Client();
  return *c;
}

std::atomic<CrashLines*> gCrashLines{nullptr};
std::atomic<bool> gCrashRecorded{false};

std::string newEventId(Client& c) {
  static const char* hex = "0123456789abcdef";
  std::string id(32, '0');
  std::uint64_t a = c.random(), b = c.random();
  for (size_t i = 0; i < 16; ++i) {
    id[i] = hex[(a >> (4 * i)) & 0xFU];
    id[16 + i] = hex[(b >> (4 * i)) & 0xFU];
  }
  return id;
}

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void debugLine(const Options& options, const std::string& text) {
  if (options.debug) standardError().writeLine("[CrashReporter] " + text);
}

nlohmann::json toJson(const Event& e, bool sendDefaultPii) {
  nlohmann::json j = nlohmann::json::object();
  j["event_id"] = e.eventId;
  j["timestamp"] = e.timestamp;
  j["kind"] = e.kind;
  j["message"] = e.message;
  if (e.level) j["level"] = *e.level;
  if (e.error) {
    j["exception"] = {{"domain", e.error->domain}, {"code", e.error->code},
                      {"description", e.error->description}};
  }
  if (e.tags) j["tags"] = *e.tags;
  j["contexts"] = nlohmann::json::object();
  for (const auto& [key, value] : e.contexts) j["contexts"][key] = value;
  if (!e.release.empty()) j["release"] = e.release;
  if (sendDefaultPii) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) j["server_name"] = host;
  }
  return j;
}

std::string render(const Event& e, bool sendDefaultPii) {
  // Texts from the tool may hold bytes that are not UTF-8; they must not stop the event.
  return toJson(e, sendDefaultPii).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Completes `event` from the global scope (copied under the lock) and the per-event callback,
// runs the before-send hook and queues the rendered event. Does nothing when the client is not
// started.
void capture(Event event, const ScopeCallback& callback) {
  Client& c = client();
  Scope scope;
  Options options;
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.started) return;
    scope = c.scope;
    options = c.options;
    transport = c.transport;
    event.eventId = newEventId(c);
  }
  if (callback) callback(scope);
  if (scope.level) event.level = scope.level;
  if (!scope.tags.empty()) event.tags = scope.tags;
  event.contexts = scope.contexts;
  event.release = options.releaseName;
  event.timestamp = now();
  if (options.beforeSend) event = options.beforeSend(std::move(event));
  std::string json = render(event, options.sendDefaultPii);
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.queue.push_back(Pending{std::move(transport), std::move(json)});
  }
  c.wake.notify_one();
}

void senderLoop() {
  Client& c = client();
  std::unique_lock<std::mutex> lock(c.mutex);
  for (;;) {
    c.wake.wait(lock, [&] { return !c.queue.empty(); });
    Pending next = std::move(c.queue.front());
    c.queue.pop_front();
    ++c.inFlight;
    Options options = c.options;
    lock.unlock();
    bool ok = next.transport->send(next.json);
    if (!ok) debugLine(options, "an event could not be delivered");
    lock.lock();
    --c.inFlight;
    if (c.queue.empty() && c.inFlight == 0) c.drained.notify_all();
  }
}

// ---- Crashes ----------------------------------------------------------------------------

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

// Async-signal-safe: only clock_gettime, memcpy, write, sigaction and raise.
void onCrashSignal(int sig, siginfo_t*, void*) {
  if (!gCrashRecorded.exchange(true)) {
    CrashLines* set = gCrashLines.load();
    if (set != nullptr && set->fd >= 0) {
      for (CrashLine& line : set->lines) {
        if (line.signal != sig) continue;
        char* p = line.buffer.get();
        std::memcpy(p, line.prefix.data(), line.prefix.size());
        size_t len = line.prefix.size();
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        len += formatUnsigned(p + len, static_cast<unsigned long long>(ts.tv_sec));
        p[len++] = '.';
        auto millis = static_cast<unsigned>(ts.tv_nsec / 1000000);
        p[len++] = static_cast<char>('0' + millis / 100);
        p[len++] = static_cast<char>('0' + millis / 10 % 10);
        p[len++] = static_cast<char>('0' + millis % 10);
        std::memcpy(p + len, line.suffix.data(), line.suffix.size());
        len += line.suffix.size();
        size_t done = 0;
        while (done < len) {
          ssize_t n = ::write(set->fd, p + done, len - done);
          if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
          }
          done += static_cast<size_t>(n);
        }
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

// Renders one crash line per signal from the current scope. Called with the lock held.
void publishCrashLines(Client& c) {
  if (!c.transport || c.transport->crashFd() < 0) {
    gCrashLines.store(nullptr);
    return;
  }
  auto set = std::make_unique<CrashLines>();
  set->fd = c.transport->crashFd();
  for (int sig : kCrashSignals) {
    Event e;
    e.kind = "crash";
    e.message = std::string("Fatal signal ") + signalName(sig);
    e.level = c.scope.level ? c.scope.level : std::optional<std::string>("fatal");
    if (!c.scope.tags.empty()) e.tags = c.scope.tags;
    e.contexts = c.scope.contexts;
    e.release = c.options.releaseName;
    e.eventId = newEventId(c);
    e.timestamp = kTimestampMarker;
    if (c.options.beforeSend) e = c.options.beforeSend(std::move(e));
    e.timestamp = kTimestampMarker;
    std::string json = render(e, c.options.sendDefaultPii);
    size_t at = json.find(kTimestampMarkerText);
    if (at == std::string::npos) continue;
    CrashLine line;
    line.signal = sig;
    size_t split = at + std::strlen("\"timestamp\":");
    line.prefix = json.substr(0, split);
    line.suffix = json.substr(at + std::strlen(kTimestampMarkerText)) + "\n";
    line.capacity = line.prefix.size() + 32 + line.suffix.size();
    line.buffer = std::make_unique<char[]>(line.capacity);
    set->lines.push_back(std::move(line));
  }
  gCrashLines.store(set.get());
  c.crashLineSets.push_back(std::move(set));
}

// Records an uncaught C++ exception once, then hands over to the previous handler (which
// aborts; the abort is not recorded a second time).
void onTerminate() {
  Client& c = client();
  if (!gCrashRecorded.exchange(true)) {
    std::string what = "std::terminate called without an active exception";
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        what = std::string("Uncaught exception: ") + e.what();
      } catch (...) {
        what = "Uncaught exception of a type not derived from std::exception";
      }
    }
    Event event;
    event.kind = "crash";
    event.message = what;
    event.level = "fatal";
    Options options;
    std::shared_ptr<Transport> transport;
    // The lock may be held by the thread that is terminating; then send what we can without
    // the scope rather than deadlock.
    std::unique_lock<std::mutex> lock(c.mutex, std::try_to_lock);
    if (lock.owns_lock() && c.started) {
      if (!c.scope.tags.empty()) event.tags = c.scope.tags;
      event.contexts = c.scope.contexts;
      options = c.options;
      transport = c.transport;
      event.eventId = newEventId(c);
      lock.unlock();
      event.release = options.releaseName;
      event.timestamp = now();
      if (options.beforeSend) event = options.beforeSend(std::move(event));
      transport->send(render(event, options.sendDefaultPii));
    }
  }
  std::terminate_handler previous = c.previousTerminate;
  if (previous != nullptr) previous();
  std::abort();
}

void installHandlers(Client& c) {
  if (c.handlersInstalled) return;
  c.handlersInstalled = true;
  // An alternate stack lets the handler run after a stack overflow on this thread.
  const size_t stackSize = 64 * 1024;
  stack_t altStack{};
  c.alternateStack = std::malloc(stackSize);
  altStack.ss_sp = c.alternateStack;
  altStack.ss_size = stackSize;
  if (altStack.ss_sp != nullptr) ::sigaltstack(&altStack, nullptr);
  for (int sig : kCrashSignals) {
    struct sigaction action {};
    action.sa_sigaction = onCrashSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace

void start(const std::function<void(Options&)>& configure) {
  Options options;
  if (configure) configure(options);
  std::string transportError;
  auto transport = makeTransport(options.endpoint, transportError);
  if (!transportError.empty()) debugLine(options, transportError);

  Client& c = client();
  bool startSender = false;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.options = std::move(options);
    c.scope = Scope{};
    c.transport = transport;
    c.started = true;
    startSender = !c.senderRunning;
    c.senderRunning = true;
    installHandlers(c);
    if (c.options.attachUncaughtExceptions) {
      std::terminate_handler previous = std::set_terminate(onTerminate);
      if (previous != onTerminate) c.previousTerminate = previous;
    }
    publishCrashLines(c);
  }
  if (startSender) startNamedThread("kestrix.crash-sender", senderLoop).detach();
}

bool isStarted() {
  Client& c = client();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.started;
}

void configureScope(const ScopeCallback& callback) {
  Client& c = client();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!c.started || !callback) return;
  callback(c.scope);
  publishCrashLines(c);
}

void captureMessage(const std::string& message, const ScopeCallback& callback) {
  Event event;
  event.kind = "message";
  event.message = message;
  event.level = "info";
  capture(std::move(event), callback);
}

void captureError(const ErrorInfo& error, const ScopeCallback& callback) {
  Event event;
  event.kind = "error";
  event.message = error.description;
  event.error = error;
  event.level = "error";
  capture(std::move(event), callback);
}

bool flush(double timeoutSeconds) {
  Client& c = client();
  std::unique_lock<std::mutex> lock(c.mutex);
  auto idle = [&] { return c.queue.empty() && c.inFlight == 0; };
  if (idle()) return true;
  if (!(timeoutSeconds > 0)) return false;
  return c.drained.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), idle);
}

}  // namespace kestrix::crash
