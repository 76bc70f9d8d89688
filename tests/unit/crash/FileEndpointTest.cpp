// Reports written to a file:// endpoint: appended to the file named for this process, whatever
// an earlier process with the same id left there, and private to the user.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crash/CrashReporter.h"
#include "unit/crash/CrashTestSupport.h"

namespace kestrix::crash {
namespace {

namespace fs = std::filesystem;
using testsupport::permissions;
using testsupport::readLines;
using testsupport::TempDir;

struct FileEndpointCase {
  const char* name;
  // What an earlier process with this process's id left: its directories (with their mode)
  // and a line in the file. Nothing: the directories do not exist yet.
  std::optional<fs::perms> earlierDirectories;
  std::optional<std::string> earlierLine;
  unsigned directoryMode;  // of both directories afterwards
};

void PrintTo(const FileEndpointCase& c, std::ostream* os) { *os << c.name; }

class FileEndpoint : public ::testing::TestWithParam<FileEndpointCase> {};

TEST_P(FileEndpoint, AppendsThisProcesssEventsToWhatWasThereAndKeepsThemPrivate) {
  const FileEndpointCase& c = GetParam();
  TempDir temp;
  const fs::path outer = temp.path() / "reports";
  const fs::path inner = outer / "kestrix";
  const fs::path file = inner / ("events-" + std::to_string(::getpid()) + ".jsonl");
  if (c.earlierDirectories) {
    fs::create_directories(inner);
    fs::permissions(outer, *c.earlierDirectories);
    fs::permissions(inner, *c.earlierDirectories);
  }
  if (c.earlierLine) {
    std::ofstream(file) << *c.earlierLine << "\n";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }

  start([&](Options& o) { o.endpoint = "file://" + inner.string(); });
  captureMessage("this process");
  ASSERT_TRUE(flush(60.0));

  const auto lines = readLines(file);
  ASSERT_EQ(lines.size(), c.earlierLine ? 2u : 1u);
  if (c.earlierLine) {
    EXPECT_EQ(lines[0].dump(), *c.earlierLine);
  }
  EXPECT_EQ(lines.back()["message"], "this process");
  EXPECT_EQ(permissions(file), 0600u);
  EXPECT_EQ(permissions(outer), c.directoryMode);
  EXPECT_EQ(permissions(inner), c.directoryMode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileEndpoint,
    ::testing::Values(FileEndpointCase{"NothingThereYet", std::nullopt, std::nullopt, 0700u},
                      // Directories the tool did not create keep their mode.
                      FileEndpointCase{"AnEarlierProcessesFile", fs::perms(0750), R"({"message":"earlier"})", 0750u}),
    [](const ::testing::TestParamInfo<FileEndpointCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kestrix::crash
