#pragma once
// The queue of rendered events waiting for the sender thread. It is bounded in events and in
// bytes: when a new event would pass either bound, the oldest events are dropped (the newest
// is always kept) and counted, so an endpoint that does not answer cannot make the queue
// grow without end. Not synchronised: the client's lock guards it.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/crash/CrashSpool.h"
#include "platform/crash/Transport.h"

namespace kestrix::crash {

struct QueuedReport {
  std::shared_ptr<Transport> transport;
  std::string json;
  // Set for an event read back from the crash spool; dropping it gives the file back.
  std::unique_ptr<SpoolClaim> claim;
};

class ReportQueue {
 public:
  ReportQueue(std::size_t maxReports, std::size_t maxBytes) { setLimits(maxReports, maxBytes); }

  void setLimits(std::size_t maxReports, std::size_t maxBytes);
  // Appends `report`, dropping the oldest reports while a bound is passed.
  void push(QueuedReport report);
  // Takes the oldest report; none when empty.
  std::optional<QueuedReport> pop();

  bool empty() const { return reports_.empty(); }
  std::size_t size() const { return reports_.size(); }
  std::size_t bytes() const { return bytes_; }
  // Events dropped since the last call (events read back from the spool are not lost when
  // dropped, so they are not counted); resets the count.
  std::size_t takeDropped();

 private:
  void trim();

  std::deque<QueuedReport> reports_;
  std::size_t maxReports_ = 1;
  std::size_t maxBytes_ = 0;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace kestrix::crash
