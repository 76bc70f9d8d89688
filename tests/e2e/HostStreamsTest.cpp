// What the host does with the three standard streams, through the binary: a standard error
// nobody reads, a host that reads standard output slowly or stops reading it, a standard
// output closed while the tool is idle, standard descriptors closed before the tool starts,
// and a command that the machine holds while the host ends the tool.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/PausableStdout.h"
#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

const std::string kReady = R"({"message":"Kestrix ready to receive commands.","status":"ready"})";
const std::string kUsingCoreAudio = R"({"message":"Using CoreAudio backend.","status":"status"})";
const std::string kStart = R"({"command":"start"})";
const std::string kStart48k = R"({"command":"start","config":{"sampleRate":48000,"channels":2}})";
const std::string kStop = R"({"command":"stop"})";
const std::string kCaptureStarted = "CoreAudio mic engine and system IO started.";
const std::string kCaptureStopped = "CoreAudio capture stopped.";
const std::string kGaveUpOnOutput = "FlusherThread did not finish writing queued audio in time; exiting without it.";

template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// Events of a simulator trace, by name.
std::vector<nlohmann::json> traceEvents(const std::string& path, const std::string& event) {
  std::vector<nlohmann::json> found;
  for (const auto& line : readJsonLines(path)) {
    if (line.value("event", "") == event) found.push_back(line);
  }
  return found;
}

// ---- a standard error nobody reads ----

// Start and stop cycles, each step driven by the tool's own status lines, then the end of the
// input: with every log line going to a standard error that is never read, nothing is held.
TEST(UnreadStandardError, ManyCyclesThenTheEndOfInputEndWithEverythingReleased) {
  constexpr size_t kCycles = 20;
  TempDir dir;
  RunOptions o;
  o.args = {"--log-level", "verbose", "capture"};
  o.env["KESTRIX_SIM_SCENARIO"] = std::string(KESTRIX_SOURCE_DIR) + "/scenarios/bluetooth-headset.json";
  o.env["KESTRIX_SIM_TRACE"] = dir.file("trace.jsonl");
  o.readStderr = false;
  o.timeoutSeconds = 120;
  auto count = [](const std::string& text, size_t n) {
    return [text, n](const RunProgress& p) { return countOccurrences(p.out, text) >= n; };
  };
  // Each capture runs for a few audio lines, whose verbose log lines fill the pipe at once.
  auto runningWithAudio = [count](size_t i) {
    return [started = count(kCaptureStarted, i), audio = count(R"("type":"audio")", 4 * i)](const RunProgress& p) {
      return started(p) && audio(p);
    };
  };
  o.steps.push_back(Step::whenOut(hasLine(kReady)).writeLine(kStart));
  for (size_t i = 1; i <= kCycles; ++i) {
    o.steps.push_back(Step::whenOut(runningWithAudio(i)).writeLine(kStop));
    if (i < kCycles) o.steps.push_back(Step::whenOut(count(kCaptureStopped, i)).writeLine(kStart));
  }
  double endedInputAt = 0;
  o.steps.push_back(Step::whenOut([&, stopped = count(kCaptureStopped, kCycles)](const RunProgress& p) {
                      endedInputAt = p.elapsedSeconds;
                      return stopped(p);
                    }).close());
  const RunResult r = runKestrix(o);
  const double toEnd = r.elapsedSeconds - endedInputAt;
  std::cout << "[ figure ] end of input to the end of the process, standard error unread: " << toEnd << " s ("
            << r.err.size() << " bytes left in the pipe)\n";
  ASSERT_FALSE(r.timedOut) << "the tool was held by its own diagnostics; stdout:\n"
                           << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  ASSERT_TRUE(r.exited()) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(toEnd, 10.0);
  EXPECT_GT(r.err.size(), 48u * 1024) << "standard error never filled up; nothing was tested";
  EXPECT_EQ(countOccurrences(r.out, kCaptureStopped), kCycles);

  const std::string trace = dir.file("trace.jsonl");
  EXPECT_EQ(traceEvents(trace, "tapDestroyed").size(), kCycles);
  EXPECT_EQ(traceEvents(trace, "tapCreated").size(), kCycles);
  EXPECT_EQ(traceEvents(trace, "aggregateDestroyed").size(), kCycles);
  EXPECT_EQ(traceEvents(trace, "aggregateCreated").size(), kCycles);
  std::string lastDefaultInput;
  for (const auto& e : traceEvents(trace, "defaultDeviceChanged")) {
    if (e.value("which", "") == "input") lastDefaultInput = e.value("uid", "");
  }
  EXPECT_EQ(lastDefaultInput, "AA-BB-CC-DD-EE-01:input") << "the user's default input was not put back";
}

// ---- a host that reads standard output slowly, or stops reading it ----

// Plays the host's reading side on a FIFO that the tool writes its standard output into:
// `chunk` bytes at a time with `pause` between reads; with `stallAfterLines`, it stops reading
// once that many lines have come, until the tool has ended.
class ReadingHost {
 public:
  ReadingHost(std::string fifo, size_t chunk, std::chrono::milliseconds pause, size_t stallAfterLines)
      : fifo_(std::move(fifo)), chunk_(chunk), pause_(pause), stallAfterLines_(stallAfterLines) {
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    thread_ = std::thread([this] { read(); });
  }
  ~ReadingHost() { finish(); }

  size_t lines() const { return lines_.load(); }
  bool stalled() const { return stallAfterLines_ != 0 && lines_.load() >= stallAfterLines_; }

  // Called once the tool has ended: reads what is left and returns everything read.
  const std::string& finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        toolEnded_ = true;
      }
      changed_.notify_all();
      // A tool that never opened the FIFO leaves the reader waiting in open(): meet it.
      const int unblock = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
      if (unblock >= 0) ::close(unblock);
      thread_.join();
    }
    return bytes_;
  }

 private:
  void read() {
    const int fd = ::open(fifo_.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::string buffer(chunk_, '\0');
    for (;;) {
      if (stalled()) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return toolEnded_; });
      }
      const ssize_t n = ::read(fd, buffer.data(), stalled() ? buffer.size() : chunk_);
      if (n <= 0) break;
      bytes_.append(buffer.data(), static_cast<size_t>(n));
      size_t newLines = 0;
      for (ssize_t i = 0; i < n; ++i) newLines += buffer[static_cast<size_t>(i)] == '\n' ? 1u : 0u;
      lines_.fetch_add(newLines);
      std::unique_lock<std::mutex> lock(mutex_);
      if (!toolEnded_ && !stalled()) changed_.wait_for(lock, pause_, [&] { return toolEnded_; });
    }
    ::close(fd);
  }

  const std::string fifo_;
  const size_t chunk_;
  const std::chrono::milliseconds pause_;
  const size_t stallAfterLines_;
  std::atomic<size_t> lines_{0};
  std::string bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool toolEnded_ = false;
  std::thread thread_;
};

struct ReaderCase {
  std::string name;
  std::chrono::milliseconds pause;  // between reads of 4 KB
  size_t stallAfterLines;           // 0: reads to the end
  // The input ends once this holds.
  std::function<bool(const ReadingHost&, const RunProgress&)> endInput;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class OutputReaderTest : public ::testing::TestWithParam<ReaderCase> {};

// Audio at 48 kHz comes faster than these hosts read, so the end of the input finds a backlog
// that the output bound cuts short: the host gets fewer lines, each of them whole.
TEST_P(OutputReaderTest, TheOutputEndsOnALineBoundary) {
  const ReaderCase& c = GetParam();
  TempDir dir;
  ReadingHost host(dir.file("stdout.fifo"), 4096, c.pause, c.stallAfterLines);
  RunOptions o;
  o.binary = "/bin/sh";
  o.args = {"-c",          "f=$1; shift; exec \"$@\" >\"$f\"", "kestrix-stdout", dir.file("stdout.fifo"), kKestrixBinary,
            "--log-level", "verbose",
            "capture"};
  o.timeoutSeconds = 90;
  o.steps = {
      Step::when([&](const RunProgress&) { return host.lines() >= 1; }).writeLine(kStart48k),
      Step::when([&](const RunProgress& p) { return c.endInput(host, p); }).close(),
  };
  const RunResult r = runKestrix(o);
  const std::string& out = host.finish();
  ASSERT_FALSE(r.timedOut) << "host read " << host.lines() << " lines; the flusher took "
                           << countOccurrences(r.err, "FlusherThread processing data.") << " chunks\n"
                           << r.err.substr(r.err.size() > 1500 ? r.err.size() - 1500 : 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(kGaveUpOnOutput), std::string::npos) << "the backlog was written in time; nothing was tested\n" << r.err;
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n') << "the output ends in a cut line: ..." << out.substr(out.size() > 200 ? out.size() - 200 : 0);
  const auto lines = splitLines(out);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("[HFP Check]", 0) == 0) continue;  // plain lines the protocol has too
    EXPECT_FALSE(nlohmann::json::parse(lines[i], nullptr, false).is_discarded()) << "line " << i << " is not whole";
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, OutputReaderTest,
                         ::testing::Values(
                             // About 8 s of reading 4 KB every 30 ms leave more audio behind
                             // than the host reads in the 5 s the end waits for it.
                             ReaderCase{"SlowReader", std::chrono::milliseconds(30), 0,
                                        [](const ReadingHost& host, const RunProgress&) { return host.lines() >= 200; }}),
                         caseName<ReaderCase>);

// ---- standard output closed while the tool is idle ----

TEST(ClosedStandardOutput, IsNoticedWhileNothingIsWritten) {
  RunOptions o;
  o.args = {"capture"};
  o.closeStdinAtEnd = false;  // only the closed output can end the tool
  o.timeoutSeconds = 30;
  double closedAt = 0;
  o.steps = {Step::whenOut([&](const RunProgress& p) {
               closedAt = p.elapsedSeconds;
               return hasLine(kReady)(p);
             }).closeOut()};
  const RunResult r = runKestrix(o);
  const double toEnd = r.elapsedSeconds - closedAt;
  ASSERT_FALSE(r.timedOut) << "the idle tool did not notice its closed output";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(toEnd, 10.0);
}

// ---- standard descriptors closed before the tool starts ----

struct ClosedDescriptorCase {
  std::string name;
  std::string redirection;  // for the shell that starts the tool
  std::vector<std::string> out;
};

void PrintTo(const ClosedDescriptorCase& c, std::ostream* os) { *os << c.name; }

class ClosedDescriptorTest : public ::testing::TestWithParam<ClosedDescriptorCase> {};

// A closed standard input reads as the end of input; a closed standard output swallows the
// lines instead of handing them to the first file the tool opens (here the trace).
TEST_P(ClosedDescriptorTest, ActsAsIfItWereDevNull) {
  const ClosedDescriptorCase& c = GetParam();
  TempDir dir;
  RunOptions o;
  o.binary = "/bin/sh";
  o.args = {"-c", "exec \"$0\" capture " + c.redirection, kKestrixBinary};
  o.env["KESTRIX_SIM_TRACE"] = dir.file("trace.jsonl");
  o.closeStdinAtEnd = false;  // a closed standard input must end the tool by itself
  o.timeoutSeconds = 30;
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.outLines(), c.out);
  for (const auto& line : readJsonLines(dir.file("trace.jsonl"))) {
    EXPECT_TRUE(line.contains("event")) << "not a trace line: " << line.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedDescriptorTest,
                         ::testing::Values(ClosedDescriptorCase{"StandardInput", "<&-", {kUsingCoreAudio, kReady}},
                                           ClosedDescriptorCase{"StandardOutput", ">&- </dev/null", {}}),
                         caseName<ClosedDescriptorCase>);

// ---- a command the machine holds ----

// The first set of the default input (a host's setInputDevice, or capture's own switch) is
// answered only after a very long time; with `from` 2 it is the second one (the teardown's
// putting back of the user's device).
std::string heldDefaultInputScenario(int from) {
  return R"({"devices":[)"
         R"({"name":"MacBook Pro Microphone","uid":"BuiltInMicrophoneDevice","transport":"bltn","inputChannels":1,"nominalRate":48000},)"
         R"({"name":"MacBook Pro Speakers","uid":"BuiltInSpeakerDevice","transport":"bltn","outputChannels":2,"nominalRate":48000},)"
         R"({"name":"Travel Headphones","uid":"AA-BB-CC-DD-EE-01:input","transport":"blue","inputChannels":1,"nominalRate":24000},)"
         R"({"name":"Travel Headphones","uid":"AA-BB-CC-DD-EE-01:output","transport":"blue","outputChannels":2,"nominalRate":48000}],)"
         R"("defaultInput":"AA-BB-CC-DD-EE-01:input","defaultOutput":"AA-BB-CC-DD-EE-01:output",)"
         R"("defaultSystemOutput":"AA-BB-CC-DD-EE-01:output",)"
         R"("faults":[{"object":"system","selector":"dIn ","operation":"set","delay":86400,"times":1,"from":)" +
         std::to_string(from) + "}]}";
}

struct HeldCase {
  std::string name;
  int from;                   // which set of the default input is held
  std::string command;        // the command that runs into it
  bool endOnceCaptureRuns;    // the host ends the tool once capture runs, not once the call is held
  std::function<Step(Step)> end;  // how the host ends the tool
  int signal;                 // the process ends by this signal, or
  int status;                 // with this status
  double bound;               // seconds from the end to the end of the process, at most
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldCommandTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldCommandTest, TheHostsEndArmsTheBoundsAtOnce) {
  const HeldCase& c = GetParam();
  TempDir dir;
  RunOptions o;
  o.args = {"capture"};
  o.env["KESTRIX_SIM_SCENARIO"] = heldDefaultInputScenario(c.from);
  o.env["KESTRIX_SIM_TRACE"] = dir.file("trace.jsonl");
  o.closeStdinAtEnd = false;
  o.timeoutSeconds = 60;
  double endedAt = 0;
  const Condition ready = c.endOnceCaptureRuns ? outContains(kCaptureStarted) : traceHas(dir.file("trace.jsonl"), "callDelayed");
  Step held = Step::when([&endedAt, ready](const RunProgress& p) {
    endedAt = p.elapsedSeconds;
    return ready(p);
  });
  o.steps = {Step::whenOut(hasLine(kReady)).writeLine(c.command), c.end(std::move(held))};
  const RunResult r = runKestrix(o);
  const double toEnd = r.elapsedSeconds - endedAt;
  std::cout << "[ figure ] " << c.name << ": the host's end to the end of the process: " << toEnd << " s\n";
  ASSERT_FALSE(r.timedOut) << "the held command kept the tool alive\n" << r.err;
  if (c.signal != 0) {
    ASSERT_TRUE(r.signaled) << "status " << r.status;
    EXPECT_EQ(r.signal, c.signal);
  } else {
    ASSERT_TRUE(r.exited()) << "signal " << r.signal;
    EXPECT_EQ(r.status, c.status) << r.err;
  }
  EXPECT_LT(toEnd, c.bound);
}

const std::string kSetBuiltIn = R"({"command":"setInputDevice","uid":"BuiltInMicrophoneDevice"})";

INSTANTIATE_TEST_SUITE_P(
    Ends, HeldCommandTest,
    ::testing::Values(
        // The loop is held inside setInputDevice; the teardown goes on beside it.
        HeldCase{"HeldCommandThenSIGTERM", 1, kSetBuiltIn, false, [](Step s) { return std::move(s).kill(SIGTERM); }, SIGTERM,
                 0, 5.0},
        HeldCase{"HeldCommandThenEndOfInput", 1, kSetBuiltIn, false, [](Step s) { return std::move(s).close(); }, 0, 0, 5.0},
        // The teardown itself is held putting the user's device back: the watchdog ends the
        // process, with a status that tells the host.
        HeldCase{"HeldTeardownAfterEndOfInput", 2, kStart, true, [](Step s) { return std::move(s).close(); }, 0, 1, 15.0}),
    caseName<HeldCase>);

}  // namespace
}  // namespace kestrix::e2e
