#pragma once
// Crash and error reporting client. Events (messages, errors, crashes) carry a copy of the
// global scope (contexts and tags) and are handed to a transport chosen by the endpoint:
// http(s):// posts one JSON event per request, file://<dir> appends one JSON event per line
// to a file of its own per process, an empty endpoint sends nothing.
//
// Events wait in a bounded queue for one sender thread; when it is full the oldest are
// dropped, and once the queue has drained a message event of its own says how many
// ("Dropped N events: the reporting queue was full", level warning, with the context
// "reporting" {"dropped_events": N}).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrix::crash {

using Tags = std::map<std::string, std::string>;

// What an event's scope holds: contexts (JSON objects under a key), tags and a level.
struct Scope {
  std::map<std::string, nlohmann::json> contexts;
  Tags tags;
  std::optional<std::string> level;

  void setContext(const std::string& key, nlohmann::json value) { contexts[key] = std::move(value); }
  void setTag(const std::string& key, std::string value) { tags[key] = std::move(value); }
  void setLevel(std::string value) { level = std::move(value); }
};

// An error as the reporting service sees it.
struct ErrorInfo {
  std::string domain;
  long long code = 0;
  std::string description;
};

struct Event {
  std::string kind;                 // "message", "error" or "crash"
  std::string message;              // message text, error description or crash reason
  std::optional<ErrorInfo> error;   // for kind "error"
  std::optional<std::string> level;
  std::optional<Tags> tags;         // absent until a scope or the before-send hook sets it
  std::map<std::string, nlohmann::json> contexts;
  std::string release;
  std::string eventId;
  double timestamp = 0;
};

struct Options {
  std::string endpoint;
  bool attachUncaughtExceptions = false;
  bool sendDefaultPii = false;
  bool debug = false;
  double tracesSampleRate = 0.0;
  std::string releaseName;
  std::function<Event(Event)> beforeSend;

  // Limits of one delivery to a remote endpoint, in seconds: connecting, and the whole request.
  double connectTimeoutSeconds = 1.0;
  double sendTimeoutSeconds = 3.0;
  // Bounds of the queue of events waiting to be sent (the newest event is always kept).
  std::size_t maxQueuedEvents = 100;
  std::size_t maxQueuedBytes = 1024 * 1024;
  // The per-user state directory that holds the crash spool; empty: $XDG_STATE_HOME, else
  // ~/.local/state.
  std::filesystem::path stateDirectory;
};

using ScopeCallback = std::function<void(Scope&)>;

// Starts the client for the rest of the process; `configure` sets the options, in order.
// Installs the crash handlers: SIGILL, SIGTRAP, SIGABRT, SIGSEGV, SIGBUS and SIGFPE record one
// crash event, restore the default action and re-raise; with attachUncaughtExceptions, an
// uncaught C++ exception is recorded once before the abort. The handlers run on an alternate
// signal stack, so a stack overflow is recorded on every thread that has one. A crash event is
// a line the handler rendered beforehand: appended to the spool file of a file:// endpoint, or,
// for an http(s) endpoint, written as a file of its own to the private crash spool
// (<state directory>/kestrix/crashes). With an http(s) endpoint, start also claims the crash
// events that earlier processes left in the spool (a few per start, oldest first) and queues
// them; each file is removed once it was sent (or refused for good by the endpoint) and stays
// for a later start when sending fails.
// Calling it again replaces the options and starts from an empty global scope.
// The before-send hook runs on the capturing thread (and when crash events are pre-rendered,
// under the client's lock): it must not call back into the client.
void start(const std::function<void(Options&)>& configure);
bool isStarted();

// Changes the global scope that every later event carries.
void configureScope(const ScopeCallback& callback);

// Queues events. The callback works on a copy of the global scope made for this one event.
void captureMessage(const std::string& message, const ScopeCallback& callback = {});
void captureError(const ErrorInfo& error, const ScopeCallback& callback = {});

// Blocks until every queued event is sent or `timeoutSeconds` has passed; returns at once when
// nothing is pending. True when everything was sent.
bool flush(double timeoutSeconds);

// The endpoint built into this binary (a build setting); never logged or printed.
const std::string& builtInEndpoint();

}  // namespace kestrix::crash
