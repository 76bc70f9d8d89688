// Reference-counted immutable strings handed out by string properties.
#include <atomic>
#include <string>

#include "platform/AudioHardware.h"

namespace kestrix::platform {

struct PlatformString {
  std::string text;
  // Starts at 1 for the reference returned by stringCreate. Each stringRetain adds one and each
  // stringRelease removes one.
  mutable std::atomic<std::int64_t> references{1};
};

namespace {
std::atomic<std::int64_t> liveStrings{0};
}

StringRef stringCreate(std::string_view text) {
  auto* s = new PlatformString{std::string(text)};
  liveStrings.fetch_add(1, std::memory_order_relaxed);
  return s;
}

StringRef stringRetain(StringRef s) {
  if (s != nullptr) s->references.fetch_add(1, std::memory_order_relaxed);
  return s;
}

void stringRelease(StringRef s) {
  if (s == nullptr) return;
  // fetch_sub returns the previous count, so 1 means this was the last reference. acq_rel makes
  // other threads' earlier uses happen before the delete.
  if (s->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    liveStrings.fetch_sub(1, std::memory_order_relaxed);
    delete s;
  }
}

std::string stringToStd(StringRef s) { return s == nullptr ? std::string() : s->text; }

// Counts strings created and not yet freed; for example, three creates and one final release give
// 2.
std::int64_t stringLiveCount() { return liveStrings.load(std::memory_order_relaxed); }

}  // namespace kestrix::platform
