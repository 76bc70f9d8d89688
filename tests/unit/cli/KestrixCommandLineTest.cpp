/*
 * Checks the command tree that `Kestrix::configuration()` returns and how `CommandLine` decodes
 * argument lists against it. The `parse` helper runs the two stages in order: `parseRoot` first,
 * then `parseSubcommand` on its result. It folds the outcome, or any `UsageError`, into an
 * `Outcome` that a table of cases compares field by field. A failure in the first stage leaves
 * only the kind and message, while root options decoded before a later error are kept. Further
 * tests check the order of the help listing, the three lines of a usage error and the tags
 * `beforeSend` puts on crash events.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/CommandLine.h"
#include "cli/Kestrix.h"

namespace kestrix::cli {
namespace {

using ::testing::HasSubstr;

TEST(KestrixConfiguration, RootOptionsSubcommandsAndDefault) {
  CommandDefinition root = Kestrix::configuration();
  EXPECT_EQ(root.name, "kestrix");
  EXPECT_EQ(root.abstract,
            "Captures microphone and system audio on macOS 12.3+ and outputs interleaved stereo PCM audio to stdout.");
  // The root options must be exactly these three, in this order. An empty `valueName` marks a flag
  // that takes no value; a non-empty one marks an option that does.
  ASSERT_EQ(root.options.size(), 3u);
  EXPECT_EQ(root.options[0].name, "log-level");
  EXPECT_EQ(root.options[0].help,
            "Set the logging level. Example: --log-level debug. Accepts: error, warning, info, debug, verbose. "
            "Default: info.");
  EXPECT_FALSE(root.options[0].valueName.empty());
  EXPECT_EQ(root.options[1].name, "test-crash");
  EXPECT_TRUE(root.options[1].valueName.empty());
  EXPECT_EQ(root.options[2].name, "test-error");
  EXPECT_TRUE(root.options[2].valueName.empty());
  // With no subcommand named, "capture" is run, as the table below shows for an empty argument
  // list.
  EXPECT_EQ(root.defaultSubcommand, "capture");

  struct Expected { const char* name; const char* abstract; };
  const Expected expected[] = {
      {"get-info", "Get OS version, available capture method, and list audio devices."},
      {"check-permissions", "Check microphone and screen capture permissions."},
      {"capture",
       "Start capturing audio and listen for commands via stdin. With the --force-sck flag, it will use "
       "ScreenCaptureKit for audio capture, even if the newer CoreAudio Tap method is available. Requires macOS "
       "12.3+."},
      {"mic-monitor",
       "Long-lived microphone-usage monitor. Reads a request id per stdin line and replies with the current mic "
       "status as a JSON line on stdout."},
      {"hotkey-monitor", "Long-lived Command key monitor. Emits a JSON line on stdout when the Cmd key is double-tapped."},
  };
  // The subcommands must appear in exactly this order. The help test relies on the same order, and
  // `subcommands[2]` below assumes capture is third.
  ASSERT_EQ(root.subcommands.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(root.subcommands[i].name, expected[i].name);
    EXPECT_EQ(root.subcommands[i].abstract, expected[i].abstract);
  }
  const CommandDefinition& capture = root.subcommands[2];
  // Only capture has an option of its own, the `force-sck` flag. The table shows other subcommands
  // reject it.
  ASSERT_EQ(capture.options.size(), 1u);
  EXPECT_EQ(capture.options[0].name, "force-sck");
  EXPECT_TRUE(capture.options[0].valueName.empty());
  EXPECT_EQ(capture.options[0].help,
            "Force the use of ScreenCaptureKit for audio capture, even if the newer CoreAudio Tap method is "
            "available. Requires macOS 12.3+.");
}

// What a command line comes to: the subcommand to run, help, or a usage error found while
// decoding the root options or later.
struct Outcome {
  std::string kind;     // "run", "help", "root-error", "error"
  std::string detail;   // subcommand name, help topic ("" for the root) or error message
  // Stays "-" when `value_or` finds no decoded `log-level`, so a missing option can be told apart
  // from any real value.
  std::string logLevel = "-";
  bool testCrash = false, testError = false, forceSck = false;
};

Outcome parse(const std::vector<std::string>& args) {
  CommandLine line(Kestrix::configuration());
  Outcome o;
  RootParse root;
  try {
    // A `UsageError` here returns an `Outcome` holding only kind and message. The table loop skips
    // the other fields for "root-error".
    root = line.parseRoot(args);
  } catch (const UsageError& e) {
    return Outcome{"root-error", e.what()};
  }
  // Root options are copied before `parseSubcommand` runs. A later usage error therefore keeps
  // them: `--test-error --bogus` still reports `testError` as true.
  o.logLevel = root.options.value("log-level").value_or("-");
  o.testCrash = root.options.flag("test-crash");
  o.testError = root.options.flag("test-error");
  try {
    Selection s = line.parseSubcommand(root);
    o.kind = s.help ? "help" : "run";
    // A null command means help for the root, so the detail is "". Otherwise it is the name of the
    // chosen subcommand.
    o.detail = s.command == nullptr ? "" : s.command->name;
    o.forceSck = s.options.flag("force-sck");
  } catch (const UsageError& e) {
    o.kind = "error";
    o.detail = e.what();
  }
  return o;
}

TEST(KestrixCommandLine, Table) {
  struct Case { std::vector<std::string> args; Outcome expected; };
  // With repeated `--log-level`, the last value wins: "x" then "error" gives "error". Values are
  // taken as given, so "warn" passes through although the help lists "warning". Only a missing
  // value or a value on a flag is a root error; unknown options and extra arguments surface from
  // the second stage. A help request found anywhere wins over an unknown option, but not over an
  // extra positional argument after "help <name>".
  const Case cases[] = {
      {{}, {"run", "capture"}},
      {{"--force-sck"}, {"run", "capture", "-", false, false, true}},
      {{"capture", "--force-sck"}, {"run", "capture", "-", false, false, true}},
      {{"--log-level", "debug", "get-info"}, {"run", "get-info", "debug"}},
      {{"--log-level=warn", "check-permissions"}, {"run", "check-permissions", "warn"}},
      {{"--log-level", "x", "--log-level", "error", "mic-monitor"}, {"run", "mic-monitor", "error"}},
      {{"--test-error", "--test-crash", "hotkey-monitor"}, {"run", "hotkey-monitor", "-", true, true}},
      {{"--test-crash"}, {"run", "capture", "-", true}},
      {{"-"}, {"error", "Unknown subcommand '-'"}},
      // Root options that cannot be decoded end before start-up.
      {{"--log-level"}, {"root-error", "Missing value for '--log-level <log-level>'"}},
      {{"--log-level", "--test-error"}, {"root-error", "Missing value for '--log-level <log-level>'"}},
      {{"--test-crash=yes"}, {"root-error", "The flag '--test-crash' does not take a value"}},
      // Other usage errors are found after start-up.
      {{"--bogus"}, {"error", "Unknown option '--bogus'"}},
      {{"--test-error", "--bogus"}, {"error", "Unknown option '--bogus'", "-", false, true}},
      {{"capture", "--bogus"}, {"error", "Unknown option '--bogus'"}},
      {{"--bogus", "get-info"}, {"error", "Unknown option '--bogus'"}},
      {{"get-info", "extra"}, {"error", "Unexpected argument 'extra'"}},
      {{"get-info", "capture"}, {"error", "Unexpected argument 'capture'"}},
      {{"get-info", "--", "x"}, {"error", "Unexpected argument 'x'"}},
      {{"get-info", "--force-sck"}, {"error", "Unknown option '--force-sck'"}},
      {{"get-info", "--log-level", "debug"}, {"error", "Unknown option '--log-level'"}},
      {{"capture", "--force-sck=1"}, {"error", "The flag '--force-sck' does not take a value"}},
      {{"bogus"}, {"error", "Unknown subcommand 'bogus'"}},
      {{"help", "bogus"}, {"error", "Unknown subcommand 'bogus'"}},
      // Help at either level, before or after the subcommand name, wins over other errors.
      {{"--help"}, {"help", ""}},
      {{"-h"}, {"help", ""}},
      {{"help"}, {"help", ""}},
      {{"--log-level", "debug", "--help"}, {"help", "", "debug"}},
      {{"help", "capture"}, {"help", "capture"}},
      {{"help", "--help"}, {"help", ""}},
      {{"help", "get-info", "-h"}, {"help", "get-info"}},
      {{"help", "get-info", "capture"}, {"error", "Unexpected argument 'capture'"}},
      {{"capture", "--help"}, {"help", "capture"}},
      {{"--help", "get-info"}, {"help", "get-info"}},
      {{"get-info", "--bogus", "-h"}, {"help", "get-info"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Each argument is shown in brackets so that empty or spaced arguments stay visible in a
    // failure message.
    for (const auto& a : c.args) shown += "[" + a + "]";
    Outcome o = parse(c.args);
    EXPECT_EQ(o.kind, c.expected.kind) << shown;
    EXPECT_EQ(o.detail, c.expected.detail) << shown;
    // A root error fills no other fields, so their defaults say nothing.
    if (o.kind == "root-error") continue;
    EXPECT_EQ(o.logLevel, c.expected.logLevel) << shown;
    EXPECT_EQ(o.testCrash, c.expected.testCrash) << shown;
    EXPECT_EQ(o.testError, c.expected.testError) << shown;
    EXPECT_EQ(o.forceSck, c.expected.forceSck) << shown;
  }
}

TEST(KestrixCommandLine, RootHelpListsOptionsAndSubcommandsInOrder) {
  CommandLine line(Kestrix::configuration());
  std::string help = line.helpText(nullptr);
  EXPECT_THAT(help, HasSubstr("OVERVIEW: Captures microphone and system audio on macOS 12.3+"));
  // The usage line lists the root options in declared order, followed by the subcommand
  // placeholder.
  EXPECT_THAT(help, HasSubstr("USAGE: kestrix [--log-level <log-level>] [--test-crash] [--test-error] <subcommand>"));
  EXPECT_THAT(help, HasSubstr("capture (default)"));
  size_t last = 0;
  for (const char* name : {"get-info", "check-permissions", "capture", "mic-monitor", "hotkey-monitor"}) {
    // Each search starts where the previous name was found, so the names must appear in this
    // order. The leading newline and indent, plus the trailing space, match a listing entry rather
    // than a mention in running text.
    size_t at = help.find("\n  " + std::string(name) + " ", last);
    ASSERT_NE(at, std::string::npos) << name;
    last = at;
  }
  // The help text ends without a trailing newline.
  EXPECT_NE(help.back(), '\n');
}

TEST(KestrixCommandLine, UsageErrorLines) {
  CommandLine line(Kestrix::configuration());
  try {
    line.parseSubcommand(line.parseRoot({"capture", "--bogus"}));
    FAIL() << "no usage error";
  } catch (const UsageError& e) {
    // A subcommand's usage error gives three lines: the message, that subcommand's usage and a
    // pointer to its help.
    EXPECT_EQ(e.lines(), (std::vector<std::string>{"Error: Unknown option '--bogus'", "Usage: kestrix capture [--force-sck]",
                                                   "  See 'kestrix capture --help' for more information."}));
  }
}

TEST(KestrixBeforeSend, SetsTheThreeTagsAndKeepsOthers) {
  crash::Event bare;
  // An event with no tags gets a tag set holding just the three keys.
  crash::Event out = Kestrix::beforeSend(bare);
  ASSERT_TRUE(out.tags.has_value());
  EXPECT_EQ(*out.tags, (crash::Tags{{"component", "kestrix-cli"}, {"platform", "macos"}, {"binary", "Kestrix"}}));

  crash::Event tagged;
  tagged.kind = "message";
  tagged.message = "m";
  // "platform" and "binary" are overwritten and "component" is added. "source", which is not one
  // of the three, is kept.
  tagged.tags = crash::Tags{{"platform", "linux"}, {"source", "kestrix-logger"}, {"binary", "other"}};
  out = Kestrix::beforeSend(tagged);
  EXPECT_EQ(*out.tags, (crash::Tags{{"component", "kestrix-cli"},
                                    {"platform", "macos"},
                                    {"binary", "Kestrix"},
                                    {"source", "kestrix-logger"}}));
  // Fields other than the tags pass through unchanged.
  EXPECT_EQ(out.message, "m");
  EXPECT_EQ(out.kind, "message");
}

}  // namespace
}  // namespace kestrix::cli
