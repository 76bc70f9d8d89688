#pragma once
// Observation of the simulated process taps, aggregate devices and I/O blocks (for tests).

#include <cstddef>
#include <string>
#include <vector>

namespace kestrix::sim {

struct CaptureObjectCounts {
  std::size_t taps = 0;        // process taps that exist
  std::size_t aggregates = 0;  // aggregate devices that exist
  std::size_t ioProcs = 0;     // registered I/O blocks
  std::size_t running = 0;     // I/O blocks whose device I/O runs
};
CaptureObjectCounts captureObjectCounts();

// The creations, starts, stops and destructions so far, in order, as words:
// "tapCreated", "aggregateCreated", "ioProcCreated", "deviceStarted", "deviceStopped",
// "ioProcDestroyed", "aggregateDestroyed", "tapDestroyed".
std::vector<std::string> captureObjectEvents();
void clearCaptureObjectEvents();

}  // namespace kestrix::sim
