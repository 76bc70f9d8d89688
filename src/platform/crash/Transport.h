#pragma once
// Where rendered events go. Chosen once per start from the endpoint:
//   http:// or https://  one POST per event (libcurl), Content-Type application/json
//   file://<dir>         one JSON line per event appended to <dir>/events-<pid>.jsonl
//   empty                events are dropped
// send() is called by the client's sender thread; the crash handlers only write to crashFd()
// (a file endpoint) or to the crash spool (a remote one).

#include <memory>
#include <string>

namespace kestrix::crash {

enum class SendResult {
  sent,      // delivered
  failed,    // not delivered this time (no answer, time-out, server error): worth a retry
  rejected,  // the endpoint refused the event itself: a retry would be refused too
};

// How long one delivery may take, in seconds.
struct SendTimeouts {
  double connect = 1.0;
  double total = 3.0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Delivers one event (a compact JSON object without newline).
  virtual SendResult send(const std::string& json) = 0;
  // The descriptor the crash signal handler may write a pre-formatted line to, or -1 when
  // crashes cannot be recorded there.
  virtual int crashFd() const { return -1; }
  // True when events leave the machine (a crash must then wait in the local spool).
  virtual bool remote() const { return false; }
};

// Makes the transport for `endpoint`. Unknown schemes give a transport that drops events.
// `error` receives a reason when the endpoint cannot be used (never the endpoint itself).
std::shared_ptr<Transport> makeTransport(const std::string& endpoint, const SendTimeouts& timeouts,
                                         std::string& error);

}  // namespace kestrix::crash
