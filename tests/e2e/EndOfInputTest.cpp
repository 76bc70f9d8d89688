// What the end of the input leaves the teardown, through the binary: the end is seen behind a
// full read-ahead while a command holds the loop, and a line too long to hold is answered and
// skipped. (A burst of commands on a slow machine is a row of the unread-stream table.)

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "support/HeadsetScenario.h"
#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

const std::string kReady = R"({"message":"Kestrix ready to receive commands.","status":"ready"})";
const std::string kUsingCoreAudio = R"({"message":"Using CoreAudio backend.","status":"status"})";
const std::string kStop = R"({"command":"stop"})";

// ---- the end behind a full read-ahead ----

// The headset machine where the first set of the default input (here the host's
// setInputDevice) is answered only after a very long time.
std::string heldSwitchHeadset() {
  return headsetScenario(R"({"faults": [{"object": "system", "selector": "dIn ", "operation": "set", "delay": 86400, "times": 1}]})");
}

// While setInputDevice holds the loop, the host writes more lines than the tool reads ahead
// and ends its input: the end is seen at once, and the held command does not hold the end.
// Standard input is a pipe, or a socket whose writing side the host shuts down.
class EndBehindAFullReadAhead : public ::testing::TestWithParam<bool> {};

TEST_P(EndBehindAFullReadAhead, IsSeenWhileACommandHolds) {
  TempDir dir;
  RunOptions o;
  o.stdinSocket = GetParam();
  o.args = {"capture"};
  o.env["KESTRIX_SIM_SCENARIO"] = heldSwitchHeadset();
  o.env["KESTRIX_SIM_TRACE"] = dir.file("trace.jsonl");
  o.timeoutSeconds = 30;
  std::string behind;
  for (int i = 0; i < 400; ++i) behind += kStop + "\n";
  double endedAt = 0;
  o.steps = {
      Step::whenOut(hasLine(kReady)).writeLine(R"({"command":"setInputDevice","uid":"BuiltInMicrophoneDevice"})"),
      Step::when([&, held = traceHas(dir.file("trace.jsonl"), "callDelayed")](const RunProgress& p) {
        endedAt = p.elapsedSeconds;
        return held(p);
      }).write(behind).close(),
  };
  const RunResult r = runKestrix(o);
  const double toEnd = r.elapsedSeconds - endedAt;
  std::cout << "[ figure ] end of input behind a full read-ahead to the end of the process: " << toEnd << " s\n";
  ASSERT_FALSE(r.timedOut) << "the end of the input was not seen behind the held command\n" << r.err;
  ASSERT_TRUE(r.exited()) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(toEnd, 5.0);
  EXPECT_NE(r.err.find("A command is still running; ending without waiting for it."), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Inputs, EndBehindAFullReadAhead, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& input) { return input.param ? "Socket" : "Pipe"; });

// ---- a line too long to hold ----

// A start whose line runs past the bound of one line, with a multi-byte character cut where
// the kept beginning ends; then another command.
TEST(EndOfInput, ALineLongerThanTheBoundIsAnsweredAndSkippedToItsNewline) {
  const std::string head = R"({"command":"start","config":{"sampleRate":16000,"channels":2,"preferredInputDeviceUID":"USB-)";
  std::string line = head;
  while (line.size() < 2 * 1024 * 1024 + 10) line += "\xE2\x82\xAC";  // the euro sign, 3 bytes
  line += R"("}})";
  ASSERT_NE((1024 - head.size()) % 3, 0u) << "the kept beginning must end inside a character";
  TempDir dir;
  RunOptions o;
  o.args = {"capture"};
  o.env["KESTRIX_SIM_TRACE"] = dir.file("trace.jsonl");
  o.stdinData = line + "\r\n" + R"({"command":"Stop"})" + "\n";
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);

  // The kept 1024 bytes without the cut character, and an ellipsis.
  std::string shown = head;
  for (std::size_t i = 0; i < (1024 - head.size()) / 3; ++i) shown += "\xE2\x82\xAC";
  shown += "\xE2\x80\xA6";
  const std::string message = "Failed to decode command JSON: The line is " + std::to_string(line.size()) +
                              " bytes long, more than the 1048576 bytes a command may have. Received: " + shown;
  std::string escaped;  // as the protocol writes it
  for (char c : message) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  EXPECT_EQ(r.outLines(), (std::vector<std::string>{kUsingCoreAudio, kReady,
                                                    R"({"message":")" + escaped + R"(","status":"error"})",
                                                    R"({"message":"Unknown command received: Stop","status":"error"})"}));
  // The log says the same, in one line of the same size.
  EXPECT_NE(r.err.find("[ERROR][Kestrix] " + message + " in: "), std::string::npos) << r.err.substr(0, 2000);
  std::size_t longest = 0;
  for (const auto& errLine : r.errLines()) longest = std::max(longest, errLine.size());
  EXPECT_LT(longest, 4096u);
  for (const auto& event : readJsonLines(dir.file("trace.jsonl"))) {
    EXPECT_NE(event.value("event", ""), "tapCreated") << "capture started";
  }
}

}  // namespace
}  // namespace kestrix::e2e
