// Crash reports with an http endpoint, end to end: a crash is written to the private crash
// spool of the user's state directory and sent by the next start of the tool, whichever thread
// crashed and however (a stack overflow included). The binary under test, kestrix_http, reports
// to a loopback receiver that each test starts.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/RunKestrix.h"
#include "unit/crash/CrashTestSupport.h"
#include "unit/crash/LoopbackReceiver.h"

namespace kestrix::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::fileNames;
using testsupport::LoopbackReceiver;
using testsupport::permissions;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

#ifdef KESTRIX_HTTP_BINARY
const char* const kHttpBinary = KESTRIX_HTTP_BINARY;
#else
const char* const kHttpBinary = "";
#endif

bool isCrash(const std::string& body) { return json::parse(body)["kind"] == "crash"; }

class HttpCrashReports : public ::testing::Test {
 protected:
  // A run of the binary with its endpoint on our receiver and a private home and state
  // directory for this test.
  RunOptions options(std::vector<std::string> args) const {
    RunOptions o;
    o.binary = kHttpBinary;
    o.args = std::move(args);
    o.env["KESTRIX_TEST_REPORTING_ENDPOINT"] = receiver.url();
    o.env["HOME"] = home().string();
    o.env["XDG_STATE_HOME"] = stateHome().string();
    o.timeoutSeconds = 120;  // only ends a run that went wrong
    return o;
  }

  // A long-lived run (mic-monitor) that ends once the receiver holds `crashes` crash events:
  // the start's delivery is waited for, not timed.
  RunOptions startUntilCrashesArrive(size_t crashes) {
    RunOptions o = options({"mic-monitor"});
    o.steps = {Step::whenOut([this, crashes](const RunProgress&) { return crashBodies().size() >= crashes; }).close()};
    return o;
  }

  std::vector<std::string> crashBodies() {
    std::vector<std::string> out;
    for (const auto& body : receiver.bodies()) {
      if (isCrash(body)) out.push_back(body);
    }
    return out;
  }

  fs::path home() const { return temp.path() / "home"; }
  fs::path stateHome() const { return temp.path() / "state"; }
  fs::path spool() const { return testsupport::crashSpool(stateHome()); }

  void SetUp() override { fs::create_directories(home()); }

  TempDir temp;
  LoopbackReceiver receiver;
};

TEST_F(HttpCrashReports, TestCrashIsSpooledThenSentByTheNextStartAndRemoved) {
  RunResult crashed = runKestrix(options({"--test-crash", "get-info"}));
  ASSERT_TRUE(crashed.signaled) << crashed.err;
  // The message before the crash goes out at once (unless the bounded flush before the crash
  // ran out); the crash itself waits in the spool.
  const auto before = receiver.bodies();
  ASSERT_LE(before.size(), 1u);
  for (const auto& body : before) EXPECT_EQ(json::parse(body)["message"], "Test crash about to be triggered");
  EXPECT_EQ(permissions(stateHome() / "kestrix"), 0700u);
  EXPECT_EQ(permissions(spool()), 0700u);
  const auto names = fileNames(spool());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], ::testing::MatchesRegex("crash-" + std::to_string(crashed.pid) + "-[0-9a-f]{16}\\.json"));
  EXPECT_EQ(permissions(spool() / names[0]), 0600u);

  RunResult next = runKestrix(startUntilCrashesArrive(1));
  EXPECT_EQ(next.status, 0) << next.err;
  const auto crashes = crashBodies();
  ASSERT_EQ(crashes.size(), 1u);
  const json event = json::parse(crashes[0]);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["message"], "Fatal signal " + std::string(crashed.signal == SIGILL ? "SIGILL" : "SIGTRAP"));
  EXPECT_EQ(event["release"], "Kestrix@0.0.6");
  EXPECT_EQ(event["contexts"]["cli"]["process_id"], crashed.pid);  // the crashed process, not this one
  EXPECT_EQ(event["tags"]["component"], "kestrix-cli");
  EXPECT_EQ(event["tags"]["binary"], "Kestrix");
  EXPECT_THAT(fileNames(spool()), IsEmpty());

  // Sent once: a third start finds nothing to send.
  RunResult third = runKestrix(options({"get-info"}));
  EXPECT_EQ(third.status, 0);
  EXPECT_EQ(crashBodies().size(), 1u);
  // The endpoint is never written out.
  for (const RunResult* r : {&crashed, &next, &third}) {
    EXPECT_THAT(r->err + r->out, Not(HasSubstr(std::to_string(receiver.port()))));
  }
}

TEST_F(HttpCrashReports, WithoutXdgStateHomeTheSpoolIsInTheHomeDirectory) {
  RunOptions o = options({"--test-crash", "get-info"});
  o.env.erase("XDG_STATE_HOME");
  RunResult crashed = runKestrix(o);
  ASSERT_TRUE(crashed.signaled);
  EXPECT_THAT(fileNames(home() / ".local" / "state" / "kestrix" / "crashes"), ::testing::SizeIs(1));
  EXPECT_FALSE(fs::exists(spool()));
}

TEST_F(HttpCrashReports, AWorldWritableSpoolIsRefusedAndLeftUntouched) {
  fs::create_directories(spool());
  ::chmod(spool().c_str(), 0777);
  RunResult crashed = runKestrix(options({"--test-crash", "get-info"}));
  ASSERT_TRUE(crashed.signaled);
  EXPECT_THAT(fileNames(spool()), IsEmpty());
  EXPECT_EQ(permissions(spool()), 0777u);
}

TEST_F(HttpCrashReports, TwoStartsTogetherSendEachPendingCrashOnce) {
  constexpr int kPending = 12;
  fs::create_directories(spool());
  fs::permissions(stateHome() / "kestrix", fs::perms::owner_all);
  fs::permissions(spool(), fs::perms::owner_all);
  for (int i = 0; i < kPending; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "crash-1000-%016x.json", i);
    std::ofstream(spool() / name) << json{{"kind", "crash"}, {"message", "left " + std::to_string(i)}}.dump() << "\n";
  }
  RunResult first, second;
  std::thread a([&] { first = runKestrix(startUntilCrashesArrive(kPending)); });
  std::thread b([&] { second = runKestrix(startUntilCrashesArrive(kPending)); });
  a.join();
  b.join();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 0) << second.err;
  std::map<std::string, int> counts;
  for (const auto& body : crashBodies()) ++counts[json::parse(body)["message"].get<std::string>()];
  EXPECT_EQ(counts.size(), static_cast<size_t>(kPending));
  for (const auto& [message, count] : counts) EXPECT_EQ(count, 1) << message;
  EXPECT_THAT(fileNames(spool()), IsEmpty());
}

// ---- A crash on a thread of a running capture ------------------------------------------------

struct ThreadFault {
  const char* name;
  const char* fault;   // "segv" or "overflow"
  const char* thread;  // as the OS shows it
};

void PrintTo(const ThreadFault& f, std::ostream* os) { *os << f.name; }

class WorkerThreadCrash : public HttpCrashReports, public ::testing::WithParamInterface<ThreadFault> {};

TEST_P(WorkerThreadCrash, IsRecordedAndSentByTheNextStart) {
  const ThreadFault& f = GetParam();
  RunOptions o = options({"capture"});
  o.env["KESTRIX_TEST_THREAD_FAULT"] = std::string(f.fault) + ":" + f.thread;
  o.stdinData = "{\"command\":\"start\"}\n";
  // Once audio flows every thread of the capture is running.
  o.steps = {Step::whenOut(outContains("{\"channels\":\"stereo\"")).kill(SIGUSR2)};
  o.closeStdinAtEnd = false;
  RunResult crashed = runKestrix(o);
  ASSERT_TRUE(crashed.signaled) << crashed.err;
  EXPECT_EQ(crashed.signal, SIGSEGV);
  ASSERT_THAT(fileNames(spool()), ::testing::SizeIs(1));

  RunResult next = runKestrix(startUntilCrashesArrive(1));
  EXPECT_EQ(next.status, 0);
  const auto crashes = crashBodies();
  ASSERT_EQ(crashes.size(), 1u);
  const json event = json::parse(crashes[0]);
  EXPECT_EQ(event["message"], "Fatal signal SIGSEGV");
  EXPECT_EQ(event["contexts"]["cli"]["process_id"], crashed.pid);
  EXPECT_TRUE(event["contexts"].contains("audio_backend")) << event.dump();  // the scope at the crash
  EXPECT_THAT(fileNames(spool()), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Threads, WorkerThreadCrash,
    ::testing::Values(ThreadFault{"FaultOnTheFlusherThread", "segv", "Kestrix.Flusher"},
                      ThreadFault{"OverflowOnTheFlusherThread", "overflow", "Kestrix.Flusher"},
                      ThreadFault{"OverflowOnATaskThread", "overflow", "kestrix.task"},
                      ThreadFault{"OverflowOnAProcessingQueue", "overflow", "com.orvane.core"},
                      ThreadFault{"OverflowOnTheDeviceIoThread", "overflow", "AggregateDevice"},
                      ThreadFault{"OverflowOnTheReportSender", "overflow", "kestrix.crash-s"},
                      // The process's first thread bears the binary's name.
                      ThreadFault{"OverflowOnTheMainThread", "overflow", "kestrix_http"}),
    [](const ::testing::TestParamInfo<ThreadFault>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kestrix::e2e
