// The command front end end to end: help, usage errors, start-up and the two test flags.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;

// The test error's description, compared with both the stderr lines and the spooled crash-reporter
// events.
const char* const kTestErrorDescription = "This is a test error for verifying the crash reporter integration.";

// Runs kSpoolBinary instead of the default binary, so that spoolEvents can read back what the
// crash reporter recorded.
RunResult runSpool(std::vector<std::string> args) {
  RunOptions o;
  o.binary = kSpoolBinary;
  o.args = std::move(args);
  return runKestrix(o);
}

// Where each subcommand name starts a line of the help listing, in order of appearance.
std::vector<std::string> listedSubcommands(const std::string& help) {
  std::vector<std::string> found;
  bool inList = false;
  for (const auto& line : splitLines(help)) {
    if (line == "SUBCOMMANDS:") {
      inList = true;
      continue;
    }
    // Only lines after "SUBCOMMANDS:" that are indented by exactly two spaces count.
    // Deeper-indented lines are skipped.
    if (inList && line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') {
      // The name runs to the first space after column 2. With no space, find returns npos and
      // substr takes the rest of the line.
      std::string name = line.substr(2, line.find(' ', 2) - 2);
      // A listing line that starts with the word "See" is not a subcommand.
      if (name != "See") found.push_back(name);
    }
  }
  return found;
}

TEST(CliHelp, RootHelpListsTheSubcommandsInOrder) {
  // All three spellings of root help must give the same output.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
    auto r = runKestrix(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    EXPECT_THAT(r.out, StartsWith("OVERVIEW: Captures microphone and system audio on macOS 12.3+ and outputs "
                                  "interleaved stereo PCM audio to stdout.\n"));
    // ElementsAre checks both the count and the exact order of the names.
    EXPECT_THAT(listedSubcommands(r.out),
                ElementsAre("get-info", "check-permissions", "capture", "mic-monitor", "hotkey-monitor"));
  }
}

TEST(CliHelp, SubcommandHelp) {
  // Subcommand help must work with the flag before or after the name and through the help
  // subcommand.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"capture", "--help"}, {"help", "capture"}, {"--help", "capture"}, {"capture", "-h"}}) {
    auto r = runKestrix(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("USAGE: kestrix capture [--force-sck]\n"));
    EXPECT_THAT(r.out, HasSubstr("  --force-sck           Force the use of ScreenCaptureKit for audio capture"));
  }
}

TEST(CliUsage, UsageErrorsEndWithStatus64AndAMessageOnStandardError) {
  struct Case { std::vector<std::string> args; std::string message; };
  // Each case expects status 64 and the message as the first stderr line. A second subcommand name
  // after get-info counts as an unexpected argument, and --log-level with nothing after it lacks
  // its value.
  const Case cases[] = {
      {{"--bogus"}, "Error: Unknown option '--bogus'"},
      {{"capture", "--bogus"}, "Error: Unknown option '--bogus'"},
      {{"get-info", "extra"}, "Error: Unexpected argument 'extra'"},
      {{"get-info", "capture"}, "Error: Unexpected argument 'capture'"},
      {{"nonsense"}, "Error: Unknown subcommand 'nonsense'"},
      {{"--log-level"}, "Error: Missing value for '--log-level <log-level>'"},
  };
  for (const auto& c : cases) {
    auto r = runKestrix(c.args);
    EXPECT_EQ(r.status, 64) << c.message;
    // Shows that 64 is a real exit status and not a signal.
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.out, "");
    // ASSERT stops the case here, so errLines()[0] below is never read from an empty list.
    ASSERT_FALSE(r.errLines().empty()) << c.message;
    EXPECT_EQ(r.errLines()[0], c.message);
  }
}

TEST(CliStartUp, RunsBeforeAUsageErrorInTheSubcommand) {
  // The --test-error flag is served before the subcommand decodes its own arguments. All three
  // events are spooled, with the error at index 1, even though the run still ends with usage error
  // 64.
  auto r = runSpool({"--test-error", "get-info", "extra"});
  EXPECT_EQ(r.status, 64);
  EXPECT_THAT(r.err, HasSubstr("Error: Unexpected argument 'extra'"));
  auto events = spoolEvents(r);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["kind"], "error");
}

TEST(CliStartUp, RootOptionsThatCannotBeDecodedEndBeforeStartUp) {
  // Here the root options themselves cannot be decoded, because --log-level lacks its value, so
  // the run ends before start-up: no events are spooled and no test error is logged.
  auto r = runSpool({"--test-error", "--log-level"});
  EXPECT_EQ(r.status, 64);
  EXPECT_TRUE(spoolEvents(r).empty());
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Test error")));
}

// The scope that every front-end event carries. process_id must equal the child's pid, which ties
// each event to this run.
void expectFrontEndScope(const json& event, pid_t pid) {
  EXPECT_EQ(event["tags"]["component"], "kestrix-cli");
  EXPECT_EQ(event["tags"]["platform"], "macos");
  EXPECT_EQ(event["tags"]["binary"], "Kestrix");
  EXPECT_EQ(event["contexts"]["cli"], (json{{"version", "0.0.6"}, {"type", "audio-capture"}, {"process_id", pid}}));
  EXPECT_EQ(event["release"], "Kestrix@0.0.6");
}

TEST(CliTestError, ReportsTheTestErrorAndRunsTheSubcommand) {
  // A baseline run without the flag, so the test can show that the flag leaves status and stdout
  // unchanged.
  auto plain = runSpool({"get-info"});
  auto r = runSpool({"--test-error", "get-info"});
  // The subcommand ran as it does without the flag.
  EXPECT_FALSE(r.signaled);
  EXPECT_EQ(r.status, plain.status);
  EXPECT_EQ(r.out, plain.out);

  auto lines = r.errLines();
  // At least three lines, so lines[0] to lines[2] exist. The subcommand may log more after them.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[INFO][Kestrix] Test error triggered via --test-error flag");
  // MatchesRegex must match the whole line. The sentence's final dot is escaped, and the line ends
  // with validate(): and a number.
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(std::string(R"(\[ERROR\]\[Kestrix\] Exception caught: )") +
                                                R"(This is a test error for verifying the crash reporter integration\. in: validate\(\):[0-9]+)"));
  EXPECT_THAT(lines[2], StartsWith(std::string("[ERROR][Kestrix] Test error captured and sent to the crash reporter: ") +
                                   kTestErrorDescription + " in: validate():"));

  auto events = spoolEvents(r);
  // Exactly three events, in order: an error message, the error itself, then a message confirming
  // the capture.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    expectFrontEndScope(e, r.pid);
    EXPECT_EQ(e["tags"]["source"], "kestrix-logger");
    EXPECT_EQ(e["contexts"]["debug_info"]["file"], "Kestrix/Kestrix.cpp");
    EXPECT_EQ(e["contexts"]["debug_info"]["function"], "validate()");
    EXPECT_EQ(e["contexts"]["debug_info"]["component"], "Kestrix");
  }
  EXPECT_EQ(events[0]["kind"], "message");
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["message"], std::string("Exception caught: ") + kTestErrorDescription);
  EXPECT_EQ(events[1]["kind"], "error");
  EXPECT_EQ(events[1]["exception"],
            (json{{"domain", "Kestrix.TestError"}, {"code", 999}, {"description", kTestErrorDescription}}));
  EXPECT_EQ(events[2]["kind"], "message");
  EXPECT_EQ(events[2]["message"],
            std::string("Test error captured and sent to the crash reporter: ") + kTestErrorDescription);
}

TEST(CliTestError, LogLevelIsSetBeforeTheTestErrorIsServed) {
  // --log-level is decoded before the test error is served. Lowering it to error filters only
  // stderr, and the spool still receives all three events.
  auto r = runSpool({"--log-level", "error", "--test-error", "get-info"});
  auto lines = r.errLines();
  ASSERT_GE(lines.size(), 2u);
  // The info line of the test error is filtered; its two error lines are not.
  EXPECT_THAT(lines[0], StartsWith("[ERROR][Kestrix] Exception caught: "));
  EXPECT_THAT(lines[1], StartsWith("[ERROR][Kestrix] Test error captured and sent to the crash reporter: "));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("[INFO]")));
  EXPECT_EQ(spoolEvents(r).size(), 3u);
}

TEST(CliTestCrash, EndsAbnormallyAfterTheMessageEventAndRecordsTheCrash) {
  auto r = runSpool({"--test-crash", "get-info"});
  // The run ends by a signal, and stdout stays empty because the subcommand never produced output.
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.out, "");
  auto lines = r.errLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[INFO][Kestrix] Test crash triggered via --test-crash flag");
  EXPECT_THAT(lines[1], StartsWith("Fatal error: "));

  auto events = spoolEvents(r);
  // Two events: the message sent just before the crash, then the crash record.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["kind"], "message");
  EXPECT_EQ(events[0]["message"], "Test crash about to be triggered");
  EXPECT_EQ(events[0]["tags"]["source"], "kestrix-cli");
  expectFrontEndScope(events[0], r.pid);
  EXPECT_EQ(events[1]["kind"], "crash");
  EXPECT_EQ(events[1]["level"], "fatal");
  // The expected name comes from the signal that ended the run: SIGILL gives "SIGILL", and any
  // other signal gives "SIGTRAP".
  EXPECT_EQ(events[1]["message"], "Fatal signal " + std::string(r.signal == SIGILL ? "SIGILL" : "SIGTRAP"));
  expectFrontEndScope(events[1], r.pid);
}

TEST(CliTestCrash, CrashComesBeforeAUsageErrorInTheSubcommand) {
  // The crash happens before the subcommand decodes its arguments, so the usage error is never
  // printed.
  auto r = runSpool({"--test-crash", "get-info", "extra"});
  EXPECT_TRUE(r.signaled);
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Error: Unexpected argument")));
}

TEST(CliTestFlags, BothFlagsServeOnlyTheTestError) {
  auto plain = runSpool({"get-info"});
  // With both flags, and --test-crash given first, only the test error is served. No crash happens
  // and no crash message is sent.
  auto r = runSpool({"--test-crash", "--test-error", "get-info"});
  EXPECT_FALSE(r.signaled);
  EXPECT_EQ(r.status, plain.status);
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Test crash")));
  auto events = spoolEvents(r);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_NE(e["kind"], "crash");
  for (const auto& e : events) EXPECT_NE(e["message"], "Test crash about to be triggered");
}

TEST(CliLogLevel, RootOptionBeforeTheSubcommandIsAccepted) {
  auto plain = runKestrix({"get-info"});
  // "ERROR" shows that level names are accepted without regard to case.
  for (const char* level : {"debug", "ERROR", "trace"}) {
    auto r = runKestrix({"--log-level", level, "get-info"});
    EXPECT_NE(r.status, 64) << level;
    EXPECT_EQ(r.status, plain.status) << level;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Unknown --log-level"))) << level;
  }
}

TEST(CliLogLevel, UnknownLevelWarnsAndGoesOn) {
  // The trailing space and capital letter in "Loud " are trimmed and lowered in the warning. The
  // unknown level falls back to info, and --help still runs with status 0.
  auto r = runKestrix({"--log-level", "Loud ", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "[WARNING][Logger.parseLogLevel] Unknown --log-level 'loud', defaulting to info.\n");
  EXPECT_THAT(r.out, StartsWith("OVERVIEW: "));
}

TEST(CliDefault, OptionsOfTheDefaultSubcommandAreNoUsageError) {
  // --force-sck belongs to capture. Given with no subcommand, it is not a usage error, because the
  // default subcommand takes it.
  auto r = runKestrix({"--force-sck"});
  EXPECT_FALSE(r.signaled);
  EXPECT_NE(r.status, 64);
}

}  // namespace
}  // namespace kestrix::e2e
