// Reading a scenario file.
#include "platform/sim/ScenarioFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace kestrix::sim::detail {

std::optional<std::string> readScenarioFile(const std::string& path, std::string& content) {
  // Not blocking: opening a FIFO for reading would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot read scenario file " + path;
  struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return "cannot read scenario file " + path;
  if (!S_ISREG(info.st_mode)) return "scenario file " + path + " is not a regular file";
  const std::string tooLarge = "scenario file " + path + " is larger than 16 MiB";
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > kMaxScenarioFileBytes) return tooLarge;
  // Read to the end, never past the limit: a file that grew since fstat is still bounded.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "cannot read scenario file " + path;
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxScenarioFileBytes) return tooLarge;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  content = std::move(bytes);
  return std::nullopt;
}

}  // namespace kestrix::sim::detail
