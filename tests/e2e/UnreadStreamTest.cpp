// A host that never reads one of the tool's output streams, or stops reading it, or a burst of
// commands that a slow machine answers, through the binary: whatever the tool has to write
// (long error lines, audio) and however many commands wait, the end of input still ends the
// process in time with status 0, the teardown finishes (the trace balances and the user's
// default input is put back), a host that reads gets the queued audio, and what the host finds
// on each stream ends with a whole line.

#include <gtest/gtest.h>

#include <iostream>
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
const std::string kDecodeError = "Failed to decode command JSON";
// Both notices of dropped diagnostics: "... dropped while standard error was full." and "...
// dropped because it was longer than standard error can take at once."
const std::string kDroppedDiagnostics = " diagnostic line";
const std::string kGaveUpOnOutput = "FlusherThread did not finish writing queued audio in time";

// From the end of input to the end of the process, at most: the 5 s the teardown waits for a
// host that does not read standard output, the quarter of a second standard error gets, and
// time for the teardown on a loaded machine. The watchdog would end the process at 10 s.
constexpr double kEndBoundSeconds = 7.5;

enum class Stream { none, standardOutput, standardError };

// `count` lines of `length` bytes that are not JSON, each different.
std::string nonJsonLines(int count, std::size_t length) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    std::string line = "not a command " + std::to_string(i) + " ";
    line.resize(length, static_cast<char>('a' + i % 26));
    lines += line + "\n";
  }
  return lines;
}

struct UnreadStreamCase : NamedCase {
  Stream unread;                    // never read by the host
  std::string scenario = headsetScenarioFile();
  bool capture = false;             // a capture is started first, and runs when `input` comes
  std::string input;                // then written in one go
  // The tool has handled `input` once the streams the host reads show this many decode
  // errors (error replies on standard output, error log lines or drop notices on standard
  // error); 0: at once.
  std::size_t handled = 0;
  double endDelaySeconds = 0;       // the input ends this long after that
};

// How many decode errors the streams the host reads show so far.
std::size_t decodeErrorsSeen(const UnreadStreamCase& c, const RunProgress& p) {
  if (c.unread == Stream::standardOutput) {
    return countOccurrences(p.err, kDecodeError) + countOccurrences(p.err, kDroppedDiagnostics);
  }
  return countOccurrences(p.out, kDecodeError);
}

void expectEndsWithAWholeLine(const std::string& name, const std::string& bytes) {
  if (bytes.empty()) return;
  EXPECT_EQ(bytes.back(), '\n') << name << " ends in a cut line: ..." << bytes.substr(bytes.size() > 120 ? bytes.size() - 120 : 0);
}

// Every output line but possibly the last is whole.
void expectWholeLinesBeforeTheLast(const RunResult& r) {
  const auto lines = r.outLines();
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind('{', 0) != 0) continue;  // the plain "[HFP Check]" lines
    EXPECT_FALSE(nlohmann::json::parse(lines[i], nullptr, false).is_discarded()) << "line " << i << " is not whole";
  }
}

class UnreadStreamTest : public ::testing::TestWithParam<UnreadStreamCase> {};

TEST_P(UnreadStreamTest, TheEndOfInputEndsTheProcessInTimeWithTheTeardownDone) {
  const UnreadStreamCase& c = GetParam();
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  RunOptions o;
  o.args = {"capture"};
  o.env["KESTRIX_SIM_SCENARIO"] = c.scenario;
  o.env["KESTRIX_SIM_TRACE"] = trace;
  o.readStderr = c.unread != Stream::standardError;
  o.timeoutSeconds = 60;
  if (c.unread == Stream::standardOutput) o.steps.push_back(Step::now().stopReadingOut());
  if (c.capture) {
    o.steps.push_back(Step::now().writeLine(kStart));
    Step running = Step::when(outContains("\"type\":\"audio\""));
    if (c.unread == Stream::standardOutput) running = Step::when(traceHas(trace, "deviceStarted"));
    o.steps.push_back(std::move(running));
  }
  o.steps.push_back(Step::now().write(c.input));
  double endedInputAt = 0;
  o.steps.push_back(Step::when([&](const RunProgress& p) {
                      endedInputAt = p.elapsedSeconds + c.endDelaySeconds;
                      return decodeErrorsSeen(c, p) >= c.handled;
                    })
                        .delay(c.endDelaySeconds)
                        .close());
  const RunResult r = runKestrix(o);
  const double toEnd = r.elapsedSeconds - endedInputAt;
  std::cout << "[ figure ] " << c.name << ": end of input to the end of the process: " << toEnd << " s\n";

  ASSERT_FALSE(r.timedOut) << "the tool never ended";
  ASSERT_TRUE(r.exited()) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0) << "standard error (last 2000 bytes): " << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  EXPECT_LT(toEnd, kEndBoundSeconds);
  if (c.unread != Stream::standardOutput) {
    EXPECT_EQ(r.err.find(kGaveUpOnOutput), std::string::npos) << "a host that reads lost queued audio";
  }
  expectTheTeardownFinished(trace);
  expectEndsWithAWholeLine("standard output", r.out);
  expectEndsWithAWholeLine("standard error", r.err);
  expectWholeLinesBeforeTheLast(r);
}

UnreadStreamCase unreadCase(std::string name, Stream unread, bool capture, int lines, std::size_t length) {
  UnreadStreamCase c;
  c.name = std::move(name);
  c.unread = unread;
  c.capture = capture;
  c.input = nonJsonLines(lines, length);
  c.handled = static_cast<std::size_t>(lines);
  return c;
}

// The headset machine, where every set of the default input (capture's own switch to the
// built-in microphone, and putting the headset back) takes 0.3 s.
std::string slowSwitchHeadset() {
  return headsetScenario(
      R"({"faults": [{"object": "system", "selector": "dIn ", "operation": "set", "delay": 0.3, "times": "always"}]})");
}

// 100 start/stop pairs and a start in one write, the input ended 50 ms later while the loop is
// still busy with its first lines; the host reads both streams.
UnreadStreamCase slowSwitchBurst() {
  UnreadStreamCase c;
  c.name = "BothReadSlowSwitchBurstOf100StartStopPairs";
  c.unread = Stream::none;
  c.scenario = slowSwitchHeadset();
  for (int i = 0; i < 100; ++i) c.input += kStart + "\n" + R"({"command":"stop"})" + "\n";
  c.input += kStart + "\n";
  c.endDelaySeconds = 0.05;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, UnreadStreamTest,
    ::testing::Values(
        unreadCase("StandardErrorUnread40LinesOf2000BytesWhileCapturing", Stream::standardError, true, 40, 2000),
        unreadCase("StandardErrorUnread40LinesOf2000BytesIdle", Stream::standardError, false, 40, 2000),
        unreadCase("StandardErrorUnreadOneLineOf100000BytesWhileCapturing", Stream::standardError, true, 1, 100000),
        unreadCase("StandardErrorUnreadOneLineOf100000BytesIdle", Stream::standardError, false, 1, 100000),
        unreadCase("StandardOutputUnread40LinesOf2000BytesWhileCapturing", Stream::standardOutput, true, 40, 2000),
        unreadCase("StandardOutputUnread40LinesOf2000BytesIdle", Stream::standardOutput, false, 40, 2000),
        unreadCase("StandardOutputUnreadOneLineOf100000BytesWhileCapturing", Stream::standardOutput, true, 1, 100000),
        unreadCase("StandardOutputUnreadOneLineOf100000BytesIdle", Stream::standardOutput, false, 1, 100000),
        slowSwitchBurst()),
    caseName<UnreadStreamCase>);

// The headset machine with its clock ten times as fast, so that audio lines follow each other
// closely.
std::string acceleratedHeadsetScenario() { return headsetScenario(R"({"clock": {"mode": "accelerated", "factor": 10}})"); }

// The host shrank its pipe to one page, so that an audio line no longer fits in it whole, and
// stops reading while audio comes. An audio line is then begun on the empty pipe and may be
// left cut if the host never reads again (the one way a line can be cut); the end of input
// still ends the process in time, and every line before the last is whole.
TEST(UnreadStream, AHostWithAOnePagePipeThatStopsReadingInTheAudio) {
  TempDir dir;
  const std::string trace = dir.file("trace.jsonl");
  const std::string taken = "FlusherThread processing data.";
  RunOptions o;
  o.args = {"--log-level", "verbose", "capture"};
  o.env["KESTRIX_SIM_SCENARIO"] = acceleratedHeadsetScenario();
  o.env["KESTRIX_SIM_TRACE"] = trace;
  o.stdoutPipeSize = 4096;
  o.timeoutSeconds = 60;
  std::size_t takenWhenStopped = 0;
  double endedInputAt = 0;
  o.steps = {
      Step::now().writeLine(kStart),
      Step::when([&](const RunProgress& p) {
        takenWhenStopped = countOccurrences(p.err, taken);
        return countOccurrences(p.out, "\"type\":\"audio\"") >= 20;
      }).stopReadingOut(),
      // A few more audio lines come after the host stopped reading.
      Step::when([&](const RunProgress& p) {
        endedInputAt = p.elapsedSeconds;
        return countOccurrences(p.err, taken) >= takenWhenStopped + 3;
      }).close(),
  };
  const RunResult r = runKestrix(o);
  const double toEnd = r.elapsedSeconds - endedInputAt;
  std::cout << "[ figure ] end of input to the end of the process: " << toEnd << " s; the last output line "
            << (!r.out.empty() && r.out.back() != '\n' ? "was cut" : "was whole") << "\n";
  ASSERT_FALSE(r.timedOut) << "the tool never ended";
  ASSERT_TRUE(r.exited()) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(toEnd, kEndBoundSeconds);
  expectTheTeardownFinished(trace);
  expectEndsWithAWholeLine("standard error", r.err);
  expectWholeLinesBeforeTheLast(r);
}

}  // namespace
}  // namespace kestrix::e2e
