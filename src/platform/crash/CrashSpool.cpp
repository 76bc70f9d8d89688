/*
 * Implements the crash spool: opening the private directory chain, listing event files oldest
 * first, claiming them, and writing new events. `SpoolDirectory::open` returns a shared object
 * whose descriptor is the only one kept. `claimPending` and `removeOldest` both go through
 * `claim`, which locks a file with `flock` and renames it to the sending name. Each claim holds a
 * `shared_ptr` to its directory, so the directory descriptor stays open while any claim lives. A
 * claim ends by `remove` (unlink) or by its destructor (rename back), and only then is its locked
 * descriptor closed.
 */
#include "platform/crash/CrashSpool.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

namespace kestrix::crash {

namespace fs = std::filesystem;

namespace {

// `eventFiles` lists only names with this prefix ending in ".json" or ".json.sending", so a ".tmp"
// file still being written is never claimed.
constexpr const char* kPrefix = "crash-";
constexpr const char* kPendingSuffix = ".json";
constexpr const char* kSendingSuffix = ".sending";
// A crash event is a few KB; anything much larger was not written by the crash handler.
constexpr off_t kMaxEventBytes = 1024 * 1024;

// Retries after EINTR and short writes; a write of zero bytes counts as failure, so the loop
// cannot spin. It uses only `write`, so it can run inside a signal handler.
bool writeAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Creates `path` and its missing parents, private (0700 before the umask).
void makeDirectories(const fs::path& path) {
  // Walks the path one component at a time, for example "/", "/home", "/home/u". It stops quietly
  // at the first `mkdir` failure other than EEXIST; opening the result later reports the problem.
  fs::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// Opens the directory `name` under `parentFd` (creating it private when missing) and checks
// that it is one we may keep private events in.
int openPrivateDirectory(int parentFd, const char* name, uid_t owner, std::string& error) {
  if (::mkdirat(parentFd, name, 0700) != 0 && errno != EEXIST) {
    error = std::string("cannot create the crash spool directory: ") + std::strerror(errno);
    return -1;
  }
  // With O_NOFOLLOW, a symbolic link in place of the directory fails to open instead of being
  // followed.
  const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot open the crash spool directory: ") + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  // The checks stop at the first failure. For example, mode 0755 has 055 under the 077 mask and is
  // made 0700, while 0775 is refused because of S_IWGRP.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "the crash spool is not a directory";
  } else if (st.st_uid != owner) {
    error = "the crash spool directory belongs to another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = "the crash spool directory is writable by other users";
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    error = "the crash spool directory cannot be made private";
  }
  if (!error.empty()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

fs::path stateHomeFrom(const char* xdgStateHome, const char* home) {
  // Relative values are ignored: XDG_STATE_HOME="state" falls through to HOME.
  if (xdgStateHome != nullptr && xdgStateHome[0] == '/') return fs::path(xdgStateHome);
  if (home != nullptr && home[0] == '/') return fs::path(home) / ".local" / "state";
  return {};
}

fs::path defaultStateHome() {
  fs::path found = stateHomeFrom(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
  if (!found.empty()) return found;
  // This is the user database fallback. If the lookup fails or finds no entry, the path is empty,
  // and `open` refuses an empty path.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr) {
    return stateHomeFrom(nullptr, result->pw_dir);
  }
  return {};
}

// ---- Claims -------------------------------------------------------------------------------

SpoolClaim::SpoolClaim(std::shared_ptr<const SpoolDirectory> directory, int fd, std::string pendingName,
                       std::string json)
    : directory_(std::move(directory)), fd_(fd), pendingName_(std::move(pendingName)), json_(std::move(json)) {}

// A claim that was not removed renames its sending name back to the pending name. The descriptor
// is closed after that, so the lock covers the rename.
SpoolClaim::~SpoolClaim() {
  if (!done_) {
    const std::string sending = pendingName_ + kSendingSuffix;
    ::renameat(directory_->fd(), sending.c_str(), directory_->fd(), pendingName_.c_str());
  }
  // Closing releases the lock, after the file is gone or pending again.
  ::close(fd_);
}

// Calling this twice has no further effect because of `done_`; after it, the destructor only
// closes the descriptor.
void SpoolClaim::remove() {
  if (done_) return;
  done_ = true;
  const std::string sending = pendingName_ + kSendingSuffix;
  ::unlinkat(directory_->fd(), sending.c_str(), 0);
}

// ---- Directory ----------------------------------------------------------------------------

std::shared_ptr<SpoolDirectory> SpoolDirectory::open(const fs::path& stateHome, uid_t owner, std::string& error) {
  if (stateHome.empty()) {
    error = "no per-user state directory";
    return nullptr;
  }
  // Failures here are ignored; the `open` below reports them.
  makeDirectories(stateHome);
  const int home = ::open(stateHome.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0) {
    error = std::string("cannot open the state directory: ") + std::strerror(errno);
    return nullptr;
  }
  // Each intermediate descriptor is closed once its child is open, so only the "crashes"
  // descriptor survives.
  const int tool = openPrivateDirectory(home, "kestrix", owner, error);
  ::close(home);
  if (tool < 0) return nullptr;
  const int crashes = openPrivateDirectory(tool, "crashes", owner, error);
  ::close(tool);
  if (crashes < 0) return nullptr;
  // The constructor is private and the object is placed in a `shared_ptr`, which
  // `shared_from_this` in `claim` requires.
  return std::shared_ptr<SpoolDirectory>(new SpoolDirectory(crashes, owner));
}

SpoolDirectory::~SpoolDirectory() { ::close(fd_); }

std::vector<std::string> SpoolDirectory::eventFiles() const {
  std::vector<std::string> names;
  // `fdopendir` takes ownership of the duplicate, and `closedir` closes it, leaving `fd_` open.
  // The duplicate shares its offset with `fd_`, so `rewinddir` undoes a previous listing's
  // position.
  const int listFd = ::dup(fd_);
  if (listFd < 0) return names;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return names;
  }
  ::rewinddir(dir);
  std::vector<std::tuple<long long, long long, std::string>> candidates;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    if (!name.ends_with(kPendingSuffix) && !name.ends_with(std::string(kPendingSuffix) + kSendingSuffix)) continue;
    struct stat st {};
    // Uses `fstatat` without following links and skips anything that is not a regular file.
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    candidates.emplace_back(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, name);
  }
  ::closedir(dir);
  // Tuples sort by modification seconds, then nanoseconds, then name as a tie-break.
  std::sort(candidates.begin(), candidates.end());
  names.reserve(candidates.size());
  for (auto& candidate : candidates) names.push_back(std::move(std::get<2>(candidate)));
  return names;
}

std::vector<std::unique_ptr<SpoolClaim>> SpoolDirectory::claimPending(size_t limit) {
  std::vector<std::unique_ptr<SpoolClaim>> claims;
  for (const std::string& name : eventFiles()) {
    // A limit of zero claims nothing; files that fail to claim do not count toward the limit.
    if (claims.size() >= limit) break;
    if (auto c = claim(name)) claims.push_back(std::move(c));
  }
  return claims;
}

void SpoolDirectory::removeOldest(size_t keep) {
  const std::vector<std::string> names = eventFiles();
  // For example, 53 files with keep 50 give an excess of 3. The oldest three are visited, and one
  // that cannot be claimed still uses up a slot, so at most three are removed.
  if (names.size() <= keep) return;
  std::size_t excess = names.size() - keep;
  for (const std::string& name : names) {
    if (excess == 0) break;
    // A file another process is sending right now is left to it.
    if (auto c = claim(name)) c->remove();
    --excess;
  }
}

std::unique_ptr<SpoolClaim> SpoolDirectory::claim(const std::string& name) {
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // Held from here until the file is removed or pending again: a file whose lock we get is
  // either pending or was left by a process that ended while sending it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  // `st_nlink > 0` rejects a file already unlinked, and the inode and device comparison rejects a
  // name that now points to a different file.
  struct stat opened {}, named {};
  // Another process may have finished with this file between our listing and our lock.
  const bool same = ::fstat(fd, &opened) == 0 && opened.st_nlink > 0 &&
                    ::fstatat(fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
  if (!same || !S_ISREG(opened.st_mode) || opened.st_uid != owner_) {
    ::close(fd);
    return nullptr;
  }
  const std::string sendingSuffix = kSendingSuffix;
  // For example, "crash-12-ab.json.sending" gives "crash-12-ab.json", and "crash-12-ab.json" stays
  // as it is.
  const std::string pendingName = name.ends_with(sendingSuffix) ? name.substr(0, name.size() - sendingSuffix.size()) : name;
  const std::string sendingName = pendingName + sendingSuffix;
  // A file that already has the sending name, left by a process whose lock is gone, is taken over
  // without a rename.
  if (name != sendingName && ::renameat(fd_, name.c_str(), fd_, sendingName.c_str()) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::string json;
  // An oversized file is never read: the JSON stays empty, the file is marked unusable and is
  // removed.
  bool usable = opened.st_size <= kMaxEventBytes;
  if (usable) {
    json.resize(static_cast<size_t>(opened.st_size));
    size_t got = 0;
    while (got < json.size()) {
      // Reads at explicit offsets until the file size or end of file; the string is then cut to
      // the bytes actually read.
      const ssize_t n = ::pread(fd, json.data() + got, json.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    json.resize(got);
    while (!json.empty() && (json.back() == '\n' || json.back() == '\r' || json.back() == ' ')) json.pop_back();
    // Trailing newline, CR and space are trimmed first, since the handler writes one line;
    // `accept` validates without building a value.
    usable = nlohmann::json::accept(json);
  }
  // The claim is built even for an unusable file, so `remove` unlinks its sending name and the
  // destructor closes the descriptor.
  auto claimed = std::make_unique<SpoolClaim>(shared_from_this(), fd, pendingName, std::move(json));
  if (!usable) {
    // Not an event this tool wrote whole: it would never be accepted, so it goes.
    claimed->remove();
    return nullptr;
  }
  return claimed;
}

// ---- Writing ------------------------------------------------------------------------------

SpoolFileNames newSpoolFileNames(unsigned long long random) {
  SpoolFileNames names;
  const int pid = static_cast<int>(::getpid());
  // For example, pid 4242 and random 0x1f give "crash-4242-000000000000001f.tmp" and
  // "crash-4242-000000000000001f.json". Both are computed ahead of time, so the handler only reads
  // the buffers.
  std::snprintf(names.temporary, sizeof names.temporary, "%s%d-%016llx.tmp", kPrefix, pid, random);
  std::snprintf(names.final, sizeof names.final, "%s%d-%016llx%s", kPrefix, pid, random, kPendingSuffix);
  return names;
}

bool writeSpoolFile(int directoryFd, const SpoolFileNames& names, const char* data, size_t size) {
  // O_EXCL fails when the temporary name already exists; the file is created 0600.
  const int fd = ::openat(directoryFd, names.temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = writeAll(fd, data, size);
  ::close(fd);
  // On a failed write or rename, the temporary file is unlinked. A successful rename makes the
  // whole ".json" file appear at once.
  if (!written || ::renameat(directoryFd, names.temporary, directoryFd, names.final) != 0) {
    ::unlinkat(directoryFd, names.temporary, 0);
    return false;
  }
  return true;
}

}  // namespace kestrix::crash
