#pragma once
// Crash and error reporting client. Events (messages, errors, crashes) carry a copy of the
// global scope (contexts and tags) and are handed to a transport chosen by the endpoint:
// http(s):// posts one JSON event per request, file://<dir> appends one JSON event per line
// to a file of its own per process, an empty endpoint sends nothing.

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
};

using ScopeCallback = std::function<void(Scope&)>;

// Starts the client for the rest of the process; `configure` sets the options, in order.
// Installs the crash handlers: SIGILL, SIGTRAP, SIGABRT, SIGSEGV, SIGBUS and SIGFPE record one
// crash event (file:// endpoints only: the handler can do no more than write a line it
// rendered beforehand), restore the default action and re-raise; with
// attachUncaughtExceptions, an uncaught C++ exception is recorded once before the abort.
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
