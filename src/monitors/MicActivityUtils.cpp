#include "monitors/MicActivityUtils.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "devices/CoreAudioUtils.h"
#include "logging/Logger.h"
#include "platform/AudioHardware.h"
#include "platform/ProcessInfo.h"

namespace kestrix {

using namespace kestrix::platform;

namespace {

constexpr AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return AudioObjectPropertyAddress{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// A string property as text; empty when it cannot be read or is empty. The delivered
// reference is ours and released here.
std::string readStringOrEmpty(AudioObjectID object, AudioObjectPropertySelector selector) {
  StringRef value = nullptr;
  try {
    value = AudioObject{object}.read<StringRef>(globalAddress(selector), nullptr);
  } catch (const std::exception&) {
    return {};
  }
  std::string text = stringToStd(value);
  stringRelease(value);
  return text;
}

// ---- white space ----

// White space and line breaks, UTF-8 encoded: U+0009 to U+000D, the space separators (U+0020,
// U+00A0, U+1680, U+2000 to U+200A, U+202F, U+205F, U+3000), U+0085 and the line and paragraph
// separators U+2028 and U+2029. A request id is ASCII, so matching these byte sequences at
// either end trims exactly what decoding the text first would trim.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trimWhiteSpaceAndNewlines(std::string_view text) {
  auto leading = [&text] {
    for (const auto space : kWhiteSpace) {
      if (text.starts_with(space)) return space.size();
    }
    return size_t{0};
  };
  auto trailing = [&text] {
    for (const auto space : kWhiteSpace) {
      if (text.ends_with(space)) return space.size();
    }
    return size_t{0};
  };
  while (const size_t n = leading()) text.remove_prefix(n);
  while (const size_t n = trailing()) text.remove_suffix(n);
  return text;
}

}  // namespace

// ---- probes ----

namespace MicActivity {

MicStatusData statusViaProcessList() {
  std::vector<AudioObjectID> processes;
  try {
    processes = AudioObject::readProcessObjectIDs();
  } catch (const std::exception& error) {
    LOG_WARNING(std::string("Failed to read audio process list: ") + error.what());
    return statusViaDefaultInputDevice();
  }

  std::vector<MicProcessInfo> apps;
  for (const AudioObjectID process : processes) {
    const AudioObject object{process};
    std::uint32_t runningInput = 0;
    try {
      runningInput = object.read<std::uint32_t>(globalAddress(kAudioProcessPropertyIsRunningInput), 0);
    } catch (const std::exception&) {
      continue;
    }
    if (runningInput == 0) continue;

    std::int32_t pid = -1;
    try {
      pid = object.read<std::int32_t>(globalAddress(kAudioProcessPropertyPID), -1);
    } catch (const std::exception&) {
      pid = -1;
    }

    std::string bundleId = readStringOrEmpty(process, kAudioProcessPropertyBundleID);
    MicProcessInfo info;
    if (!bundleId.empty()) info.bundleId = std::move(bundleId);
    info.pid = pid;
    apps.push_back(std::move(info));
  }

  MicStatusData data;
  data.active = !apps.empty();
  data.apps = std::move(apps);
  return data;
}

MicStatusData statusViaDefaultInputDevice() {
  MicStatusData data;
  try {
    const AudioObjectID device = AudioObject::readDefaultInputDevice();
    const auto running =
        AudioObject{device}.read<std::uint32_t>(globalAddress(kAudioDevicePropertyDeviceIsRunningSomewhere), 0);
    data.active = running != 0;
  } catch (const std::exception& error) {
    LOG_WARNING(std::string("Failed to read default input device running state: ") + error.what());
    data.active = false;
  }
  return data;
}

MicStatusData currentStatus() {
  return isOperatingSystemAtLeast(14, 0, 0) ? statusViaProcessList() : statusViaDefaultInputDevice();
}

}  // namespace MicActivity

// ---- request ids ----

std::optional<std::int64_t> parseMicRequestId(std::string_view line) {
  const std::string_view text = trimWhiteSpaceAndNewlines(line);
  if (text.empty()) return std::nullopt;

  size_t pos = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    pos = 1;
  }
  if (pos == text.size()) return std::nullopt;

  // Accumulate towards the sign so that the most negative value fits.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (negative) {
      if (value < (kMin + digit) / 10) return std::nullopt;
      value = value * 10 - digit;
    } else {
      if (value > (kMax - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace kestrix
