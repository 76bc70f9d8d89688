// A regular file under the file-size limit a host set (RLIMIT_FSIZE): lines go in whole until
// the next one would cross the limit; then the file takes no more, as a closed output, and it
// ends on a whole line. The limit's signal (SIGXFSZ) does not end the process.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

#include "PipeFixtures.h"
#include "runtime/LineWriter.h"
#include "support/Eventually.h"

namespace kestrix {
namespace {

using Mode = LineWriter::Mode;

struct FileLimitCase {
  const char* name;
  Mode mode;
  bool appends;          // the file is opened with O_APPEND
  std::string existing;  // what the file holds before the writer starts
};

void PrintTo(const FileLimitCase& c, std::ostream* os) { *os << c.name; }

class FileSizeLimitTest : public ::testing::TestWithParam<FileLimitCase> {
 protected:
  void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0); }
  void TearDown() override { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  void limitFilesTo(rlim_t bytes) {
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }

  rlimit saved_{};
};

TEST_P(FileSizeLimitTest, TheFileEndsOnAWholeLineAndTakesNoMore) {
  const FileLimitCase& c = GetParam();
  char path[] = "/tmp/kestrix-file-limit-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_EQ(::write(fd, c.existing.data(), c.existing.size()), static_cast<ssize_t>(c.existing.size()));
  if (c.appends) {
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);  // an appending file is written at its end wherever it stands
    ASSERT_EQ(::fcntl(fd, F_SETFL, O_APPEND), 0);
  }
  auto writer = std::make_unique<LineWriter>(fd, c.mode, testing::kRoomyQueue);
  std::atomic<int> closed{0};
  writer->setOnClosed([&] { closed.fetch_add(1); });
  constexpr rlim_t kLimit = 10000;
  limitFilesTo(kLimit);
  auto line = [](int i) { return std::to_string(i) + ":" + std::string(997 - std::to_string(i).size(), '.'); };
  for (int i = 0; i < 30; ++i) writer->writeLine(line(i));  // 1,000 bytes each
  EXPECT_FALSE(writer->waitUntilWritten());
  EXPECT_TRUE(writer->isClosed());
  EXPECT_FALSE(writer->gaveUp());
  EXPECT_TRUE(testing::eventually([&] { return closed.load() > 0; }));
  writer->writeLine("after the limit");
  writer.reset();
  EXPECT_EQ(closed.load(), 1);

  std::string expected = c.existing;
  for (int i = 0; expected.size() + 1000 <= kLimit; ++i) expected += line(i) + "\n";
  std::string content(20000, '\0');
  const ssize_t n = ::pread(fd, content.data(), content.size(), 0);
  ASSERT_GE(n, 0);
  content.resize(static_cast<std::size_t>(n));
  EXPECT_TRUE(content == expected) << "the file holds " << content.size() << " bytes, expected " << expected.size();
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileSizeLimitTest,
    ::testing::Values(FileLimitCase{"QueuedIntoAnEmptyFile", Mode::queued, false, ""},
                      FileLimitCase{"QueuedAppendedToAFile", Mode::queued, true, "existing\n"},
                      FileLimitCase{"DiagnosticIntoAnEmptyFile", Mode::diagnostic, false, ""},
                      FileLimitCase{"DiagnosticAppendedToAFile", Mode::diagnostic, true, "existing\n"}),
    [](const ::testing::TestParamInfo<FileLimitCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kestrix
