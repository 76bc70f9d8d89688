#include "platform/crash/CrashReporter.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/crash/CrashHandler.h"
#include "platform/crash/CrashSpool.h"
#include "platform/crash/ReportQueue.h"
#include "platform/crash/Transport.h"
#include "runtime/LineWriter.h"
#include "runtime/NamedThread.h"

namespace kestrix::crash {

namespace {

// How many events left by earlier processes one start takes from the crash spool; the rest
// wait for later starts.
constexpr std::size_t kSpoolEventsPerStart = 16;
// Crashes kept for later starts at most: an endpoint that stays wrong never fills the disk.
constexpr std::size_t kSpoolCapacity = 50;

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
  ReportQueue queue{Options{}.maxQueuedEvents, Options{}.maxQueuedBytes};
  std::size_t inFlight = 0;
  std::mt19937_64 random{std::random_device{}()};
  detail::CrashTarget crashTarget;
  // Every spool directory ever opened, kept open: a crash handler may still use its
  // descriptor after a restart of the client.
  std::vector<std::pair<std::string, std::shared_ptr<SpoolDirectory>>> spools;
  std::terminate_handler previousTerminate = nullptr;
};

Client& client() {
  static Client* c = new Client();
  return *c;
}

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
    c.queue.push(QueuedReport{std::move(transport), std::move(json), nullptr});
  }
  c.wake.notify_one();
}

void captureDropReport(std::size_t dropped) {
  Event event;
  event.kind = "message";
  event.message = "Dropped " + std::to_string(dropped) + " events: the reporting queue was full";
  event.level = "warning";
  capture(std::move(event), [dropped](Scope& scope) {
    scope.setContext("reporting", {{"dropped_events", dropped}});
  });
}

void senderLoop() {
  Client& c = client();
  std::unique_lock<std::mutex> lock(c.mutex);
  for (;;) {
    c.wake.wait(lock, [&] { return !c.queue.empty(); });
    QueuedReport next = std::move(*c.queue.pop());
    ++c.inFlight;
    Options options = c.options;
    lock.unlock();
    const SendResult result = next.transport->send(next.json);
    if (result != SendResult::sent) debugLine(options, "an event could not be delivered");
    if (next.claim && result != SendResult::failed) next.claim->remove();
    next.claim.reset();  // a claim that was not removed is pending again
    lock.lock();
    if (c.queue.empty()) {
      if (const std::size_t dropped = c.queue.takeDropped(); dropped > 0) {
        // Still in flight, so a flush waits for this report too.
        lock.unlock();
        captureDropReport(dropped);
        lock.lock();
      }
    }
    --c.inFlight;
    if (c.queue.empty() && c.inFlight == 0) c.drained.notify_all();
  }
}

// ---- Crashes ----------------------------------------------------------------------------

// Renders one crash event per crash signal from the current scope and publishes them for the
// handlers. Called with the lock held.
void publishCrashEvents(Client& c) {
  if (!c.crashTarget.usable()) {
    detail::withdrawCrashEvents();
    return;
  }
  std::vector<std::string> events;
  for (int sig : detail::crashSignals()) {
    Event e;
    e.kind = "crash";
    e.message = std::string("Fatal signal ") + detail::signalName(sig);
    e.level = c.scope.level ? c.scope.level : std::optional<std::string>("fatal");
    if (!c.scope.tags.empty()) e.tags = c.scope.tags;
    e.contexts = c.scope.contexts;
    e.release = c.options.releaseName;
    e.eventId = newEventId(c);
    e.timestamp = detail::kTimestampMarker;
    if (c.options.beforeSend) e = c.options.beforeSend(std::move(e));
    e.timestamp = detail::kTimestampMarker;
    events.push_back(render(e, c.options.sendDefaultPii));
  }
  detail::publishCrashEvents(c.crashTarget, events);
}

// Records an uncaught C++ exception once, then hands over to the previous handler (which
// aborts; the abort is not recorded a second time).
void onTerminate() {
  Client& c = client();
  if (detail::claimCrashRecord()) {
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
    // The lock may be held by the thread that is terminating; then nothing is recorded rather
    // than a deadlock.
    std::unique_lock<std::mutex> lock(c.mutex, std::try_to_lock);
    if (lock.owns_lock() && c.started) {
      if (!c.scope.tags.empty()) event.tags = c.scope.tags;
      event.contexts = c.scope.contexts;
      const Options options = c.options;
      const detail::CrashTarget target = c.crashTarget;
      event.eventId = newEventId(c);
      lock.unlock();
      event.release = options.releaseName;
      event.timestamp = now();
      if (options.beforeSend) event = options.beforeSend(std::move(event));
      detail::writeCrashEvent(target, render(event, options.sendDefaultPii));
    }
  }
  std::terminate_handler previous = c.previousTerminate;
  if (previous != nullptr) previous();
  std::abort();
}

// The crash spool under `stateDirectory` (opened once per path), or null when it is refused.
std::shared_ptr<SpoolDirectory> spoolFor(Client& c, const Options& options) {
  const std::filesystem::path home = options.stateDirectory.empty() ? defaultStateHome() : options.stateDirectory;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const auto& [path, spool] : c.spools) {
      if (path == home.string()) return spool;
    }
  }
  std::string error;
  auto spool = SpoolDirectory::open(home, ::geteuid(), error);
  if (!spool) {
    debugLine(options, "crashes cannot be recorded: " + error);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(c.mutex);
  c.spools.emplace_back(home.string(), spool);
  return spool;
}

}  // namespace

void start(const std::function<void(Options&)>& configure) {
  Options options;
  if (configure) configure(options);
  std::string transportError;
  auto transport = makeTransport(options.endpoint,
                                 SendTimeouts{options.connectTimeoutSeconds, options.sendTimeoutSeconds},
                                 transportError);
  if (!transportError.empty()) debugLine(options, transportError);

  Client& c = client();
  // A remote endpoint cannot be reached from a signal handler: crashes wait in the spool.
  std::shared_ptr<SpoolDirectory> spool = transport->remote() ? spoolFor(c, options) : nullptr;
  bool startSender = false;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.options = std::move(options);
    c.scope = Scope{};
    c.transport = transport;
    c.queue.setLimits(c.options.maxQueuedEvents, c.options.maxQueuedBytes);
    c.started = true;
    startSender = !c.senderRunning;
    c.senderRunning = true;
    c.crashTarget = detail::CrashTarget{};
    if (transport->crashFd() >= 0) {
      c.crashTarget.appendFd = transport->crashFd();
    } else if (spool) {
      c.crashTarget.spoolFd = spool->fd();
      c.crashTarget.names = newSpoolFileNames(c.random());
    }
    detail::installCrashHandlers();
    if (c.options.attachUncaughtExceptions) {
      std::terminate_handler previous = std::set_terminate(onTerminate);
      if (previous != onTerminate) c.previousTerminate = previous;
    }
    publishCrashEvents(c);
  }
  if (spool) {
    spool->removeOldest(kSpoolCapacity);
    auto claims = spool->claimPending(kSpoolEventsPerStart);
    std::lock_guard<std::mutex> lock(c.mutex);
    for (auto& claim : claims) {
      std::string json = claim->json();
      c.queue.push(QueuedReport{transport, std::move(json), std::move(claim)});
    }
  }
  c.wake.notify_one();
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
  publishCrashEvents(c);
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
