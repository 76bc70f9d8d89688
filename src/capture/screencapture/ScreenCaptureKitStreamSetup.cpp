// Finds the display to capture audio from, waiting for screen-recording permission when the first
// lookup is declined, and builds an audio-only stream for that display. awaitShareableContent
// turns the platform's callback lookup into a blocking call, which ends early once liveToken_ no
// longer matches the start's token. getMainDisplayWithPermissionHandling looks once. On a declined
// answer it reports a warning and lets waitForTCCGrant repeat the lookup until access is granted,
// the wait times out or the start is abandoned, then it looks again. setupScreenCaptureStream
// publishes the stream on processingQueue and routes audio buffers onto that queue.
#define KESTRIX_LOG_UNIT "ScreenCaptureKitAudioService"
// The display lookup with the screen-recording permission wait, and the audio-only stream
// set-up.
#include <cmath>
#include <utility>

#include "capture/screencapture/ScreenCaptureKitAudioService.h"
#include "capture/screencapture/ScreenCaptureKitInternal.h"
#include "devices/AudioCaptureError.h"
#include "logging/Logger.h"
#include "platform/Clock.h"
#include "platform/ProcessInfo.h"

namespace kestrix {

using platform::AudioFormat;
using platform::PlatformError;

namespace {

// Both values are seconds: the poll interval becomes nanoseconds below, and the timeout is
// compared with monotonicNow() differences.
constexpr double kPermissionPollInterval = 1.0;
constexpr double kPermissionTimeout = 60.0;

// Joins the IDs for the log, e.g. displays 1 and 5 give "1, 5"; no displays give an empty string.
std::string displayIds(const platform::ShareableContent& content) {
  std::string out;
  for (const auto& d : content.displays) {
    if (!out.empty()) out += ", ";
    out += std::to_string(d.displayID);
  }
  return out;
}

// Returns a copy of the first display whose ID matches, or nullopt when none does.
std::optional<platform::Display> findDisplay(const platform::ShareableContent& content, platform::DisplayID id) {
  for (const auto& d : content.displays) {
    if (d.displayID == id) return d;
  }
  return std::nullopt;
}

PlatformError displayNotFound() { return PlatformError{"ScreenCapture", 2, "Display not found"}; }

// Only this domain and code pair counts as a refused permission; any other error ends the start
// instead of waiting.
bool isUserDeclined(const PlatformError& error) {
  return error.domain == platform::kSCStreamErrorDomain && error.code == platform::kSCStreamErrorUserDeclined;
}

}  // namespace

ScreenCaptureKitAudioService::ContentResult ScreenCaptureKitAudioService::awaitShareableContent(
    std::uint64_t token) {
  // The answer of this one request, guarded by waitMutex_. A stop wakes the wait through the
  // same condition; an answer that comes after the start gave up is stored and never read.
  auto answer = std::make_shared<std::optional<ContentResult>>();
  // The callback holds only a weak reference, so an answer arriving after the service is destroyed
  // does nothing.
  const std::weak_ptr<ScreenCaptureKitAudioService> weak = weak_from_this();
  platform::getShareableContent(
      [weak, answer](std::optional<platform::ShareableContent> content, std::optional<PlatformError> error) {
        const auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard lock(self->waitMutex_);
          // Keeps the first answer should the callback run more than once.
          if (answer->has_value()) return;
          *answer = ContentResult{std::move(content), std::move(error)};
        }
        self->waitChanged_.notify_all();
      });
  std::unique_lock lock(waitMutex_);
  // The predicate covers spurious wake-ups and also returns when a stop or a later start changes
  // liveToken_.
  waitChanged_.wait(lock, [&] { return answer->has_value() || liveToken_ != token; });
  // Abandonment wins even if an answer arrived at the same moment.
  if (liveToken_ != token) throw screencapture_detail::CaptureAbandoned();
  return **answer;
}

platform::Display ScreenCaptureKitAudioService::getMainDisplayWithPermissionHandling(
    std::optional<platform::DisplayID> displayId, std::uint64_t token) {
  // Without an explicit ID the main display is the target.
  const platform::DisplayID targetId = displayId ? *displayId : platform::mainDisplayID();
  const ContentResult first = awaitShareableContent(token);
  PlatformError error;
  if (first.content) {
    LOG_DEBUG("Available displays (IDs): " + displayIds(*first.content));
    if (auto display = findDisplay(*first.content, targetId)) {
      reportStartStatus(token, "status", "ScreenCaptureKit access verified.");
      return *display;
    }
    error = displayNotFound();
  } else {
    // A failure without an error object still gets an error, so it can be classified below.
    error = first.error.value_or(PlatformError{platform::kSCStreamErrorDomain, -3802, "Unknown error"});
  }

  if (!isUserDeclined(error)) {
    throw TextError("Failed to get ScreenCaptureKit shareable content: " + error.localizedDescription);
  }
  reportStartStatus(token, "warning",
                    "Waiting for Screen & System Audio Recording permission... Please grant access in the dialog.");
  // Returns only after a lookup succeeds; a timeout, a stop or any other error throws instead.
  waitForTCCGrant(kPermissionPollInterval, kPermissionTimeout, token);
  // The content seen by the successful poll is not kept, so the displays are looked up once more.
  const ContentResult again = awaitShareableContent(token);
  if (!again.content) {
    throw PlatformErrorException(
        again.error.value_or(PlatformError{platform::kSCStreamErrorDomain, -3802, "Unknown error"}));
  }
  LOG_DEBUG("Available displays (IDs) after waiting: " + displayIds(*again.content));
  if (auto display = findDisplay(*again.content, targetId)) return *display;
  throw PlatformErrorException(displayNotFound());
}

void ScreenCaptureKitAudioService::waitForTCCGrant(double pollInterval, double timeout, std::uint64_t token) {
  const double startTime = platform::monotonicNow();
  while (true) {
    const double elapsed = platform::monotonicNow() - startTime;
    // Written negated so that a NaN elapsed time also counts as timed out.
    if (!(elapsed < timeout)) {
      reportStartStatus(token, "error", "Timed out waiting for Screen & System Audio Recording permission.");
      throw TextError("Timed out waiting for ScreenCaptureKit permission.");
    }
    ContentResult result;
    try {
      result = awaitShareableContent(token);
    } catch (const screencapture_detail::CaptureAbandoned&) {
      // Abandonment during the wait surfaces as a stop rather than as the internal
      // CaptureAbandoned signal.
      throw CaptureStoppedError(kStoppedWhileWaitingForPermission);
    }
    if (result.content) {
      reportStartStatus(token, "status", "Screen & System Audio Recording permission granted.");
      return;
    }
    const PlatformError error =
        result.error.value_or(PlatformError{platform::kSCStreamErrorDomain, -3802, "Unknown error"});
    if (!isUserDeclined(error)) {
      reportStartStatus(token, "error",
                        "Unexpected error while waiting for ScreenCaptureKit permission: " + error.localizedDescription);
      throw PlatformErrorException(error);
    }
    // Rounds down to whole nanoseconds: 1.0 s gives 1000000000 ns, so the sleep is 1.0 s.
    const double nanoseconds = std::floor(pollInterval * 1000000000.0);
    // The capture flag of this very start: a stop (and any later start) ends the wait at once.
    if (!sleepUnlessAbandoned(token, nanoseconds / 1000000000.0)) {
      throw CaptureStoppedError(kStoppedWhileWaitingForPermission);
    }
  }
}

std::shared_ptr<platform::Stream> ScreenCaptureKitAudioService::setupScreenCaptureStream(
    const platform::Display& display, const AudioFormat&, double sampleRate) {
  platform::StreamConfiguration configuration;
  configuration.capturesAudio = true;
  configuration.excludesCurrentProcessAudio = true;
  configuration.sampleRate = static_cast<std::int64_t>(sampleRate);
  // The microphone field is set only on systems at 15.0 or later.
  if (platform::isOperatingSystemAtLeast(15, 0, 0)) configuration.captureMicrophone = false;
  // The smallest video settings: a 2x2 frame at one frame per second, with no cursor or scaling,
  // since only an audio output is added below.
  configuration.width = 2;
  configuration.height = 2;
  configuration.minimumFrameInterval = platform::MediaTime{1, 1};
  configuration.queueDepth = 3;
  configuration.pixelFormat = platform::fourCC("BGRA");
  configuration.showsCursor = false;
  configuration.scalesToFit = false;

  // The filter captures the whole display, with no excluded applications or windows.
  const auto filter = platform::ContentFilter::initWithDisplay(display, {}, {});
  auto stream = platform::Stream::create(filter, configuration, weak_from_this());
  // Stored before the null check, so a failed creation also replaces any earlier stream with null.
  processingQueue.sync([&] { scStream = stream; });
  if (!stream) throw TextError("Failed to create SCStream.");

  const std::weak_ptr<ScreenCaptureKitAudioService> weak = weak_from_this();
  // Each sample block is moved onto processingQueue while the service lives, and dropped once it
  // is gone.
  platform::SampleHandlerQueue queue = [weak](std::function<void()> block) {
    if (auto self = weak.lock()) self->processingQueue.async(std::move(block));
  };
  std::optional<PlatformError> error;
  // The call fills `error` on failure; the fallback covers a failure that leaves it empty.
  if (!stream->addStreamOutput(weak_from_this(), platform::StreamOutputType::audio, std::move(queue), &error)) {
    throw PlatformErrorException(
        error.value_or(PlatformError{platform::kSCStreamErrorDomain, -3812, "The stream output could not be added."}));
  }
  return stream;
}

}  // namespace kestrix
