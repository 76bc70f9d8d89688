/*
 * Keeps reports oldest first with a running total of their JSON bytes: push adds a report and then
 * trims, pop subtracts the size of the report it takes, and setLimits trims again under the new
 * bounds.
 */
#include "platform/crash/ReportQueue.h"

#include <algorithm>
#include <utility>

namespace kestrix::crash {

void ReportQueue::setLimits(std::size_t maxReports, std::size_t maxBytes) {
  maxReports_ = std::max<std::size_t>(maxReports, 1);
  maxBytes_ = maxBytes;
  trim();
}

void ReportQueue::push(QueuedReport report) {
  bytes_ += report.json.size();
  reports_.push_back(std::move(report));
  trim();
}

std::optional<QueuedReport> ReportQueue::pop() {
  if (reports_.empty()) return std::nullopt;
  QueuedReport first = std::move(reports_.front());
  reports_.pop_front();
  bytes_ -= first.json.size();
  return first;
}

std::size_t ReportQueue::takeDropped() { return std::exchange(dropped_, 0); }

void ReportQueue::trim() {
  // Stops at one report, so a single report larger than maxBytes_ is still kept.
  while (reports_.size() > 1 && (reports_.size() > maxReports_ || bytes_ > maxBytes_)) {
    if (!reports_.front().claim) ++dropped_;
    bytes_ -= reports_.front().json.size();
    reports_.pop_front();
  }
}

}  // namespace kestrix::crash
