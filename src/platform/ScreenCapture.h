#pragma once
// Screen-capture streams: a content filter (what to capture), a stream configuration (how),
// and the stream itself, which hands its sample buffers to registered outputs on a queue the
// caller gives and tells its delegate when it stops because of an error.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/AudioHardware.h"
#include "platform/SampleBuffer.h"
#include "platform/ShareableContent.h"

namespace kestrix::platform {

struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  bool operator==(const MediaTime&) const = default;
};

struct StreamConfiguration {
  bool capturesAudio = false;
  bool excludesCurrentProcessAudio = false;
  std::int64_t sampleRate = 48000;
  std::int64_t channelCount = 2;
  // Absent: left as the platform has it (the property exists from macOS 15.0 on).
  std::optional<bool> captureMicrophone;
  std::int64_t width = 1920;
  std::int64_t height = 1080;
  MediaTime minimumFrameInterval;
  std::int64_t queueDepth = 8;
  std::uint32_t pixelFormat = fourCC("BGRA");
  bool showsCursor = true;
  bool scalesToFit = false;
};

struct RunningApplication {
  std::int32_t processID = 0;
};
struct Window {
  std::uint32_t windowID = 0;
};

struct ContentFilter {
  Display display;
  std::vector<RunningApplication> excludedApplications;
  std::vector<Window> exceptedWindows;

  static ContentFilter initWithDisplay(const Display& display, std::vector<RunningApplication> excludingApplications,
                                       std::vector<Window> exceptingWindows) {
    return ContentFilter{display, std::move(excludingApplications), std::move(exceptingWindows)};
  }
};

enum class StreamOutputType : std::int64_t { screen = 0, audio = 1, microphone = 2 };

class Stream;

// Receives the stream's sample buffers, on the sample handler queue given at registration.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void streamDidOutputSampleBuffer(Stream& stream, const SampleBufferRef& sampleBuffer,
                                           StreamOutputType type) = 0;
};

// Told when the stream stops because of an error; called on a thread of the platform's own.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void streamDidStopWithError(Stream& stream, const PlatformError& error) = 0;
};

// Runs a block on the caller's queue (asynchronously, in order).
using SampleHandlerQueue = std::function<void(std::function<void()> block)>;

using StreamCompletion = std::function<void(std::optional<PlatformError> error)>;

// A capture stream. It holds its delegate and outputs weakly. Releasing the last reference
// ends the stream's deliveries.
class Stream {
 public:
  // Null when no stream can be made.
  static std::shared_ptr<Stream> create(const ContentFilter& filter, const StreamConfiguration& configuration,
                                        std::weak_ptr<StreamDelegate> delegate);

  virtual ~Stream() = default;

  // Registers an output for one type of sample buffer, delivered through `queue`. False (with
  // *error set) when it cannot be added.
  virtual bool addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type, SampleHandlerQueue queue,
                               std::optional<PlatformError>* error) = 0;

  // Starts or stops the capture; the completion is called once, on another thread, with the
  // error if it failed.
  virtual void startCapture(StreamCompletion completion) = 0;
  virtual void stopCapture(StreamCompletion completion) = 0;
};

}  // namespace kestrix::platform
