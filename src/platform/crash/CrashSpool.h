#pragma once
// The local crash spool: a private per-user directory where the crash handler leaves the
// crash event when the endpoint is remote (it cannot send from a signal handler), and from
// which the next start of the tool sends what is pending.
//
// Layout, inside <state home>/kestrix/crashes (both directories 0700, ours):
//   crash-<pid>-<random>.tmp           being written by a crashing process
//   crash-<pid>-<random>.json          one pending event (0600)
//   crash-<pid>-<random>.json.sending  claimed by a process that is sending it
// A claim holds an exclusive lock on the file from before its rename until the file is removed
// or renamed back, so two processes never send the same event, and a claim left by a process
// that died (lock gone) can be taken over.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::crash {

// The per-user state home: $XDG_STATE_HOME when it is an absolute path, otherwise
// <home>/.local/state with home from $HOME (absolute) or, failing that, the user database.
// Empty when there is none.
std::filesystem::path stateHomeFrom(const char* xdgStateHome, const char* home);
std::filesystem::path defaultStateHome();

class SpoolDirectory;

// One pending event taken by this process. Destroying a claim that was neither sent nor
// rejected gives the file back (pending again) for a later start.
class SpoolClaim {
 public:
  SpoolClaim(std::shared_ptr<const SpoolDirectory> directory, int fd, std::string pendingName, std::string json);
  ~SpoolClaim();
  SpoolClaim(const SpoolClaim&) = delete;
  SpoolClaim& operator=(const SpoolClaim&) = delete;

  const std::string& json() const { return json_; }
  // The event reached the endpoint, or the endpoint refused it for good: the file goes.
  void remove();

 private:
  std::shared_ptr<const SpoolDirectory> directory_;
  int fd_;
  std::string pendingName_;
  std::string json_;
  bool done_ = false;
};

class SpoolDirectory : public std::enable_shared_from_this<SpoolDirectory> {
 public:
  // Opens <stateHome>/kestrix/crashes, creating what is missing (private). Refuses, with a
  // reason in `error` (never the path), a directory on the way that is a symbolic link, not
  // owned by `owner`, or writable by group or others; an own directory readable by others is
  // made private. The descriptor stays open for the life of the object.
  static std::shared_ptr<SpoolDirectory> open(const std::filesystem::path& stateHome, uid_t owner,
                                              std::string& error);
  ~SpoolDirectory();
  SpoolDirectory(const SpoolDirectory&) = delete;
  SpoolDirectory& operator=(const SpoolDirectory&) = delete;

  int fd() const { return fd_; }

  // Claims up to `limit` pending events, oldest first: pending files, and claims whose process
  // has ended. Files that are not events (unreadable, too large, not JSON) are removed.
  std::vector<std::unique_ptr<SpoolClaim>> claimPending(std::size_t limit);
  // Keeps the spool to at most `keep` events: the oldest beyond that are removed (except those
  // another process is sending now).
  void removeOldest(std::size_t keep);

 private:
  SpoolDirectory(int fd, uid_t owner) : fd_(fd), owner_(owner) {}
  // The names of the pending and claimed events, oldest first.
  std::vector<std::string> eventFiles() const;
  std::unique_ptr<SpoolClaim> claim(const std::string& name);

  int fd_;
  uid_t owner_;
};

// The two names a crashing process uses: it writes `temporary`, then renames it to `final`.
struct SpoolFileNames {
  char temporary[64] = {};
  char final[64] = {};
};
// Names unique to this process and this start (pid and 64 random bits).
SpoolFileNames newSpoolFileNames(unsigned long long random);

// Writes `size` bytes as a new private file under the temporary name, then renames it to the
// final name so that readers only ever see whole events. Async-signal-safe (openat, write,
// close, renameat), so the crash handler uses it. True when the event was written.
bool writeSpoolFile(int directoryFd, const SpoolFileNames& names, const char* data, std::size_t size);

}  // namespace kestrix::crash
