#pragma once
// Which processes are using a microphone right now, and the request ids of mic-monitor.

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/Models.h"

namespace kestrix {

namespace MicActivity {

// The processes running audio input, in the system's process-list order (macOS 14.0 and
// later). When the list cannot be read: one warning line, then the default-input answer.
MicStatusData statusViaProcessList();

// Whether the default input device is running in any process; never names processes. When
// it cannot be read: one warning line, and an inactive answer.
MicStatusData statusViaDefaultInputDevice();

// The probe this system supports: the process list on macOS 14.0 and later, the default
// input device before.
MicStatusData currentStatus();

}  // namespace MicActivity

// A request id: a decimal 64-bit signed integer, an optional "+" or "-" followed by one or
// more ASCII digits, with white space and line breaks around it ignored. Nothing for
// anything else (empty, other characters, out of range).
std::optional<std::int64_t> parseMicRequestId(std::string_view line);

}  // namespace kestrix
