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

// Unicode white space and line breaks (the space separators, U+0009 to U+000D, U+0085 and
// the line and paragraph separators).
bool isWhiteSpaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 sequence of `length` bytes at `p`; nothing for a malformed one.
std::optional<char32_t> decodeUtf8(const unsigned char* p, size_t length) {
  if (length == 1) return p[0] < 0x80 ? std::optional<char32_t>(p[0]) : std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return std::nullopt;
  }
  char32_t c;
  char32_t minimum;
  if (length == 2 && (p[0] & 0xE0) == 0xC0) {
    c = p[0] & 0x1FU;
    minimum = 0x80;
  } else if (length == 3 && (p[0] & 0xF0) == 0xE0) {
    c = p[0] & 0x0FU;
    minimum = 0x800;
  } else if (length == 4 && (p[0] & 0xF8) == 0xF0) {
    c = p[0] & 0x07U;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  for (size_t i = 1; i < length; ++i) c = (c << 6) | (p[i] & 0x3FU);
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

std::string_view trimWhiteSpaceAndNewlines(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    const size_t length = sequenceLength(bytes[begin]);
    if (length == 0 || begin + length > end) break;
    const auto c = decodeUtf8(bytes + begin, length);
    if (!c || !isWhiteSpaceOrNewline(*c)) break;
    begin += length;
  }
  while (end > begin) {
    // Step back over at most three continuation bytes to the lead byte.
    size_t lead = end - 1;
    while (lead > begin && end - lead < 4 && (bytes[lead] & 0xC0) == 0x80) --lead;
    const size_t length = end - lead;
    if (sequenceLength(bytes[lead]) != length) break;
    const auto c = decodeUtf8(bytes + lead, length);
    if (!c || !isWhiteSpaceOrNewline(*c)) break;
    end = lead;
  }
  return text.substr(begin, end - begin);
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
