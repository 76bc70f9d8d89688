/*
 * Implements the system version string, the device listing, the two permission probes and the
 * sample arithmetic. Each permission probe hands the answer from a platform completion to the
 * blocked caller through a shared OneShot, which the completion lambda also holds. The microphone
 * probe polls a give-up callback while it waits; the screen-capture probe waits without limit. The
 * device listing reads the ids, then each device's name, UID and channel counts, and skips devices
 * that have no channels or cannot be read.
 */
#include "devices/Helpers.h"

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "devices/AudioCaptureError.h"
#include "devices/CoreAudioUtils.h"
#include "platform/Authorization.h"
#include "platform/Clock.h"
#include "platform/ProcessInfo.h"
#include "platform/ShareableContent.h"
#include "runtime/LineWriter.h"

namespace kestrix {

namespace {

// A one-shot answer handed from a platform completion to a blocked caller. Only the first
// answer counts; a completion that comes again is ignored.
template <class T>
class OneShot {
 public:
  void deliver(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second delivery returns without notifying, so the first value stands.
    if (value_) return;
    value_ = std::move(value);
    cv_.notify_all();
  }
  T wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers both spurious wakeups and a deliver that happened before the wait
    // began.
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }
  // Waits for the answer, asking `giveUp` (without the lock held) every `pollSeconds` of
  // machine time; absent once it answered true before the answer came.
  std::optional<T> waitUnless(const std::function<bool()>& giveUp, double pollSeconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (value_) return value_;
      if (giveUp) {
        // The lock is dropped around giveUp so that a completion can deliver in the meantime. The
        // value is rechecked after relocking, so an answer that arrived during the call wins over
        // a stop.
        lock.unlock();
        const bool stop = giveUp();
        lock.lock();
        if (value_) return value_;
        if (stop) return std::nullopt;
      }
      // Woken by deliver's notify or after the poll period, the loop checks the value and asks
      // giveUp again. With no giveUp, this is a plain unbounded wait.
      platform::waitFor(cv_, lock, pollSeconds, [&] { return value_.has_value(); });
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Stays empty until the first deliver; it is never reset.
  std::optional<T> value_;
};

}  // namespace

std::string getOperatingSystemVersion() {
  const auto v = platform::operatingSystemVersion();
  return std::to_string(v.majorVersion) + "." + std::to_string(v.minorVersion) + "." + std::to_string(v.patchVersion);
}

std::vector<DeviceInfo> getAudioDevices() {
  // This reuses the same id-list reader as readAllDeviceIDs, only with this listing's own error
  // texts.
  const auto ids = detail::readIDList(platform::kAudioHardwarePropertyDevices,
                                      "Failed to get size for audio devices property", "Failed to get audio device IDs");
  std::vector<DeviceInfo> devices;
  for (AudioObjectID id : ids) {
    const AudioObject device{id};
    std::string name;
    std::string uid;
    // A device whose name or UID cannot be read is still listed, under placeholder text.
    try {
      name = device.readDeviceName();
    } catch (const std::exception&) {
      name = "Unknown Device Name";
    }
    try {
      uid = device.readDeviceUID();
    } catch (const std::exception&) {
      uid = "Unknown UID";
    }
    int inputs = 0;
    int outputs = 0;
    // Both counts sit in one try, so a throw from either skips the device. countChannels throws
    // only when the data read fails and returns 0 for size problems.
    try {
      inputs = detail::countChannels(id, platform::kAudioObjectPropertyScopeInput);
      outputs = detail::countChannels(id, platform::kAudioObjectPropertyScopeOutput);
    } catch (const std::exception& e) {
      standardError().writeLine("[Helpers] Warning: Failed to get properties for device ID " + std::to_string(id) +
                                ": " + e.what());
      continue;
    }
    // A device with zero channels in both scopes is not listed.
    if (inputs < 1 && outputs < 1) continue;
    devices.push_back(DeviceInfo{id, name, uid, inputs, outputs});
  }
  return devices;
}

void ensureMicrophonePermission(const std::function<bool()>& shouldGiveUp) {
  const int status = platform::authorizationStatus();
  switch (status) {
    case platform::kAuthorizationStatusAuthorized: return;
    case platform::kAuthorizationStatusRestricted:
    case platform::kAuthorizationStatusDenied: throw AudioCaptureError::permissionDenied("Microphone");
    case platform::kAuthorizationStatusNotDetermined: {
      // Nobody is waiting for capture any more: the user is not asked.
      if (shouldGiveUp && shouldGiveUp()) throw CaptureStoppedError(kStoppedWhileWaitingForPermission);
      // A shared owner lets the completion deliver after this function has returned on give-up
      // without touching freed storage.
      auto answer = std::make_shared<OneShot<bool>>();
      platform::requestAccess([answer](bool granted) { answer->deliver(granted); });
      // Absent only when shouldGiveUp answered true first; with no callback, this waits until the
      // user answers.
      const std::optional<bool> granted = answer->waitUnless(shouldGiveUp, kMicrophonePermissionPollSeconds);
      if (!granted) throw CaptureStoppedError(kStoppedWhileWaitingForPermission);
      if (!*granted) throw AudioCaptureError::permissionDenied("Microphone");
      return;
    }
    // Any status value outside the four handled cases is a setup failure.
    default: throw AudioCaptureError::setupFailed("Unknown microphone permission status.");
  }
}

std::string getScreenCapturePermissionStatus() {
  auto answer = std::make_shared<OneShot<bool>>();
  platform::getShareableContent(
      [answer](std::optional<platform::ShareableContent> content, std::optional<platform::PlatformError> error) {
        // The probe counts as granted only when content arrived together with no error.
        answer->deliver(content.has_value() && !error.has_value());
      });
  return answer->wait() ? "granted" : "denied";
}

double avgAbsInt16FirstChannel(const platform::PcmBuffer& buffer) {
  if (buffer.format().commonFormat() != platform::AudioCommonFormat::pcmFormatInt16) return -1;
  const auto* channels = buffer.int16ChannelData();
  // The channel count is checked before channels[0] is indexed.
  if (channels == nullptr || buffer.format().channelCount() == 0) return -1;
  const std::int16_t* samples = channels[0];
  const std::uint32_t n = buffer.frameLength();
  if (n == 0 || samples == nullptr) return 0;
  const std::uint32_t stride = buffer.stride();
  std::int64_t sum = 0;
  // First-channel samples lie `stride` apart; the index is computed in size_t so i * stride cannot
  // wrap at 32 bits. Widening to int32 before abs makes -32768 count as 32768.
  for (std::uint32_t i = 0; i < n; ++i) sum += std::abs(static_cast<std::int32_t>(samples[std::size_t{i} * stride]));
  return static_cast<double>(sum) / static_cast<double>(n);
}

double avgAbsInt16(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0;
  std::int64_t sum = 0;
  // The same widening as above; the sum is 64-bit so long spans cannot overflow.
  for (std::int16_t s : samples) sum += std::abs(static_cast<std::int32_t>(s));
  return static_cast<double>(sum) / static_cast<double>(samples.size());
}

void crossFadeAndShrink(std::vector<std::int16_t>& buffer, std::int64_t dropStart, std::int64_t dropCount,
                        std::int64_t fadeLength) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const auto count = static_cast<std::int64_t>(buffer.size());
  // Caller errors change nothing: negative values, a start past the end, sums that overflow.
  if (dropStart < 0 || dropCount < 0 || fadeLength < 0 || dropStart > count) return;
  // With these bounds, dropStart + dropCount and 2 * fadeLength below cannot overflow.
  if (dropCount > kMax - dropStart || fadeLength > kMax / 2) return;

  const auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(dropStart);
  // Example: dropCount 10, fadeLength 4. tailStart is 6, t runs 0, 0.25, 0.5, 0.75, and faded[i]
  // mixes segment[6+i]*t with segment[i]*(1-t). Ten samples are removed and four inserted, so the
  // buffer shrinks by 6.
  if (dropCount >= 2 * fadeLength && dropStart + dropCount <= count) {
    // The segment is copied before erase, which invalidates iterators into it.
    const std::vector<std::int16_t> segment(begin, begin + static_cast<std::ptrdiff_t>(dropCount));
    const auto tailStart = static_cast<std::size_t>(dropCount - fadeLength);
    std::vector<std::int16_t> faded(static_cast<std::size_t>(fadeLength));
    for (std::size_t i = 0; i < faded.size(); ++i) {
      // t starts at 0 and stays below 1, so the first faded sample equals the segment's head. With
      // fadeLength 0 the loop never runs, so there is no division by zero.
      const float t = static_cast<float>(i) / static_cast<float>(fadeLength);
      const float fromTail = static_cast<float>(segment[tailStart + i]) * t;
      const float fromHead = static_cast<float>(segment[i]) * (1.0f - t);
      const float value = std::round(fromTail + fromHead);  // ties away from zero
      faded[i] = static_cast<std::int16_t>(std::clamp(value, -32768.0f, 32767.0f));
    }
    const auto end = buffer.erase(begin, begin + static_cast<std::ptrdiff_t>(dropCount));
    // The insert uses the iterator returned by erase, because `begin` is no longer valid.
    buffer.insert(end, faded.begin(), faded.end());
    return;
  }
  // The fallback clips to the buffer's end. For example, with 5 samples, dropStart 3 and dropCount
  // 10, it removes 2.
  const std::int64_t end = std::min(count, dropStart + dropCount);
  buffer.erase(begin, buffer.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace kestrix
