// get-info: one line with the OS version, the capture method this version calls for, the
// tool's version and the audio devices.
#include <optional>
#include <string>

#include "cli/Subcommands.h"
#include "devices/Helpers.h"
#include "platform/ProcessInfo.h"
#include "protocol/Json.h"
#include "protocol/Models.h"
#include "runtime/LineWriter.h"

namespace kestrix::cli {

namespace {
constexpr const char* kAppVersion = "0.0.6";
}

void runGetInfo() {
  InfoData data;
  data.osVersion = getOperatingSystemVersion();
  data.appVersion = kAppVersion;
  // 14.2 and later capture system audio through a process tap; every earlier version is
  // reported as the stream-capture method (below 13.0 capture itself is refused).
  data.captureMethod = platform::isOperatingSystemAtLeast(14, 2, 0) ? "CoreAudio" : "ScreenCaptureKit";
  try {
    data.devices = getAudioDevices();
  } catch (const std::exception& e) {
    data.error = std::string("Error listing audio devices: ") + e.what();
  }
  const std::optional<std::string> line = encodeToJson(InfoMessage{"info", std::move(data)});
  if (!line) throw ExitCode{1};
  standardOutput().writeLine(*line);
}

}  // namespace kestrix::cli
