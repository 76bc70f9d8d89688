#pragma once
// Where rendered events go. Chosen once per start from the endpoint:
//   http:// or https://  one POST per event (libcurl), Content-Type application/json
//   file://<dir>         one JSON line per event appended to <dir>/events-<pid>.jsonl
//   empty                events are dropped
// send() is called by the client's sender thread and, while the process goes down, by the
// uncaught-exception handler; the crash signal handler only writes to crashFd().

#include <memory>
#include <string>

namespace kestrix::crash {

class Transport {
 public:
  virtual ~Transport() = default;
  // Delivers one event (a compact JSON object without newline); true on success.
  virtual bool send(const std::string& json) = 0;
  // The descriptor the crash signal handler may write a pre-formatted line to, or -1 when
  // crashes cannot be recorded without leaving the signal handler.
  virtual int crashFd() const { return -1; }
};

// Makes the transport for `endpoint`. Unknown schemes give a transport that drops events.
// `error` receives a reason when the endpoint cannot be used (never the endpoint itself).
std::shared_ptr<Transport> makeTransport(const std::string& endpoint, std::string& error);

}  // namespace kestrix::crash
