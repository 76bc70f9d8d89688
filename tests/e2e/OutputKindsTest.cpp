// What the host gives the tool as standard output and standard error, through the binary: a
// pipe whose reader raises no inotify event, a terminal whose output is stopped, and a file
// under a file-size limit. Whatever it is, the tool is never held by a write: the host gets
// every line it reads, the teardown finishes (the trace balances and the user's default input
// is put back), and the process ends with status 0 within the bounds.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/HeadsetScenario.h"
#include "support/NamedCase.h"
#include "support/PausableStdout.h"
#include "support/RunKestrix.h"
#include "support/TeardownTrace.h"

namespace kestrix::e2e {
namespace {

const std::string kStart = R"({"command":"start"})";
const std::string kStop = R"({"command":"stop"})";
const std::string kAudio = R"("type":"audio")";
// The verbose line the flusher thread logs for each chunk it takes to write.
const std::string kTaken = "FlusherThread processing data.";
const std::string kGaveUpOnOutput = "FlusherThread did not finish writing queued audio in time";

// From the end of input to the end of the process, at most: the 5 s the teardown waits for a
// host that does not read standard output, the quarter of a second standard error gets, and
// time for the teardown on a loaded machine. The watchdog would end the process at 10 s.
constexpr double kEndBoundSeconds = 7.5;

struct Backend {
  const char* name;
  std::vector<std::string> args;  // after "capture"
  const char* runningEvent;       // in the trace once capture runs
  const char* stoppedStatus;      // the status line of a host's stop
};

const Backend kCoreAudio{"CoreAudio", {}, "deviceStarted", R"({"message":"CoreAudio capture stopped.","status":"status"})"};
const Backend kStream{"Stream",
                      {"--force-sck"},
                      "streamStarted",
                      R"({"message":"ScreenCaptureKit capture stopped.","status":"status"})"};

std::vector<std::string> captureArgs(const std::string& logLevel, const Backend& backend) {
  std::vector<std::string> args = {"--log-level", logLevel, "capture"};
  args.insert(args.end(), backend.args.begin(), backend.args.end());
  return args;
}

// `count` lines that are not commands: each is answered with an error line on standard output
// and an error log line on standard error.
std::string badLines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "not a command " + std::to_string(i) + "\n";
  return lines;
}

std::string tail(const std::string& text, std::size_t n = 2000) { return text.substr(text.size() > n ? text.size() - n : 0); }

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// ---- a pipe whose reader raises no event ----

#ifdef KESTRIX_DEAF_READ_WATCH_LIBRARY
// Preloaded, it makes every inotify watch of the tool deaf: the tool's pipes then look as they
// do to a reader that copies them with splice(2) before Linux 6.5.
const char* const kDeafReadWatchLibrary = KESTRIX_DEAF_READ_WATCH_LIBRARY;
#else
const char* const kDeafReadWatchLibrary = "";
#endif

// The sanitizers' runtime wants to come first among the libraries; the preloaded one has none.
std::string sanitizerOptionsForPreload() {
  const char* own = std::getenv("ASAN_OPTIONS");
  return std::string(own != nullptr ? own : "") + ":verify_asan_link_order=0";
}

struct SilentReaderCase : NamedCase {
  Backend backend;
  double readEverySeconds;  // 0: reads at once
};

class SilentPipeReaderTest : public ::testing::TestWithParam<SilentReaderCase> {};

// What the host had when the harness looked: audio lines read, and chunks the flusher had
// taken to write by then.
struct Look {
  double at;
  std::size_t read;
  std::size_t taken;
};

// A host whose reads raise no event: while capture runs every audio line arrives within a
// second of being taken to write, the status line of a stop arrives within half a second, and
// at the end of input every chunk taken arrives.
TEST_P(SilentPipeReaderTest, GetsEveryLineWhileCapturingAndAtTheEnd) {
  const SilentReaderCase& c = GetParam();
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  RunOptions o;
  o.args = captureArgs("verbose", c.backend);
  o.env["KESTRIX_SIM_TRACE"] = trace;
  o.env["LD_PRELOAD"] = kDeafReadWatchLibrary;
  o.env["ASAN_OPTIONS"] = sanitizerOptionsForPreload();
  o.readOutEverySeconds = c.readEverySeconds;
  o.timeoutSeconds = 60;
  std::vector<Look> looks;
  bool looking = true;
  auto look = [&](const RunProgress& p) {
    if (looking) looks.push_back({p.elapsedSeconds, countOccurrences(p.out, kAudio), countOccurrences(p.err, kTaken)});
  };
  double stopAt = 0;
  double stoppedAt = 0;
  std::size_t audioAtStop = 0;
  o.steps = {
      Step::now().writeLine(kStart),
      Step::when([&](const RunProgress& p) {
        look(p);
        stopAt = p.elapsedSeconds;
        audioAtStop = countOccurrences(p.out, kAudio);
        return audioAtStop >= 60;
      }).writeLine(kStop),
      Step::when([&](const RunProgress& p) {
        look(p);
        stoppedAt = p.elapsedSeconds;
        return hasLine(c.backend.stoppedStatus)(p);
      }).writeLine(kStart),
      // The input ends while the second capture runs.
      Step::when([&](const RunProgress& p) {
        look(p);
        looking = countOccurrences(p.out, kAudio) < audioAtStop + 15;
        return !looking;
      }).close(),
  };
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << "the host never got the lines it waited for; audio lines: " << countOccurrences(r.out, kAudio)
                           << ", taken: " << countOccurrences(r.err, kTaken);
  ASSERT_TRUE(r.exited()) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0) << tail(r.err);

  // The longest time a chunk taken to write waited to reach the host while capture ran.
  double longest = 0;
  for (const Look& taken : looks) {
    const auto arrived = std::find_if(looks.begin(), looks.end(), [&](const Look& l) { return l.read >= taken.taken; });
    if (arrived != looks.end()) longest = std::max(longest, arrived->at - taken.at);
  }
  std::cout << "[ figure ] " << c.name << ": longest wait of an audio line " << longest << " s; stop status after "
            << stoppedAt - stopAt << " s\n";
  EXPECT_LT(longest, 1.0) << "audio lines waited for an event that never came";
  EXPECT_LT(stoppedAt - stopAt, 0.5) << "the stop's status line waited";
  EXPECT_EQ(countOccurrences(r.out, kAudio), countOccurrences(r.err, kTaken)) << "audio lost at the end";
  EXPECT_EQ(r.err.find(kGaveUpOnOutput), std::string::npos);
  expectTheTeardownFinished(trace, "BuiltInMicrophoneDevice");
}

INSTANTIATE_TEST_SUITE_P(Hosts, SilentPipeReaderTest,
                         ::testing::Values(SilentReaderCase{{"CoreAudioReadAtOnce"}, kCoreAudio, 0},
                                           SilentReaderCase{{"CoreAudioReadEveryFifthOfASecond"}, kCoreAudio, 0.2},
                                           SilentReaderCase{{"StreamReadAtOnce"}, kStream, 0},
                                           SilentReaderCase{{"StreamReadEveryFifthOfASecond"}, kStream, 0.2}),
                         caseName<SilentReaderCase>);

// ---- a terminal whose output is stopped ----

// A pseudo-terminal whose output is stopped (as Ctrl-S stops it) and that nobody reads.
class StoppedTerminal {
 public:
  StoppedTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    terminal_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0 || ::tcflow(terminal_, TCOOFF) != 0) throw std::runtime_error("the terminal cannot be stopped");
  }
  ~StoppedTerminal() {
    ::close(terminal_);
    ::close(master_);
  }
  StoppedTerminal(const StoppedTerminal&) = delete;
  StoppedTerminal& operator=(const StoppedTerminal&) = delete;

  int fd() const { return terminal_; }

 private:
  int master_ = -1;
  int terminal_ = -1;
};

enum class OnTerminal { standardError, standardOutput, both };

struct StoppedTerminalCase : NamedCase {
  OnTerminal streams;
  Backend backend;
  const char* logLevel = "info";
};

class StoppedTerminalTest : public ::testing::TestWithParam<StoppedTerminalCase> {};

// The headset machine, where the tool switches the default input at the start: a capture, five
// lines that are not commands (each answered, and logged as an error), then the end of input.
TEST_P(StoppedTerminalTest, TheEndOfInputEndsInTimeWithTheTeardownDone) {
  const StoppedTerminalCase& c = GetParam();
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  StoppedTerminal terminal;
  RunOptions o;
  o.args = captureArgs(c.logLevel, c.backend);
  o.env["KESTRIX_SIM_SCENARIO"] = headsetScenarioFile();
  o.env["KESTRIX_SIM_TRACE"] = trace;
  if (c.streams != OnTerminal::standardError) o.stdoutFd = terminal.fd();
  if (c.streams != OnTerminal::standardOutput) o.stderrFd = terminal.fd();
  o.timeoutSeconds = 60;
  double endedInputAt = 0;
  o.steps = {
      Step::now().writeLine(kStart),
      Step::when([&, running = traceHas(trace, c.backend.runningEvent)](const RunProgress& p) {
        endedInputAt = p.elapsedSeconds;
        return running(p);
      })
          .write(badLines(5))
          .close(),
  };
  const RunResult r = runKestrix(o);
  const double toEnd = r.elapsedSeconds - endedInputAt;
  std::cout << "[ figure ] " << c.name << ": end of input to the end of the process: " << toEnd << " s\n";
  ASSERT_FALSE(r.timedOut) << "the tool never ended";
  ASSERT_TRUE(r.exited()) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_LT(toEnd, kEndBoundSeconds);
  expectTheTeardownFinished(trace);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, StoppedTerminalTest,
    ::testing::Values(StoppedTerminalCase{{"StandardErrorCoreAudio"}, OnTerminal::standardError, kCoreAudio},
                      StoppedTerminalCase{{"StandardErrorStream"}, OnTerminal::standardError, kStream},
                      StoppedTerminalCase{{"StandardOutputCoreAudio"}, OnTerminal::standardOutput, kCoreAudio},
                      StoppedTerminalCase{{"StandardOutputStream"}, OnTerminal::standardOutput, kStream},
                      StoppedTerminalCase{{"BothCoreAudio"}, OnTerminal::both, kCoreAudio},
                      StoppedTerminalCase{{"BothStream"}, OnTerminal::both, kStream},
                      StoppedTerminalCase{{"StandardErrorDebugLogCoreAudio"}, OnTerminal::standardError, kCoreAudio, "debug"},
                      StoppedTerminalCase{{"StandardErrorDebugLogStream"}, OnTerminal::standardError, kStream, "debug"}),
    caseName<StoppedTerminalCase>);

// ---- a file under a file-size limit ----

enum class InFile { standardOutput, standardError };

struct FileLimitCase : NamedCase {
  InFile stream;
  Backend backend;
  rlim_t limit;  // bytes
};

class FileSizeLimitTest : public ::testing::TestWithParam<FileLimitCase> {};

// Every line in `bytes` is whole: the last ends with a line feed, and a line of standard output
// is a JSON object or a plain "[HFP Check]" line.
void expectWholeLines(const std::string& bytes, InFile stream) {
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), '\n') << "the file ends in a cut line: ..." << tail(bytes, 120);
  if (stream != InFile::standardOutput) return;
  for (const auto& line : splitLines(bytes)) {
    if (line.rfind("[HFP Check]", 0) == 0) continue;
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << "not a whole line: " << tail(line, 120);
  }
}

// The host gives a file and a file-size limit. Standard output at the limit ends capture as a
// closed output does, without the end of input; standard error at the limit drops diagnostics
// and capture goes on until the end of input. Either way the file holds whole lines only.
TEST_P(FileSizeLimitTest, TheLimitEndsTheFileOnAWholeLineAndTearsDown) {
  const FileLimitCase& c = GetParam();
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  const std::string path = dir.file("output");
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  RunOptions o;
  o.args = captureArgs("verbose", c.backend);
  o.env["KESTRIX_SIM_SCENARIO"] = headsetScenarioFile();
  o.env["KESTRIX_SIM_TRACE"] = trace;
  o.fileSizeLimit = c.limit;
  o.timeoutSeconds = 60;
  if (c.stream == InFile::standardOutput) {
    o.stdoutFd = file;
    o.steps = {Step::now().writeLine(kStart)};
    o.closeStdinAtEnd = false;  // the limit alone ends capture
  } else {
    o.stderrFd = file;
    o.steps = {Step::now().writeLine(kStart),
               Step::when([](const RunProgress& p) { return countOccurrences(p.out, kAudio) >= 20; }).write(badLines(5)).close()};
  }
  const RunResult r = runKestrix(o);
  ::close(file);
  const std::string written = readFile(path);
  std::cout << "[ figure ] " << c.name << ": " << written.size() << " bytes in the file, ended after " << r.elapsedSeconds
            << " s\n";
  ASSERT_FALSE(r.timedOut) << "the tool never ended";
  ASSERT_TRUE(r.exited()) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_LE(written.size(), c.limit);
  EXPECT_GT(written.size() + 8192, c.limit) << "the file never came near its limit; nothing was tested";
  expectWholeLines(written, c.stream);
  expectTheTeardownFinished(trace);
  if (c.stream == InFile::standardError) {
    EXPECT_GE(countOccurrences(r.out, kAudio), 20u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileSizeLimitTest,
    ::testing::Values(FileLimitCase{{"StandardOutputCoreAudio"}, InFile::standardOutput, kCoreAudio, 100 * 1024},
                      FileLimitCase{{"StandardOutputStream"}, InFile::standardOutput, kStream, 100 * 1024},
                      FileLimitCase{{"StandardErrorCoreAudio"}, InFile::standardError, kCoreAudio, 16 * 1024},
                      FileLimitCase{{"StandardErrorStream"}, InFile::standardError, kStream, 16 * 1024}),
    caseName<FileLimitCase>);

}  // namespace
}  // namespace kestrix::e2e
