#include "platform/crash/CrashReporter.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <tuple>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/NamedThread.h"
#include "unit/crash/CrashTestSupport.h"

namespace kestrix::crash {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::readLines;
using testsupport::spooled;
using testsupport::TempDir;

// A client started on a file spool in a fresh directory, with the tool's kind of hook.
class FileClient : public ::testing::Test {
 protected:
  void SetUp() override { startWith({}); }

  void startWith(std::function<Event(Event)> hook, std::size_t maxQueuedEvents = Options{}.maxQueuedEvents) {
    start([&](Options& o) {
      o.endpoint = "file://" + dir.path().string() + "/spool";
      o.attachUncaughtExceptions = true;
      o.releaseName = "Test@1.0";
      o.beforeSend = std::move(hook);
      o.maxQueuedEvents = maxQueuedEvents;
    });
  }

  std::vector<json> events() {
    EXPECT_TRUE(flush(60.0));
    return spooled(dir.path() / "spool");
  }

  TempDir dir;
};

TEST_F(FileClient, WritesOneLinePerEventInAFileNamedForThisProcess) {
  captureMessage("first");
  captureError(ErrorInfo{"Test.Domain", 7, "it broke"});
  ASSERT_TRUE(flush(60.0));
  fs::path file = dir.path() / "spool" / ("events-" + std::to_string(::getpid()) + ".jsonl");
  auto lines = readLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "message");
  EXPECT_EQ(lines[0]["message"], "first");
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["release"], "Test@1.0");
  EXPECT_EQ(lines[0]["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(lines[1]["kind"], "error");
  EXPECT_EQ(lines[1]["level"], "error");
  EXPECT_EQ(lines[1]["exception"], (json{{"domain", "Test.Domain"}, {"code", 7}, {"description", "it broke"}}));
  EXPECT_NE(lines[0]["event_id"], lines[1]["event_id"]);
}

TEST_F(FileClient, EventScopeIsACopyOfTheGlobalScope) {
  configureScope([](Scope& s) {
    s.setContext("cli", {{"version", "1"}});
    s.setTag("source", "front-end");
    s.setTag("other", "kept");
  });
  captureMessage("with override", [](Scope& s) {
    s.setTag("source", "logger");
    s.setLevel("error");
    s.setContext("debug_info", {{"line", 3}});
  });
  captureMessage("plain");
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["tags"], (json{{"source", "logger"}, {"other", "kept"}}));
  EXPECT_EQ(ev[0]["level"], "error");
  EXPECT_EQ(ev[0]["contexts"], (json{{"cli", {{"version", "1"}}}, {"debug_info", {{"line", 3}}}}));
  // The per-event changes did not reach the global scope.
  EXPECT_EQ(ev[1]["tags"], (json{{"source", "front-end"}, {"other", "kept"}}));
  EXPECT_EQ(ev[1]["level"], "info");
  EXPECT_EQ(ev[1]["contexts"], (json{{"cli", {{"version", "1"}}}}));
}

TEST_F(FileClient, BeforeSendSeesEveryEventAndItsResultIsSent) {
  std::vector<std::string> seen;
  std::mutex m;
  startWith([&](Event e) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(e.kind + ":" + (e.tags ? "tags" : "no-tags"));
    if (!e.tags) e.tags = Tags{};
    (*e.tags)["component"] = "hooked";
    return e;
  });
  seen.clear();  // starting pre-renders the crash events through the hook
  captureMessage("m");
  captureError(ErrorInfo{"D", 1, "e"}, [](Scope& s) { s.setTag("x", "y"); });
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["tags"], (json{{"component", "hooked"}}));
  EXPECT_EQ(ev[1]["tags"], (json{{"component", "hooked"}, {"x", "y"}}));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"message:no-tags", "error:tags"}));
}

TEST_F(FileClient, TextThatIsNotUtf8StillMakesAnEvent) {
  captureMessage(std::string("bad \xff byte"));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["message"], "bad \xEF\xBF\xBD byte");
}

TEST_F(FileClient, ManyThreadsCaptureWithoutLosingEvents) {
  startWith({}, 1000);  // room for every event, however far the sender lags
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) captureMessage(std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(events().size(), 200u);
}

TEST(CrashClient, FlushWithNothingPendingReturnsTrueWithoutWaiting) {
  start([](Options& o) { o.endpoint = ""; });
  // A zero time-out can only succeed when nothing is pending.
  EXPECT_TRUE(flush(0));
  captureMessage("dropped");
  EXPECT_TRUE(flush(60.0));
  EXPECT_TRUE(flush(0));
  EXPECT_TRUE(isStarted());
}

// ---- Crashes, each in a child process -------------------------------------------------

// Where a crash is recorded: appended to a file endpoint's spool, or, for an http endpoint, a
// file of its own in the private crash spool of the state directory.
enum class Sink { fileEndpoint, httpEndpoint };

void PrintTo(Sink sink, std::ostream* os) { *os << (sink == Sink::fileEndpoint ? "fileEndpoint" : "httpEndpoint"); }

// Recurses until the stack runs out; the volatile buffer keeps every frame alive.
volatile bool gStopRecursing = false;
int recurseForever(int depth) {
  if (gStopRecursing) return depth;
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return recurseForever(depth + 1) + frame[0];
}

struct CrashCase {
  const char* name;
  void (*crash)();
  int signal;
  const char* message;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

const CrashCase kCrashCases[] = {
    {"Abort", [] { std::abort(); }, SIGABRT, "Fatal signal SIGABRT"},
    {"Trap", [] { __builtin_trap(); }, SIGILL, "Fatal signal SIGILL"},
    {"SegmentationFault", [] { std::raise(SIGSEGV); }, SIGSEGV, "Fatal signal SIGSEGV"},
    // An exception that leaves a thread's function ends the process through terminate.
    {"UncaughtException", [] { std::thread([] { throw std::runtime_error("boom"); }).join(); }, SIGABRT,
     "Uncaught exception: boom"},
    // The handler can only run on the alternate stack that every started thread has.
    {"StackOverflowOnAStartedThread",
     [] { startNamedThread("test.overflow", [] { (void)recurseForever(0); }).join(); }, SIGSEGV,
     "Fatal signal SIGSEGV"},
};

// The "threadsafe" death-test style runs the statement in a fresh execution of this binary,
// which finds the directory of the parent in the environment.
constexpr const char* kDeathDirVariable = "KESTRIX_TEST_CRASH_DIR";

class CrashDeath : public ::testing::TestWithParam<std::tuple<Sink, CrashCase>> {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (std::getenv(kDeathDirVariable) == nullptr) {
      dir_.emplace();
      ::setenv(kDeathDirVariable, dir_->path().c_str(), 1);
    }
  }
  void TearDown() override {
    if (dir_) ::unsetenv(kDeathDirVariable);
  }

  static fs::path childDir() { return std::getenv(kDeathDirVariable); }

  // Starts the client in the child, with a global scope and the hook. The http endpoint is
  // never reached: a crash only goes to the spool.
  static void startChild(Sink sink, const fs::path& dir) {
    start([&](Options& o) {
      o.endpoint = sink == Sink::fileEndpoint ? "file://" + dir.string() : "http://127.0.0.1:9/never";
      o.stateDirectory = dir;
      o.attachUncaughtExceptions = true;
      o.releaseName = "Test@3";
      o.beforeSend = [](Event e) {
        if (!e.tags) e.tags = Tags{};
        (*e.tags)["binary"] = "Test";
        return e;
      };
    });
    configureScope([](Scope& s) {
      s.setContext("cli", {{"process_id", 42}});
      s.setTag("source", "front-end");
    });
  }

  void expectOneCrash(Sink sink, const std::string& message) {
    fs::path where = dir_->path();
    if (sink == Sink::httpEndpoint) {
      where = testsupport::crashSpool(dir_->path());
      EXPECT_EQ(testsupport::permissions(where), 0700u);
      const auto names = testsupport::fileNames(where);
      ASSERT_EQ(names.size(), 1u);
      EXPECT_THAT(names[0], ::testing::MatchesRegex("crash-[0-9]+-[0-9a-f]{16}\\.json"));
      EXPECT_EQ(testsupport::permissions(where / names[0]), 0600u);
    }
    auto ev = spooled(where);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["kind"], "crash");
    EXPECT_EQ(ev[0]["level"], "fatal");
    EXPECT_EQ(ev[0]["message"], message);
    EXPECT_EQ(ev[0]["tags"], (json{{"source", "front-end"}, {"binary", "Test"}}));
    EXPECT_EQ(ev[0]["contexts"], (json{{"cli", {{"process_id", 42}}}}));
    EXPECT_EQ(ev[0]["release"], "Test@3");
    EXPECT_GT(ev[0]["timestamp"].get<double>(), 1.6e9);
  }

  std::optional<TempDir> dir_;
};

TEST_P(CrashDeath, IsRecordedOnceThenTheSignalEndsTheProcess) {
  const auto& [sink, crash] = GetParam();
  EXPECT_EXIT(
      {
        startChild(sink, childDir());
        crash.crash();
      },
      ::testing::KilledBySignal(crash.signal), "");
  expectOneCrash(sink, crash.message);
}

INSTANTIATE_TEST_SUITE_P(
    EachSinkAndCrash, CrashDeath,
    ::testing::Combine(::testing::Values(Sink::fileEndpoint, Sink::httpEndpoint), ::testing::ValuesIn(kCrashCases)),
    [](const ::testing::TestParamInfo<CrashDeath::ParamType>& p) {
      return std::string(std::get<0>(p.param) == Sink::fileEndpoint ? "File" : "Http") + "_" +
             std::get<1>(p.param).name;
    });

}  // namespace
}  // namespace kestrix::crash
