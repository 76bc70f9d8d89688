// Authorisation, screen-capture shareable content and process facts of the simulated machine.
#include <unistd.h>

#include "platform/Authorization.h"
#include "platform/Clock.h"
#include "platform/ProcessInfo.h"
#include "platform/ShareableContent.h"
#include "platform/sim/Internal.h"

namespace kestrix::platform {

using namespace kestrix::sim::detail;
using kestrix::sim::ScreenPermission;

// Reads the microphone status under the state mutex and traces the value it returns.
int authorizationStatus() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  trace("call", "\"call\":\"authorizationStatus\",\"status\":" + std::to_string(s.microphone.status));
  return s.microphone.status;
}

// Settles the answer under the lock from the current microphone status, then delivers it through
// runLater. The delay is the configured one only when the status is not determined, and zero
// otherwise. Only a not-determined status asks the simulated user and can change the status.
void requestAccess(std::function<void(bool)> completion) {
  State& s = state();
  bool answer = false;
  bool asksUser = false;
  bool twice = false;
  double delay = 0;
  // The deferred answer changes the status only if s.generation still holds this value when the
  // answer arrives.
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.permissionRequests;
    trace("permissionRequested", "\"permission\":\"microphone\"");
    switch (s.microphone.status) {
      case kAuthorizationStatusNotDetermined:
        asksUser = true;
        answer = s.microphone.answer;
        delay = s.microphone.delay;
        break;
      case kAuthorizationStatusAuthorized: answer = true; break;
      // Any status other than not-determined or authorized answers false without asking.
      default: answer = false; break;
    }
    twice = s.microphone.answerTwice;
    generation = s.generation;
  }
  runLater(delay, [completion = std::move(completion), answer, asksUser, twice, generation] {
    if (asksUser) {
      // The user's answer decides the status from the moment it is given.
      State& st = state();
      std::lock_guard<std::mutex> lock(st.mutex);
      // Re-checks for not-determined so that the answer does not overwrite a status set in the
      // meantime.
      if (st.generation == generation && st.microphone.status == kAuthorizationStatusNotDetermined) {
        st.microphone.status = answer ? kAuthorizationStatusAuthorized : kAuthorizationStatusDenied;
      }
    }
    trace("permissionAnswered", std::string("\"permission\":\"microphone\",\"granted\":") + (answer ? "true" : "false"));
    if (!completion) return;
    completion(answer);
    // With answerTwice set, the completion runs a second time with the same answer.
    if (twice) completion(answer);
  });
}

// Reads the input-monitoring grant without counting a request or writing a trace line.
bool preflightListenEventAccess() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.inputMonitoring.granted;
}

bool requestListenEventAccess() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.permissionRequests;
  trace("permissionRequested", "\"permission\":\"inputMonitoring\"");
  const bool granted = s.inputMonitoring.granted;
  if (granted) return true;
  // The user answers the prompt later, never inside the call: the answer arrives after its
  // delay on the machine's scheduler thread, and only a yes changes the access.
  const bool answer = s.inputMonitoring.answer;
  const auto generation = s.generation;
  // The callback is scheduled while s.mutex is held and runs later at now plus the configured
  // delay. It takes the lock itself and does nothing if the generation has changed.
  scheduleLocked(s, platform::monotonicNow() + s.inputMonitoring.delay, [generation, answer] {
    State& st = state();
    std::lock_guard<std::mutex> answerLock(st.mutex);
    if (st.generation != generation) return;
    trace("permissionAnswered",
          std::string("\"permission\":\"inputMonitoring\",\"granted\":") + (answer ? "true" : "false"));
    if (answer && !st.inputMonitoring.granted) {
      st.inputMonitoring.granted = true;
      trace("permissionGranted", "\"permission\":\"inputMonitoring\"");
    }
  });
  // Returns false even when the pending answer is yes. The grant shows up only in
  // preflightListenEventAccess after the delay has passed.
  return false;
}

void getShareableContent(
    std::function<void(std::optional<ShareableContent>, std::optional<PlatformError>)> completion) {
  State& s = state();
  ScreenPermission screen;
  ShareableContent content;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    screen = s.screen;
    content.displays = s.displays;
    trace("shareableContentRequested");
  }
  // The screen settings and display list are copied under the lock, so a pending request reports
  // the snapshot and ignores changes made during its delay.
  runLater(screen.delay, [completion = std::move(completion), screen, content] {
    if (!completion) return;
    switch (screen.result) {
      case ScreenPermission::Result::granted: completion(content, std::nullopt); return;
      case ScreenPermission::Result::declined:
        completion(std::nullopt, PlatformError{kSCStreamErrorDomain, kSCStreamErrorUserDeclined,
                                               "The user declined TCCs for application, window, display capture"});
        return;
      case ScreenPermission::Result::error:
        completion(std::nullopt, PlatformError{kSCStreamErrorDomain, screen.errorCode, screen.errorDescription});
        return;
    }
  });
}

DisplayID mainDisplayID() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.mainDisplay;
}

OperatingSystemVersion operatingSystemVersion() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return OperatingSystemVersion{s.osMajor, s.osMinor, s.osPatch};
}

// Compares the version component by component. With 14.2.0, asking for (14, 1, 9) gives true
// because minor 2 > 1, and asking for (14, 2, 1) gives false because patch 0 < 1.
bool isOperatingSystemAtLeast(std::int64_t major, std::int64_t minor, std::int64_t patch) {
  const auto v = operatingSystemVersion();
  if (v.majorVersion != major) return v.majorVersion > major;
  if (v.minorVersion != minor) return v.minorVersion > minor;
  return v.patchVersion >= patch;
}

std::int32_t processIdentifier() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A configured pid of 0 means none was set, so the real process id is reported.
  return s.pid != 0 ? s.pid : static_cast<std::int32_t>(::getpid());
}

}  // namespace kestrix::platform
