/*
 * Tests the crash spool: locating the state home from the environment, opening the spool directory
 * under it, writing event files and claiming them for sending. `SpoolDirectory::open` creates
 * missing directories with mode 0700 and tightens own directories that others can read. It refuses
 * any level that is writable by others, is a symbolic link, is not a directory or belongs to
 * another user. Events are written under a temporary name and then appear under a final ".json"
 * name. `claimPending` renames the oldest to ".sending" and hands them out as `SpoolClaim`s. A
 * claim that is removed deletes its file; one dropped without `remove` makes the file pending
 * again. A second `SpoolDirectory` on the same path plays another process, so the tests can check
 * that concurrent claimers never take the same file.
 */
#include "platform/crash/CrashSpool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/crash/CrashTestSupport.h"

namespace kestrix::crash {
namespace {

namespace fs = std::filesystem;
using testsupport::crashSpool;
using testsupport::fileNames;
using testsupport::permissions;
using testsupport::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- Where the spool lives ------------------------------------------------------------------

struct StateHomeCase {
  const char* name;
  // The values given for XDG_STATE_HOME and HOME, with nullptr meaning unset. An empty `expected`
  // means no state home could be found.
  const char* xdgStateHome;
  const char* home;
  const char* expected;
};

// Lets gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const StateHomeCase& c, std::ostream* os) { *os << c.name; }

class StateHome : public ::testing::TestWithParam<StateHomeCase> {};

TEST_P(StateHome, ComesFromTheEnvironment) {
  const auto& c = GetParam();
  EXPECT_EQ(stateHomeFrom(c.xdgStateHome, c.home), fs::path(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateHome,
    ::testing::Values(StateHomeCase{"XdgStateHome", "/data/state", "/home/u", "/data/state"},
                      StateHomeCase{"HomeWithoutXdg", nullptr, "/home/u", "/home/u/.local/state"},
                      // A relative XDG_STATE_HOME is ignored, as XDG directories must be absolute.
                      StateHomeCase{"RelativeXdgIsIgnored", "state", "/home/u", "/home/u/.local/state"},
                      StateHomeCase{"EmptyXdgIsIgnored", "", "/home/u", "/home/u/.local/state"},
                      StateHomeCase{"RelativeHomeGivesNothing", nullptr, "home", ""},
                      StateHomeCase{"NothingSet", nullptr, nullptr, ""}),
    [](const ::testing::TestParamInfo<StateHomeCase>& p) { return std::string(p.param.name); });

// ---- Opening the directory ------------------------------------------------------------------

TEST(SpoolDirectoryOpen, CreatesEveryMissingDirectoryPrivate) {
  TempDir temp;
  const fs::path home = temp.path() / "home" / "state";
  // The umask is restored right after `open`, before any assertion can leave the test early.
  const mode_t previous = ::umask(0);  // even a permissive umask gives private directories
  std::string error;
  auto spool = SpoolDirectory::open(home, ::geteuid(), error);
  ::umask(previous);
  ASSERT_NE(spool, nullptr) << error;
  EXPECT_EQ(error, "");
  // Every directory created along the way, including the parents above "kestrix", must end up at
  // 0700.
  for (const fs::path& dir : {temp.path() / "home", home, home / "kestrix", crashSpool(home)}) {
    EXPECT_EQ(permissions(dir), 0700u) << dir;
  }
}

TEST(SpoolDirectoryOpen, AnOwnDirectoryReadableByOthersIsMadePrivate) {
  TempDir temp;
  // The directories already exist and belong to us, with 0755 set on two of them. Unlike
  // writable-by-others modes, these are fixed rather than refused.
  fs::create_directories(crashSpool(temp.path()));
  ::chmod((temp.path() / "kestrix").c_str(), 0755);
  ::chmod(crashSpool(temp.path()).c_str(), 0755);
  std::string error;
  ASSERT_NE(SpoolDirectory::open(temp.path(), ::geteuid(), error), nullptr) << error;
  EXPECT_EQ(permissions(temp.path() / "kestrix"), 0700u);
  EXPECT_EQ(permissions(crashSpool(temp.path())), 0700u);
}

struct RefusedCase {
  const char* name;
  std::function<void(const fs::path& state)> prepare;  // makes the state directory unusable
  uid_t ownerOffset = 0;                                // the owner we ask for: our id plus this
  // Only root can give a directory to another user, so such cases are skipped otherwise.
  bool needsRoot = false;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

void makeSpool(const fs::path& state, mode_t toolMode, mode_t spoolMode) {
  // The modes are set after creation, so the current umask cannot affect them.
  fs::create_directories(crashSpool(state));
  ::chmod((state / "kestrix").c_str(), toolMode);
  ::chmod(crashSpool(state).c_str(), spoolMode);
}

class SpoolDirectoryRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SpoolDirectoryRefused, RefusesADirectoryThatIsNotPrivatelyOurs) {
  const auto& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "giving a directory away needs root";
  TempDir temp;
  const fs::path state = temp.path() / "state";
  fs::create_directories(state);
  c.prepare(state);
  std::string error;
  // With an offset of 1, the owner asked for is not us, so directories we own look foreign.
  auto spool = SpoolDirectory::open(state, ::geteuid() + c.ownerOffset, error);
  EXPECT_EQ(spool, nullptr);
  EXPECT_NE(error, "");
  // The error message must not include the path.
  EXPECT_THAT(error, ::testing::Not(::testing::HasSubstr(temp.path().string())));  // never the path
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpoolDirectoryRefused,
    ::testing::Values(
        RefusedCase{"WorldWritableSpool", [](const fs::path& s) { makeSpool(s, 0700, 0777); }},
        RefusedCase{"GroupWritableSpool", [](const fs::path& s) { makeSpool(s, 0700, 0770); }},
        RefusedCase{"StickyWorldWritableSpool", [](const fs::path& s) { makeSpool(s, 0700, 01777); }},
        RefusedCase{"WorldWritableToolDirectory", [](const fs::path& s) { makeSpool(s, 0703, 0700); }},
        RefusedCase{"SpoolIsASymbolicLink",
                    [](const fs::path& s) {
                      fs::create_directories(s / "kestrix");
                      fs::create_directories(s / "elsewhere");
                      // The link points at a real directory, so only the link itself makes the
                      // spool unusable.
                      fs::create_directory_symlink(s / "elsewhere", crashSpool(s));
                    }},
        RefusedCase{"ToolDirectoryIsASymbolicLink",
                    [](const fs::path& s) {
                      fs::create_directories(s / "elsewhere");
                      fs::create_directory_symlink(s / "elsewhere", s / "kestrix");
                    }},
        RefusedCase{"SpoolIsAFile",
                    [](const fs::path& s) {
                      fs::create_directories(s / "kestrix");
                      std::ofstream(crashSpool(s)) << "x";
                    }},
        RefusedCase{"OwnedByAnotherUser", [](const fs::path& s) { makeSpool(s, 0700, 0700); }, 1},
        RefusedCase{"GivenToAnotherUser",
                    [](const fs::path& s) {
                      makeSpool(s, 0700, 0700);
                      // Gives the spool to a different user id, which is why this case needs root.
                      ASSERT_EQ(::chown(crashSpool(s).c_str(), 65534, 65534), 0);
                    },
                    0, true}),
    [](const ::testing::TestParamInfo<RefusedCase>& p) { return std::string(p.param.name); });

// ---- Writing and claiming -------------------------------------------------------------------

class Spool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    spool = SpoolDirectory::open(temp.path(), ::geteuid(), error);
    // An `ASSERT` in `SetUp` stops the test before its body runs.
    ASSERT_NE(spool, nullptr) << error;
  }

  fs::path dir() const { return crashSpool(temp.path()); }

  // Writes an event as the crash handler does; each later one gets a later modification time.
  std::string addEvent(const std::string& json) {
    // `next_` seeds unique names and fixed, rising modification times. The first call uses names
    // from 1 and time 1002, the second names from 2 and time 1003. This makes the oldest-first
    // order the tests expect not depend on clock resolution.
    SpoolFileNames names = newSpoolFileNames(next_++);
    EXPECT_TRUE(writeSpoolFile(spool->fd(), names, json.data(), json.size()));
    const timespec times[2] = {{static_cast<time_t>(1000 + next_), 0}, {static_cast<time_t>(1000 + next_), 0}};
    ::utimensat(spool->fd(), names.final, times, 0);
    return names.final;
  }

  // Another process's view of the same directory (its own descriptors and locks).
  std::shared_ptr<SpoolDirectory> otherProcess() {
    std::string error;
    // A separate `SpoolDirectory` has its own descriptor and locks, so it competes with `spool`
    // the way another process would.
    return SpoolDirectory::open(temp.path(), ::geteuid(), error);
  }

  static std::vector<std::string> jsonOf(const std::vector<std::unique_ptr<SpoolClaim>>& claims) {
    std::vector<std::string> out;
    // Keeps the claims' order, so comparisons also check that the oldest comes first.
    for (const auto& c : claims) out.push_back(c->json());
    return out;
  }

  TempDir temp;
  std::shared_ptr<SpoolDirectory> spool;
  unsigned long long next_ = 1;
};

TEST_F(Spool, WritesAPrivateFileWholeUnderItsFinalName) {
  const std::string json = "{\"kind\":\"crash\"}\n";
  SpoolFileNames names = newSpoolFileNames(0xabcdefULL);
  // The counter appears as 16 lowercase hex digits: 0xabcdef becomes 0000000000abcdef. The
  // temporary and final names differ only in the suffix.
  EXPECT_THAT(std::string(names.final), ::testing::MatchesRegex("crash-[0-9]+-0000000000abcdef\\.json"));
  EXPECT_THAT(std::string(names.temporary), ::testing::MatchesRegex("crash-[0-9]+-0000000000abcdef\\.tmp"));
  ASSERT_TRUE(writeSpoolFile(spool->fd(), names, json.data(), json.size()));
  // After a successful write, only the final name is left, with mode 0600 and the exact bytes
  // given.
  EXPECT_THAT(fileNames(dir()), ElementsAre(names.final));
  EXPECT_EQ(permissions(dir() / names.final), 0600u);
  EXPECT_EQ(testsupport::readFile(dir() / names.final), json);
}

TEST_F(Spool, ClaimingRenamesOldestFirstAndNoOtherProcessGetsTheSameFiles) {
  const std::string a = addEvent("{\"n\":1}\n");
  const std::string b = addEvent("{\"n\":2}");
  const std::string c = addEvent("{\"n\":3}");
  // a and b, the two oldest, are renamed to ".sending". a was written with a trailing newline, but
  // its claim's JSON comes back without it.
  auto claims = spool->claimPending(2);
  EXPECT_EQ(jsonOf(claims), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
  EXPECT_THAT(fileNames(dir()), ElementsAre(a + ".sending", b + ".sending", c));
  // Another process starting now takes only what is left.
  auto other = otherProcess()->claimPending(10);
  EXPECT_EQ(jsonOf(other), (std::vector<std::string>{"{\"n\":3}"}));
  // The ".sending" files held by `spool` are not taken again, so nothing is left to claim.
  EXPECT_THAT(otherProcess()->claimPending(10), IsEmpty());
}

TEST_F(Spool, ASentClaimRemovesTheFileAndAnUnsentOneIsPendingAgain) {
  const std::string a = addEvent("{\"n\":1}");
  const std::string b = addEvent("{\"n\":2}");
  {
    auto claims = spool->claimPending(10);
    ASSERT_EQ(claims.size(), 2u);
    claims[0]->remove();
  }  // the second one was not sent
  EXPECT_THAT(fileNames(dir()), ElementsAre(b));
  auto again = otherProcess()->claimPending(10);
  EXPECT_EQ(jsonOf(again), (std::vector<std::string>{"{\"n\":2}"}));
}

TEST_F(Spool, AClaimLeftByAProcessThatEndedIsTakenOver) {
  const std::string a = addEvent("{\"n\":1}");
  // What a process that died while sending leaves: the renamed file, no lock.
  fs::rename(dir() / a, dir() / (a + ".sending"));
  auto claims = otherProcess()->claimPending(10);
  EXPECT_EQ(jsonOf(claims), (std::vector<std::string>{"{\"n\":1}"}));
  claims[0]->remove();
  EXPECT_THAT(fileNames(dir()), IsEmpty());
}

TEST_F(Spool, RemovingTheOldestKeepsTheNewestAndLeavesAFileBeingSentToItsSender) {
  const std::string a = addEvent("{\"n\":1}");
  addEvent("{\"n\":2}");
  addEvent("{\"n\":3}");
  const std::string d = addEvent("{\"n\":4}");
  const std::string e = addEvent("{\"n\":5}");
  auto sender = otherProcess();
  auto sending = sender->claimPending(1);  // the oldest, held by another process
  ASSERT_EQ(jsonOf(sending), (std::vector<std::string>{"{\"n\":1}"}));
  // a is held by another process, so only unclaimed files go: b and c are removed, leaving d and
  // e.
  spool->removeOldest(2);
  EXPECT_THAT(fileNames(dir()), ElementsAre(a + ".sending", d, e));
  spool->removeOldest(5);  // within the bound: nothing goes
  EXPECT_THAT(fileNames(dir()), ElementsAre(a + ".sending", d, e));
}

TEST_F(Spool, FilesThatAreNotWholeEventsAreRemovedAndOthersLeftAlone) {
  // A truncated ".json" file and an empty one are deleted while claiming. The ".tmp" file and a
  // name outside the pattern stay.
  std::ofstream(dir() / "crash-1-0000000000000001.json") << "{\"cut\":";
  std::ofstream(dir() / "crash-1-0000000000000002.json") << "";
  std::ofstream(dir() / "crash-1-0000000000000003.tmp") << "{\"partial\":";  // still being written
  std::ofstream(dir() / "notes.txt") << "not ours";
  const std::string good = addEvent("{\"n\":1}");
  auto claims = spool->claimPending(10);
  EXPECT_EQ(jsonOf(claims), (std::vector<std::string>{"{\"n\":1}"}));
  EXPECT_THAT(fileNames(dir()), ElementsAre("crash-1-0000000000000003.tmp", good + ".sending", "notes.txt"));
}

TEST_F(Spool, ProcessesClaimingTogetherTakeEachEventExactlyOnce) {
  constexpr int kEvents = 60;
  constexpr int kClaimers = 4;
  for (int i = 0; i < kEvents; ++i) addEvent("{\"n\":" + std::to_string(i) + "}");
  std::vector<std::shared_ptr<SpoolDirectory>> processes;
  for (int i = 0; i < kClaimers; ++i) processes.push_back(otherProcess());
  std::vector<std::vector<std::string>> taken(kClaimers);
  // Each claim is held until every thread has claimed. A claim released early could otherwise be
  // taken again by a slower thread and counted twice.
  std::barrier allClaimed(kClaimers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClaimers; ++i) {
    threads.emplace_back([&, i] {
      auto claims = processes[static_cast<size_t>(i)]->claimPending(kEvents);
      taken[static_cast<size_t>(i)] = jsonOf(claims);
      allClaimed.arrive_and_wait();  // every claim is held until all have claimed
      for (auto& c : claims) c->remove();
    });
  }
  for (auto& t : threads) t.join();
  std::map<std::string, int> counts;
  for (const auto& list : taken) {
    for (const auto& json : list) ++counts[json];
  }
  // Exactly 60 distinct events, each taken once across the four claimers. After the removals the
  // directory is empty.
  EXPECT_EQ(counts.size(), static_cast<size_t>(kEvents));
  for (const auto& [json, count] : counts) EXPECT_EQ(count, 1) << json;
  EXPECT_THAT(fileNames(dir()), IsEmpty());
}

}  // namespace
}  // namespace kestrix::crash
