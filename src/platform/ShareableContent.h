#pragma once
// Screen-capture shareable content: the displays this process may capture. Asking for it is
// also how the screen-recording permission is probed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::platform {

// An error the platform hands to a completion: domain, code and localized description.
struct PlatformError {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;
};

constexpr const char* kSCStreamErrorDomain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
constexpr std::int64_t kSCStreamErrorUserDeclined = -3801;

using DisplayID = std::uint32_t;

struct Display {
  DisplayID displayID = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

struct ShareableContent {
  std::vector<Display> displays;
};

// Asks for the shareable content; the completion is called exactly once, on another thread,
// with the content or with an error (the user declined: code -3801).
void getShareableContent(
    std::function<void(std::optional<ShareableContent> content, std::optional<PlatformError> error)> completion);

// The id of the main display.
DisplayID mainDisplayID();

}  // namespace kestrix::platform
