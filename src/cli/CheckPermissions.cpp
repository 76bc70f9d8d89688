// check-permissions: one line with the microphone and screen-recording permission states.
#include <optional>
#include <string>

#include "cli/Subcommands.h"
#include "devices/Helpers.h"
#include "platform/Authorization.h"
#include "protocol/Json.h"
#include "protocol/Models.h"
#include "runtime/LineWriter.h"

namespace kestrix::cli {

namespace {

std::string microphoneText(int status) {
  switch (status) {
    case platform::kAuthorizationStatusNotDetermined: return "notDetermined";
    case platform::kAuthorizationStatusRestricted:
    case platform::kAuthorizationStatusDenied: return "denied";
    case platform::kAuthorizationStatusAuthorized: return "granted";
    default: return "unknown";
  }
}

}  // namespace

void runCheckPermissions() {
  PermissionsData data;
  // Restricted and denied both report "denied", and a status outside the four handled values
  // reports "unknown".
  data.mic = microphoneText(platform::authorizationStatus());
  data.screen = getScreenCapturePermissionStatus();
  const std::optional<std::string> line = encodeToJson(PermissionsMessage{"permissions", std::move(data)});
  // An encoding failure prints nothing. The root command turns ExitCode{1} into exit status 1.
  if (!line) throw ExitCode{1};
  standardOutput().writeLine(*line);
}

}  // namespace kestrix::cli
