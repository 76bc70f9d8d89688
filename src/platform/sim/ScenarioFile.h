#pragma once
// Reading a scenario file. Scenario files are read whole, so only regular files of a bounded
// size are: a device such as /dev/zero never ends, and a FIFO blocks until a writer comes.

#include <cstddef>
#include <optional>
#include <string>

namespace kestrix::sim::detail {

inline constexpr std::size_t kMaxScenarioFileBytes = 16 * 1024 * 1024;

// Replaces `content` with the file's bytes, or says why the file cannot be a scenario (one of
// "cannot read scenario file <path>", "scenario file <path> is not a regular file", "scenario
// file <path> is larger than 16 MiB").
std::optional<std::string> readScenarioFile(const std::string& path, std::string& content);

}  // namespace kestrix::sim::detail
