/*
 * Checks the logger from the outside. It covers how compiler pretty names reduce to a function
 * name, how --log-level text is parsed, the exact line each level writes to standard error,
 * threshold filtering, and which lines also become reported events. Most tests combine three
 * helpers: a LevelGuard sets the threshold for the test, a SpooledClient reads the events that
 * were sent, and a StderrCapture collects the written text. Calling text() or lines() ends the
 * capture, and events() flushes the reporting queue before reading, so both give the final state.
 */
#include "logging/Logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "LogCapture.h"

namespace kestrix {
namespace {

using nlohmann::json;
using testing::LevelGuard;
using testing::SpooledClient;
using testing::StderrCapture;

// The reduced name drops the return type, namespaces, parameters, cv qualifiers, lambda suffixes
// and "[with ...]" clauses, so a lambda reports the named function that encloses it.
TEST(LoggerFunctionName, ReducesPrettyNames) {
  struct Case { const char* pretty; const char* expected; };
  const Case cases[] = {
      {"void kestrix::Capture::run()", "run"},
      {"kestrix::Capture::run()::<lambda()>", "run"},
      {"int main(int, char**)", "main"},
      {"void kestrix::A::start(const kestrix::CaptureConfig&)", "start"},
      {"std::optional<unsigned int> kestrix::findInputDeviceByUID(const std::string&)", "findInputDeviceByUID"},
      {"void kestrix::f(std::function<void()>)::<lambda(int)>::<lambda()>", "f"},
      {"void kestrix::g<T>(T) [with T = int]", "g"},
      {"kestrix::twice<int>(int)::<lambda()>::<lambda()>", "twice"},
      {"kestrix::Box<T>::Box() [with T = int]", "Box"},
      {"kestrix::Box<T>::~Box() [with T = int]", "~Box"},
      {"kestrix::S::run() const::<lambda()>", "run"},
      {"void kestrix::{anonymous}::anon()", "anon"},
      {"bool kestrix::Box<T>::operator==(const kestrix::Box<T>&) const [with T = int]", "operator=="},
      {"kestrix::S::operator bool() const", "operator bool"},
      {"void kestrix::Functor::operator()() const", "operator()"},
      {"void kestrix::S::operatorName()", "operatorName"},
      // A function template instantiated with a lambda type names the lambda only in its
      // template-argument clause.
      {"void kestrix::withRetry(F) [with F = kestrix::Foo::bar()::<lambda()>]", "withRetry"},
      {"kestrix::twice<int>(int)::<lambda(auto:1)> [with auto:1 = int]", "twice"},
      // Operators whose names end in '>' are not template arguments.
      {"bool kestrix::A::operator>(const kestrix::A&) const", "operator>"},
      {"kestrix::A* kestrix::P::operator->() const", "operator->"},
      {"kestrix::S& kestrix::S::operator>>(int)", "operator>>"},
      {"bool kestrix::operator<(const kestrix::A&, const kestrix::A&)", "operator<"},
  };
  // Streaming c.pretty makes a failing case show which input it was.
  for (const auto& c : cases) EXPECT_EQ(Logger::functionName(c.pretty), c.expected) << c.pretty;
}

// ---- parseLogLevel ----------------------------------------------------------------------

TEST(ParseLogLevel, MapsWordsAndWritesNothingForKnownOrEmptyValues) {
  // std::nullopt stands for an absent option, which must give info just like an empty or blank
  // value.
  struct Case { std::optional<std::string> value; LogLevel expected; };
  const Case cases[] = {
      {std::nullopt, LogLevel::info},
      {"", LogLevel::info},
      {" \t\n\r ", LogLevel::info},
      {" DEBUG\n", LogLevel::debug},
      {"Warn", LogLevel::warning},
      {"warning", LogLevel::warning},
      {"TRACE", LogLevel::verbose},
      {"verbose", LogLevel::verbose},
      {"Error", LogLevel::error},
      {"info", LogLevel::info},
      {"\xC2\xA0" "debug\xE2\x80\xA8", LogLevel::debug},  // no-break space, line separator
  };
  // Each case gets a fresh capture, so the empty-text check covers only that one parse. For
  // example, " DEBUG\n" is trimmed and case-folded to debug without writing anything.
  for (const auto& c : cases) {
    StderrCapture capture;
    EXPECT_EQ(parseLogLevel(c.value), c.expected) << c.value.value_or("<none>");
    EXPECT_EQ(capture.text(), "") << c.value.value_or("<none>");
  }
}

// The threshold is error, which filters warnings elsewhere, yet the warning line still appears:
// parseLogLevel writes it regardless. The value shown is trimmed and lower-cased, so "  ERR\n" is
// shown as "err".
TEST(ParseLogLevel, UnknownWordGivesInfoAndOneWarningLineWhateverTheThreshold) {
  struct Case { std::string value; std::string shown; };
  const Case cases[] = {
      {"Loud ", "loud"},
      {"de bug", "de bug"},
      {"warnings", "warnings"},
      {"  ERR\n", "err"},
      // Letters beyond ASCII are lower-cased too, one for one; signs and bytes that are not
      // UTF-8 stay as they are.
      {"ÉRROR", "érror"},
      {"ÀÖØÞ×ß", "àöøþ×ß"},
      {"ĀĄĆĲŊŒŸİı", "āąćĳŋœÿiı"},
      {"ĹĽŃŇŹŻŽ", "ĺľńňźżž"},
      {"ΆΈΌΏΣΦΪ", "άέόώσφϊ"},
      {"ОТЛАДКА", "отладка"},
      {"ЁЂЏѢҐӀӁӐԮ", "ёђџѣґӏӂӑԯ"},
      {"Info\xFF", "info\xFF"},
  };
  LevelGuard level(LogLevel::error);
  // The client exists so the last check can prove that the warning was never queued as an event.
  SpooledClient client;
  for (const auto& c : cases) {
    StderrCapture capture;
    EXPECT_EQ(parseLogLevel(c.value), LogLevel::info);
    EXPECT_EQ(capture.text(),
              "[WARNING][Logger.parseLogLevel] Unknown --log-level '" + c.shown + "', defaulting to info.\n");
  }
  // events() flushes before reading, so an empty result means nothing was sent, not merely that
  // nothing was written yet.
  EXPECT_TRUE(client.events().empty());  // the warning is not reported as an event
}

// Raw values 0 through 4 run from error to verbose, and values outside that range on either side
// give nullopt. A lower level is more severe, and a call is written when its level is at or below
// the threshold.
TEST(LogLevel, RawValuesAndNames) {
  EXPECT_EQ(logLevelFromRaw(0), LogLevel::error);
  EXPECT_EQ(logLevelFromRaw(4), LogLevel::verbose);
  EXPECT_EQ(logLevelFromRaw(5), std::nullopt);
  EXPECT_EQ(logLevelFromRaw(-1), std::nullopt);
  EXPECT_LT(LogLevel::error, LogLevel::warning);
  EXPECT_LT(LogLevel::debug, LogLevel::verbose);
  EXPECT_EQ(logLevelName(LogLevel::warning), "warning");
}

// ---- Lines ------------------------------------------------------------------------------

// Logs `message` at `level` through the macros, from this file's unit.
void logAt(LogLevel level, const std::string& message) {
  // Each macro sits on a fixed line, so the expected error suffix can be computed from
  // kLogAtErrorLine. All five levels are handled.
  switch (level) {
    case LogLevel::error: LOG_ERROR(message); break;
    case LogLevel::warning: LOG_WARNING(message); break;
    case LogLevel::info: LOG_INFO(message); break;
    case LogLevel::debug: LOG_DEBUG(message); break;
    case LogLevel::verbose: LOG_VERBOSE(message); break;
  }
}
// __LINE__ minus 7 lands on the LOG_ERROR case. Adding or removing lines between the two changes
// the expected text in FormatPerLevel.
constexpr unsigned kLogAtErrorLine = __LINE__ - 7;  // the LOG_ERROR line above

// Only the error line gets the " in: function:line" suffix. [LoggerTest] is the label this file
// logs under.
TEST(LoggerLines, FormatPerLevel) {
  struct Case { LogLevel level; std::string expected; };
  const Case cases[] = {
      {LogLevel::error, "[ERROR][LoggerTest] m1 in: logAt:" + std::to_string(kLogAtErrorLine)},
      {LogLevel::warning, "[WARNING][LoggerTest] m1"},
      {LogLevel::info, "[INFO][LoggerTest] m1"},
      {LogLevel::debug, "[DEBUG][LoggerTest] m1"},
      {LogLevel::verbose, "[VERBOSE][LoggerTest] m1"},
  };
  // A verbose threshold lets every level through, so each case expects exactly one line.
  LevelGuard level(LogLevel::verbose);
  SpooledClient client;
  for (const auto& c : cases) {
    StderrCapture capture;
    logAt(c.level, "m1");
    EXPECT_EQ(capture.text(), c.expected + "\n");
  }
}

TEST(LoggerLines, MessageIsWrittenUnchanged) {
  LevelGuard level(LogLevel::info);
  StderrCapture capture;
  // Newlines, quotes, backslashes and a non-UTF-8 byte pass through without escaping, and exactly
  // one newline is appended.
  LOG_INFO("two\nlines \"quoted\" \\ \xff");
  EXPECT_EQ(capture.text(), "[INFO][LoggerTest] two\nlines \"quoted\" \\ \xff\n");
}

// The message is a lambda that counts its calls, so the test proves that a filtered macro never
// evaluates its argument. A written one evaluates it exactly once.
TEST(LoggerLines, ThresholdFiltersAndSkipsEvaluation) {
  struct Case { LogLevel threshold; std::map<LogLevel, bool> written; };
  const Case cases[] = {
      {LogLevel::error, {{LogLevel::error, true}, {LogLevel::warning, false}, {LogLevel::info, false},
                         {LogLevel::debug, false}, {LogLevel::verbose, false}}},
      {LogLevel::info, {{LogLevel::error, true}, {LogLevel::warning, true}, {LogLevel::info, true},
                        {LogLevel::debug, false}, {LogLevel::verbose, false}}},
      {LogLevel::verbose, {{LogLevel::error, true}, {LogLevel::warning, true}, {LogLevel::info, true},
                           {LogLevel::debug, true}, {LogLevel::verbose, true}}},
  };
  SpooledClient client;
  for (const auto& c : cases) {
    LevelGuard level(c.threshold);
    // std::map visits the levels in enum order, from error to verbose.
    for (const auto& [callLevel, expectWritten] : c.written) {
      int evaluations = 0;
      auto message = [&] {
        ++evaluations;
        return std::string("x");
      };
      StderrCapture capture;
      switch (callLevel) {
        case LogLevel::error: LOG_ERROR(message()); break;
        case LogLevel::warning: LOG_WARNING(message()); break;
        case LogLevel::info: LOG_INFO(message()); break;
        case LogLevel::debug: LOG_DEBUG(message()); break;
        case LogLevel::verbose: LOG_VERBOSE(message()); break;
      }
      std::string trace = "threshold " + std::string(logLevelName(c.threshold)) + ", call " +
                          std::string(logLevelName(callLevel));
      EXPECT_EQ(evaluations, expectWritten ? 1 : 0) << trace;
      // lines() splits on newlines, so a written call must produce exactly one line.
      EXPECT_EQ(capture.lines().size(), expectWritten ? 1u : 0u) << trace;
    }
  }
}

// The function named in an error line is the enclosing named function, also from lambdas.
struct Widget {
  // The constructor's pretty name reduces to "Widget".
  Widget() { LOG_ERROR("ctor"); }
  void start(int) const {
    // Two nested lambdas still report the named method start.
    auto inner = [] { [] { LOG_ERROR("nested"); }(); };
    inner();
  }
  template <class T>
  static void typed(T) {
    // Through a std::function and a template, the name is still typed, with the "[with T =
    // double]" clause dropped.
    std::function<void()> f = [] { LOG_ERROR("templated"); };
    f();
  }
};

// The line numbers are matched as digits only. The test-body lambda reports TestBody, the method
// that the TEST macro defines.
TEST(LoggerLines, ErrorLineNamesTheEnclosingFunction) {
  LevelGuard level(LogLevel::info);
  SpooledClient client;
  StderrCapture capture;
  Widget widget;
  widget.start(1);
  Widget::typed(2.0);
  [] { LOG_ERROR("test body lambda"); }();
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(\[ERROR\]\[LoggerTest\] ctor in: Widget:[0-9]+)"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(R"(\[ERROR\]\[LoggerTest\] nested in: start:[0-9]+)"));
  EXPECT_THAT(lines[2], ::testing::MatchesRegex(R"(\[ERROR\]\[LoggerTest\] templated in: typed:[0-9]+)"));
  EXPECT_THAT(lines[3], ::testing::MatchesRegex(R"(\[ERROR\]\[LoggerTest\] test body lambda in: TestBody:[0-9]+)"));
}

// A function that declares the name its texts use is named so in error lines and error events,
// also from lambdas written inside it; other levels never show a function.
struct Named {
  static void start() {
    // The declared name replaces the reduced one in error lines and error events, for this
    // function and for lambdas written inside it.
    KESTRIX_LOG_FUNCTION("start(config:)");
    LOG_ERROR("direct");
    [] { LOG_ERROR("from a block"); }();
    // Warnings never show a function, declared or not.
    LOG_WARNING("warned");
  }
};

TEST(LoggerLines, ErrorLineUsesTheDeclaredFunctionName) {
  LevelGuard level(LogLevel::info);
  SpooledClient client;
  StderrCapture capture;
  Named::start();
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(\[ERROR\]\[LoggerTest\] direct in: start\(config:\):[0-9]+)"));
  EXPECT_THAT(lines[1],
              ::testing::MatchesRegex(R"(\[ERROR\]\[LoggerTest\] from a block in: start\(config:\):[0-9]+)"));
  EXPECT_EQ(lines[2], "[WARNING][LoggerTest] warned");
  auto events = client.events();
  // Only the two error lines become events; the warning sends none.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e["contexts"]["debug_info"]["function"], "start(config:)");
}

// ---- Events -----------------------------------------------------------------------------

TEST(LoggerEvents, ErrorLineIsAlsoAMessageEventWithItsScope) {
  LevelGuard level(LogLevel::info);
  SpooledClient client;
  // The tag and context go on the shared scope, so they apply to every event sent afterwards.
  crash::configureScope([](crash::Scope& s) {
    s.setTag("source", "front-end");
    s.setContext("cli", {{"version", "0.0.6"}});
  });
  StderrCapture capture;
  LOG_ERROR("went wrong");
  // This is the line number of the LOG_ERROR call just above, which debug_info must report.
  const unsigned line = __LINE__ - 1;
  crash::captureMessage("after");
  auto events = client.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["kind"], "message");
  EXPECT_EQ(events[0]["message"], "went wrong");
  EXPECT_EQ(events[0]["level"], "error");
  // The logger's own source tag replaces the scope's "front-end" value for its event.
  EXPECT_EQ(events[0]["tags"]["source"], "kestrix-logger");
  EXPECT_EQ(events[0]["contexts"]["cli"], (json{{"version", "0.0.6"}}));
  // file is built from the unit label as "Kestrix/<label>.cpp", and component is "Kestrix".
  EXPECT_EQ(events[0]["contexts"]["debug_info"], (json{{"file", "Kestrix/LoggerTest.cpp"},
                                                       {"function", "TestBody"},
                                                       {"line", line},
                                                       {"component", "Kestrix"}}));
  // The logger's tag was for that event only.
  EXPECT_EQ(events[1]["tags"]["source"], "front-end");
  // debug_info is attached only to logger events, not to a plain captureMessage.
  EXPECT_FALSE(events[1]["contexts"].contains("debug_info"));
  EXPECT_EQ(capture.lines().size(), 1u);
}

// Even at threshold error, LOG_CAPTURE_EXCEPTION writes one error line and sends two events: a
// message event first, then an error event carrying the domain, code and description.
TEST(LoggerEvents, CaptureExceptionWritesOneLineAndSendsTwoEventsEvenAtThresholdError) {
  LevelGuard level(LogLevel::error);
  SpooledClient client;
  StderrCapture capture;
  // The extra parentheses keep the commas inside the braces from splitting the macro argument.
  LOG_CAPTURE_EXCEPTION((crash::ErrorInfo{"Test.Domain", 5, "The thing failed."}));
  const unsigned line = __LINE__ - 1;
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[ERROR][LoggerTest] Exception caught: The thing failed. in: TestBody:" + std::to_string(line));
  auto events = client.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["kind"], "message");
  EXPECT_EQ(events[0]["message"], "Exception caught: The thing failed.");
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[1]["kind"], "error");
  EXPECT_EQ(events[1]["exception"], (json{{"domain", "Test.Domain"}, {"code", 5}, {"description", "The thing failed."}}));
  EXPECT_EQ(events[1]["tags"]["source"], "kestrix-logger");
  // The error event carries the same call line as the written line.
  EXPECT_EQ(events[1]["contexts"]["debug_info"]["line"], line);
}

TEST(LoggerConcurrency, TwoThreadsWriteWholeLines) {
  LevelGuard level(LogLevel::info);
  const std::string a(3000, 'a');
  const std::string b(5000, 'b');
  constexpr int kLines = 500;
  StderrCapture capture;
  // The two threads use different lengths and levels, so a line that mixes their bytes matches
  // neither expected form.
  std::thread ta([&] { for (int i = 0; i < kLines; ++i) LOG_INFO(a); });
  std::thread tb([&] { for (int i = 0; i < kLines; ++i) LOG_WARNING(b); });
  ta.join();
  tb.join();
  // Standard error never holds the logging threads: lines that a reader slower than this burst
  // leaves no room for are dropped, and counted where it catches up again. Which thread's lines
  // are dropped depends on how the threads are scheduled: a loaded machine may drop all of one.
  const std::string noticeStart = "Kestrix: ";
  // A notice reads "Kestrix: N ... dropped while standard error was full.". Its count starts right
  // after the prefix, and atoi reads it from there.
  const std::string noticeEnd = " dropped while standard error was full.";
  int countA = 0, countB = 0, dropped = 0;
  for (const auto& l : capture.lines()) {
    if (l == "[INFO][LoggerTest] " + a) ++countA;
    else if (l == "[WARNING][LoggerTest] " + b) ++countB;
    else if (l.rfind(noticeStart, 0) == 0 && l.size() > noticeEnd.size() &&
             l.compare(l.size() - noticeEnd.size(), noticeEnd.size(), noticeEnd) == 0) {
      dropped += std::atoi(l.c_str() + noticeStart.size());
    } else {
      // Any other line was torn or garbled by concurrent writes.
      ADD_FAILURE() << "torn line of " << l.size() << " bytes";
    }
  }
  // At least one whole line must get through.
  EXPECT_GT(countA + countB, 0);
  // Every one of the 1000 calls is accounted for, either as a whole line or inside a drop count.
  EXPECT_EQ(countA + countB + dropped, 2 * kLines);
}

}  // namespace
}  // namespace kestrix
