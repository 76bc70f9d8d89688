// Checks of the end-to-end harness itself, driven with /bin/sh instead of kestrix.
#include <gtest/gtest.h>

#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

// Runs the script with /bin/sh -c in place of kestrix, so the harness can be checked on its own,
// with a 10 s limit.
RunOptions shell(const std::string& script) {
  RunOptions o;
  o.binary = "/bin/sh";
  o.args = {"-c", script};
  o.timeoutSeconds = 10;
  return o;
}

TEST(Harness, CollectsBothStreamsAndStatus) {
  // The last stdout piece 'b' has no newline, yet outLines still returns it as a line.
  auto r = runKestrix(shell("printf 'a\\nb'; printf 'e\\n' >&2; exit 3"));
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(r.signaled);
  EXPECT_EQ(r.outLines(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.errLines(), (std::vector<std::string>{"e"}));
}

TEST(Harness, FeedsStdinAndClosesIt) {
  auto o = shell("cat");
  // The harness writes this text and then closes stdin; cat only exits after that close.
  o.stdinData = "one\ntwo\n";
  auto r = runKestrix(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "one\ntwo\n");
}

TEST(Harness, LargeOutputIsNotLost) {
  // One line of 1,000,000 x characters, so output far beyond a pipe's buffer must come through
  // whole.
  auto o = shell("head -c 1000000 /dev/zero | tr '\\0' x; echo");
  auto r = runKestrix(o);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.outLines().size(), 1u);
  EXPECT_EQ(r.outLines()[0].size(), 1000000u);
}

TEST(Harness, StepsWaitForOutput) {
  // The child answers each line it reads; the second request is only sent after the first
  // answer arrived, and stdin closes after the last step.
  auto o = shell("echo READY; while read l; do echo \"got $l\"; done; echo bye");
  o.steps = {Step::whenOut(hasLine("READY")).writeLine("1"),
             Step::whenOut(hasLine("got 1")).writeLine("2"),
             Step::whenOut(hasLine("got 2"))};
  auto r = runKestrix(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.outLines(), (std::vector<std::string>{"READY", "got 1", "got 2", "bye"}));
}

TEST(Harness, StepCanSendSignal) {
  auto o = shell("echo READY; exec sleep 30");
  // The signal is sent by the step itself, so the run counts as signaled but not as timed out.
  o.steps = {Step::whenOut(hasLine("READY")).kill(SIGTERM)};
  auto r = runKestrix(o);
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.timedOut);
}

TEST(Harness, KillsAtTimeLimit) {
  auto o = shell("exec sleep 30");
  // At the limit the child gets SIGKILL, and the result records both timedOut and signaled.
  o.timeoutSeconds = 0.3;
  auto r = runKestrix(o);
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(Harness, EnvironmentIsOursOnly) {
  ::setenv("KESTRIX_SIM_SCENARIO", "leaked", 1);
  auto o = shell("echo \"[$KESTRIX_SIM_SCENARIO][$KESTRIX_SIM_TRACE]\"");
  o.env = {{"KESTRIX_SIM_TRACE", "/tmp/t"}};
  auto r = runKestrix(o);
  ::unsetenv("KESTRIX_SIM_SCENARIO");
  EXPECT_EQ(r.out, "[][/tmp/t]\n");
}

TEST(Harness, TempDirAndJsonLines) {
  std::string path;
  {
    TempDir dir;
    // The blank middle line is skipped, so two JSON objects are read.
    path = dir.write("t.jsonl", "{\"a\":1}\n\n{\"b\":\"x\"}\n");
    auto lines = readJsonLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["a"], 1);
    EXPECT_EQ(lines[1]["b"], "x");
    // A missing file gives an empty list rather than an error.
    EXPECT_TRUE(readJsonLines(dir.file("missing")).empty());
  }
  // The directory and its files are gone once the TempDir leaves scope.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kestrix::e2e
