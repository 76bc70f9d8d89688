#pragma once
// Controls of the simulated screen-capture streams: injectable faults, counters, and the
// timeline events that concern streams:
//   {"at": 3, "event": "stopStreamWithError", "code": -3821, "description": "..."}
//       every running stream stops and tells its delegate (code and description optional)
//   {"at": 0, "event": "screenCaptureFaults", "create": 1, "addOutput": 0, "start": 2, "stop": 1}
//       the next N stream creations / output registrations / starts / stops fail

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/ShareableContent.h"

namespace kestrix::sim {

struct ScreenCaptureFaults {
  int createFailures = 0;
  int addOutputFailures = 0;
  int startFailures = 0;
  int stopFailures = 0;
  // Every audio buffer declares this many samples more than its bytes hold (a malformed buffer).
  std::uint32_t overstatedSamples = 0;
  // The next N audio buffers delivered are malformed: marked invalid, declaring zero samples,
  // or carrying no format description.
  int invalidBuffers = 0;
  int zeroSampleBuffers = 0;
  int undescribedBuffers = 0;
};

struct ScreenCaptureCounters {
  std::uint64_t created = 0;
  std::uint64_t started = 0;
  std::uint64_t stopped = 0;   // by stopCapture or by an error
  std::uint64_t released = 0;  // stream objects destroyed
  std::uint64_t running = 0;   // streams delivering now
};

// Replaces the pending faults.
void setScreenCaptureFaults(const ScreenCaptureFaults& faults);
ScreenCaptureCounters screenCaptureCounters();
// Clears faults and counters and the buffer sizes (back to 1024 frames).
void resetScreenCapture();
// Frames in the audio sample buffers a stream delivers, in turn (a single entry: a fixed
// size); with `shortLastBuffer` a stopping stream delivers the frames since its last buffer
// in one short buffer.
void setScreenCaptureBufferFrames(std::vector<std::uint32_t> frames, bool shortLastBuffer = false);
// A stream asked to stop goes on delivering for this many seconds of machine time; then it
// stops (traced "streamStopped") and the stop's completion is called. 0: at once.
void setScreenCaptureStopDelay(double seconds);

// Stops every running stream and calls each delegate with the error, on a thread of its own.
void stopStreamsWithError(const platform::PlatformError& error);

// The timeline entries above; nothing when `event` is none of them; throws
// std::invalid_argument (its text starts with `where`) for a malformed entry.
std::optional<std::function<void()>> screenCaptureTimelineAction(const nlohmann::json& entry, const std::string& event,
                                                                 const std::string& where);

}  // namespace kestrix::sim
