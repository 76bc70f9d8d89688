#pragma once
// Test support: the exact lines hotkey-monitor writes, shared by its unit and end-to-end tests.

#include <string>

namespace kestrix::testing {

inline const std::string kDoubleTap = R"({"status":"doubleTap"})";
inline const std::string kDenied = R"({"granted":false,"status":"permission"})";
inline const std::string kGranted = R"({"granted":true,"status":"permission"})";
inline const std::string kInstalledLog = "[INFO][HotkeyMonitorCommand] hotkey-monitor: event tap installed.";
inline const std::string kRetryLog =
    "[WARNING][HotkeyMonitorCommand] hotkey-monitor: Input Monitoring not granted; running in retry mode (dictation "
    "still works via the fallback shortcut).";
inline const std::string kGrantedLog =
    "[INFO][HotkeyMonitorCommand] hotkey-monitor: Input Monitoring granted; event tap installed.";

}  // namespace kestrix::testing
