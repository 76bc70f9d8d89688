// The capture command driven through a pipe with fake backends: every reply line, the order
// of the first lines, the facade's set-up failure, starts and stops that overlap, and each
// way the command ends (its input ends, reading fails, standard output is full or closed).

#include "cli/Capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../capture/FakeCaptureBackends.h"
#include "RedirectedOutput.h"
#include "support/Eventually.h"
#include "cli/Subcommands.h"
#include "logging/Logger.h"
#include "protocol/Json.h"

namespace kestrix::cli {
namespace {

using testing::FakeBackend;
using testing::FakeCaptureWorld;
using testing::RedirectedOutput;

const std::string kUsingCoreAudio = R"({"message":"Using CoreAudio backend.","status":"status"})";
const std::string kReady = R"({"message":"Kestrix ready to receive commands.","status":"ready"})";
const std::string kNoConfig =
    R"({"message":"Start command received without config, using default audio settings.","status":"info"})";

std::string errorLine(const std::string& text) { return *encodeToJson(ErrorMessage{"error", text}); }

std::string decodeErrorLine(const std::string& description, const std::string& line) {
  return errorLine("Failed to decode command JSON: " + description + ". Received: " + line);
}

// A pipe whose read end is the command's input. `input` is written first; the write end is
// then closed, unless the test keeps it open to write more and close it itself.
class InputPipe {
 public:
  explicit InputPipe(const std::string& input, bool keepOpen = false) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    writer_ = std::thread([this, input, keepOpen] {
      writeAll(input);
      if (!keepOpen) closeWriteEnd();
    });
  }
  ~InputPipe() {
    close();
    ::close(fds_[0]);
  }
  int readFd() const { return fds_[0]; }
  void write(const std::string& more) {
    if (writer_.joinable()) writer_.join();
    writeAll(more);
  }
  // Ends the input (once what was written before has gone in).
  void close() {
    if (writer_.joinable()) writer_.join();
    closeWriteEnd();
  }

 private:
  void writeAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fds_[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  void closeWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

  int fds_[2] = {-1, -1};
  std::thread writer_;
};

class CaptureCommandTest : public ::testing::Test {
 protected:
  std::shared_ptr<Capture> makeCapture(int inputFd, bool forceSck = false) {
    Capture::Options options;
    options.forceSck = forceSck;
    options.inputFd = inputFd;
    options.environment = world->environment();
    return Capture::make(std::move(options));
  }
  // Runs the command over `input` to its end; returns the stdout lines. The input ends only
  // once `starts` starts have reached the backend: a start still on its way when the input
  // ends would give way to the stop that the end of input makes.
  std::vector<std::string> runWith(const std::string& input, int starts = 0) {
    InputPipe pipe(input, /*keepOpen=*/starts > 0);
    auto capture = makeCapture(pipe.readFd());
    std::thread runner([&] { capture->run(); });
    if (starts > 0) {
      EXPECT_TRUE(world->created.waitFor(1) && backend()->startEntered.waitFor(starts));
      pipe.close();
    }
    runner.join();
    EXPECT_TRUE(capture->waitForFlusherThread(std::chrono::milliseconds(0))) << "flusher still running";
    return output.outLines();
  }
  // Runs the command on a thread of its own over an input that the test writes and ends,
  // with the backend's starts waiting at their closed gate. finish() ends the input, opens
  // the gate and waits for the end.
  class Running {
   public:
    Running(CaptureCommandTest& test, bool givesUpOnStop) : test_(test), input("", /*keepOpen=*/true) {
      test.world->onCreate([givesUpOnStop](FakeBackend& b) {
        b.startGate.close();
        b.givesUpOnStop = givesUpOnStop;
      });
      capture_ = test.makeCapture(input.readFd());
      thread_ = std::thread([this] {
        capture_->run();
        ended.add();
      });
    }
    ~Running() { finish(); }
    void finish() {
      if (!thread_.joinable()) return;
      input.close();
      if (test_.world->created.waitFor(1)) test_.backend()->startGate.open();
      thread_.join();
    }
    testing::Counter ended;

   private:
    CaptureCommandTest& test_;

   public:
    InputPipe input;

   private:
    std::shared_ptr<Capture> capture_;
    std::thread thread_;
  };

  std::shared_ptr<FakeBackend> backend() { return world->backends().at(0); }

  RedirectedOutput output;
  std::shared_ptr<FakeCaptureWorld> world = FakeCaptureWorld::make({14, 5, 0});
};

struct LineCase {
  std::string name;
  std::string input;  // written to the command's input, which then ends
  std::function<std::vector<std::string>()> replies;
  std::function<void(FakeBackend&)> check;
  int starts = 0;  // starts that reach the backend before the input ends
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class CommandLineTableTest : public CaptureCommandTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(CommandLineTableTest, AnswersEachLineExactly) {
  const LineCase& c = GetParam();
  std::vector<std::string> expected = {kUsingCoreAudio, kReady};
  for (auto& line : c.replies()) expected.push_back(line);
  EXPECT_EQ(runWith(c.input, c.starts), expected);
  // At the end of input the facade was stopped.
  EXPECT_GE(backend()->stopEntered.value(), 1);
  EXPECT_FALSE(backend()->capturing());
  if (c.check) c.check(*backend());
}

CaptureConfig defaults() {
  CaptureConfig c;
  c.sampleRate = 16000;
  c.channels = 2;
  return c;
}

void expectNotStarted(FakeBackend& b) { EXPECT_TRUE(b.startConfigs().empty()); }

// A start command, a NUL byte and a stop command on one line.
const std::string kStartNulStop = std::string("{\"command\":\"start\"}") + '\0' + "{\"command\":\"stop\"}";

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTableTest,
    ::testing::Values(
        LineCase{"EmptyLine", "\n",
                 [] {
                   std::string line = decodeErrorLine(decodeCommandBase("").error, "");
                   EXPECT_NE(line.find(". Received: \",\"status\":\"error\"}"), std::string::npos) << line;
                   return std::vector<std::string>{line};
                 },
                 expectNotStarted},
        LineCase{"NotJson", "hello there\n",
                 [] { return std::vector<std::string>{decodeErrorLine(decodeCommandBase("hello there").error, "hello there")}; },
                 expectNotStarted},
        LineCase{"CommandNotAString", "{\"command\":42}\n",
                 [] {
                   return std::vector<std::string>{
                       decodeErrorLine(decodeCommandBase("{\"command\":42}").error, "{\"command\":42}")};
                 },
                 expectNotStarted},
        LineCase{"InvalidUtf8", "\xff\xfe{\"command\":\"stop\"}\n",
                 [] {
                   return std::vector<std::string>{R"({"message":"Failed to decode stdin line to UTF8 data.","status":"error"})"};
                 },
                 [](FakeBackend& b) { EXPECT_EQ(b.stopEntered.value(), 1); }},  // only the final stop
        LineCase{"WrongCase", "{\"command\":\"Start\"}\n",
                 [] { return std::vector<std::string>{R"({"message":"Unknown command received: Start","status":"error"})"}; },
                 expectNotStarted},
        LineCase{"UnknownWord", "{\"command\":\"pause\"}\n",
                 [] { return std::vector<std::string>{R"({"message":"Unknown command received: pause","status":"error"})"}; },
                 expectNotStarted},
        LineCase{"StartWithNullConfig", "{\"command\":\"start\",\"config\":null}\n",
                 [] { return std::vector<std::string>{kNoConfig}; },
                 [](FakeBackend& b) { EXPECT_EQ(b.startConfigs(), std::vector<CaptureConfig>{defaults()}); }, 1},
        LineCase{"StartWithExtraKey", "{\"command\":\"start\",\"extra\":1}\n",
                 [] { return std::vector<std::string>{kNoConfig}; },
                 [](FakeBackend& b) { EXPECT_EQ(b.startConfigs(), std::vector<CaptureConfig>{defaults()}); }, 1},
        LineCase{"StartWithConfig",
                 "{\"command\":\"start\",\"config\":{\"sampleRate\":48000,\"channels\":1,\"micOnly\":true,"
                 "\"preferredInputDeviceUID\":\"usb-mic\"}}\n",
                 [] { return std::vector<std::string>{}; },
                 [](FakeBackend& b) {
                   CaptureConfig c;
                   c.sampleRate = 48000;
                   c.channels = 1;
                   c.micOnly = true;
                   c.preferredInputDeviceUID = "usb-mic";
                   EXPECT_EQ(b.startConfigs(), std::vector<CaptureConfig>{c});
                 },
                 1},
        LineCase{"ConfigWithoutChannels", "{\"command\":\"start\",\"config\":{\"sampleRate\":48000}}\n",
                 [] {
                   const std::string line = "{\"command\":\"start\",\"config\":{\"sampleRate\":48000}}";
                   return std::vector<std::string>{decodeErrorLine(decodeStartCommand(line).error, line)};
                 },
                 expectNotStarted},
        LineCase{"MicOnlyAsText",
                 "{\"command\":\"start\",\"config\":{\"sampleRate\":16000,\"channels\":2,\"micOnly\":\"yes\"}}\n",
                 [] {
                   const std::string line =
                       "{\"command\":\"start\",\"config\":{\"sampleRate\":16000,\"channels\":2,\"micOnly\":\"yes\"}}";
                   return std::vector<std::string>{decodeErrorLine(decodeStartCommand(line).error, line)};
                 },
                 expectNotStarted},
        LineCase{"SetInputDeviceWithoutUid", "{\"command\":\"setInputDevice\"}\n",
                 [] { return std::vector<std::string>{}; },
                 [](FakeBackend& b) {
                   EXPECT_EQ(b.preferredUIDs(), std::vector<std::optional<std::string>>{std::nullopt});
                 }},
        LineCase{"SetInputDeviceWithUid", "{\"command\":\"setInputDevice\",\"uid\":\"usb-mic\"}\n",
                 [] { return std::vector<std::string>{}; },
                 [](FakeBackend& b) {
                   EXPECT_EQ(b.preferredUIDs(), std::vector<std::optional<std::string>>{std::string("usb-mic")});
                 }},
        LineCase{"StopWhileIdle", "{\"command\":\"stop\"}\n", [] { return std::vector<std::string>{}; },
                 [](FakeBackend& b) { EXPECT_EQ(b.stopEntered.value(), 2); }},  // the command's and the final one
        LineCase{"LastLineWithoutNewline", "{\"command\":\"Stop\"}",
                 [] { return std::vector<std::string>{R"({"message":"Unknown command received: Stop","status":"error"})"}; },
                 nullptr},
        LineCase{"NulByte", kStartNulStop + "\n",
                 [] {
                   return std::vector<std::string>{errorLine(
                       "Failed to decode command JSON: The given data was not valid JSON: unexpected NUL byte at "
                       "offset 19. Received: " +
                       kStartNulStop)};
                 },
                 expectNotStarted},
        LineCase{"SeveralLinesInOrder", "{\"command\":\"x\"}\n\n{\"command\":\"y\"}\n",
                 [] {
                   return std::vector<std::string>{R"({"message":"Unknown command received: x","status":"error"})",
                                                   decodeErrorLine(decodeCommandBase("").error, ""),
                                                   R"({"message":"Unknown command received: y","status":"error"})"};
                 },
                 nullptr}),
    [](const ::testing::TestParamInfo<LineCase>& param) { return param.param.name; });

TEST_F(CaptureCommandTest, EndOfInputStopsCaptureAndWritesEveryQueuedChunk) {
  world->onCreate([](FakeBackend& b) {
    b.onStarted = [](FakeBackend& self) {
      for (std::uint8_t i = 0; i < 5; ++i) self.outputChunk(AudioData(4092, i));
    };
  });
  auto lines = runWith("{\"command\":\"start\"}\n", 1);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], kUsingCoreAudio);
  EXPECT_EQ(lines[1], kReady);
  EXPECT_EQ(lines[2], kNoConfig);
  for (std::uint8_t i = 0; i < 5; ++i) {
    std::string expected;
    AudioData chunk(4092, i);
    renderAudioLine(chunk.data(), chunk.size(), expected);
    EXPECT_EQ(lines[3 + i], expected) << "chunk " << int(i);
  }
  EXPECT_FALSE(backend()->capturing());
}

TEST_F(CaptureCommandTest, StatusAndErrorReportsAreWrittenAtOnce) {
  world->onCreate([](FakeBackend& b) {
    b.onStarted = [](FakeBackend& self) {
      self.delegate.lock()->internalDidUpdate("debug", std::nullopt);
      self.delegate.lock()->internalDidUpdate("warning", std::string("a/b"));
      self.reportError("Device gone");
    };
  });
  auto lines = runWith("{\"command\":\"start\",\"config\":{\"sampleRate\":16000,\"channels\":2}}\n", 1);
  EXPECT_EQ(lines, (std::vector<std::string>{kUsingCoreAudio, kReady, R"({"status":"debug"})",
                                             R"({"message":"a\/b","status":"warning"})",
                                             R"({"message":"Device gone","status":"error"})"}));
}

TEST_F(CaptureCommandTest, AStopDuringASlowStartReachesTheBackendAtOnce) {
  // The start waits (for a permission, say) and gives up when stopped; its gate stays closed.
  Running running(*this, /*givesUpOnStop=*/true);
  running.input.write("{\"command\":\"start\"}\n");
  ASSERT_TRUE(world->created.waitFor(1));
  ASSERT_TRUE(backend()->startEntered.waitFor(1));
  running.input.write("{\"command\":\"stop\"}\n{\"command\":\"x\"}\n");
  running.input.close();
  ASSERT_TRUE(running.ended.waitFor(1)) << "the stop was held until the start finished";
  running.finish();
  EXPECT_EQ(output.outLines(),
            (std::vector<std::string>{kUsingCoreAudio, kReady, kNoConfig,
                                      errorLine("Failed to start audio capture: Fake start gave up: stopped."),
                                      R"({"message":"Unknown command received: x","status":"error"})"}));
  EXPECT_EQ(backend()->capturesBegun(), 0);
  EXPECT_FALSE(backend()->capturing());
}

TEST_F(CaptureCommandTest, ASecondStartDuringARunningOneIsAnsweredAtOnce) {
  Running running(*this, /*givesUpOnStop=*/false);
  running.input.write("{\"command\":\"start\"}\n{\"command\":\"start\"}\n");
  // One start waits at the gate; the other is answered meanwhile.
  ASSERT_TRUE(world->created.waitFor(1));
  ASSERT_TRUE(backend()->startReturned.waitFor(1));
  EXPECT_EQ(output.outLines(),
            (std::vector<std::string>{kUsingCoreAudio, kReady, kNoConfig, kNoConfig,
                                      R"({"message":"Fake capture already in progress.","status":"warning"})"}));
  // The end of input reaches the backend while that start still waits.
  running.input.close();
  ASSERT_TRUE(backend()->stopEntered.waitFor(1));
  EXPECT_EQ(backend()->capturesBegun(), 0);
  running.finish();
  // The waiting start, let go, began capture; the end of input then stopped it.
  EXPECT_EQ(backend()->capturesBegun(), 1);
  EXPECT_FALSE(backend()->capturing());
}

// Once the end of input is seen, a start read before it is answered but not begun: the
// teardown would stop it at once. A stop read before the end is still carried out.
TEST_F(CaptureCommandTest, AStartReadBeforeTheEndIsAnsweredButNotBegun) {
  struct DebugLevel {  // for the line that says the end was seen
    LogLevel saved = Logger::currentLevel();
    DebugLevel() { Logger::setLevel(LogLevel::debug); }
    ~DebugLevel() { Logger::setLevel(saved); }
  } debugLevel;
  world->onCreate([](FakeBackend& b) { b.stopGate.close(); });
  InputPipe pipe("{\"command\":\"stop\"}\n", /*keepOpen=*/true);
  Capture::Options options;
  options.inputFd = pipe.readFd();
  options.environment = world->environment();
  options.endBudget = testing::kHangGuard;  // only the end of the lines ends the wait for them
  auto capture = Capture::make(std::move(options));
  std::thread runner([&] { capture->run(); });
  // The loop is held in the stop while the start comes and the input ends.
  ASSERT_TRUE(world->created.waitFor(1) && backend()->stopEntered.waitFor(1));
  pipe.write("{\"command\":\"start\"}\n");
  pipe.close();
  EXPECT_TRUE(testing::eventually([&] { return output.err().find("The command is ending;") != std::string::npos; }));
  backend()->stopGate.open();
  runner.join();
  EXPECT_EQ(output.outLines(), (std::vector<std::string>{kUsingCoreAudio, kReady, kNoConfig}));
  EXPECT_EQ(backend()->startArrived.value(), 0) << "the start reached the backend";
  EXPECT_EQ(backend()->stopEntered.value(), 2);  // the command's and the teardown's
}

// A pipe for standard output: the test decides when (and whether) it is read.
class OutputPipe {
 public:
  OutputPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    previous_ = standardOutput().redirectForTesting(fds_[1]);
  }
  ~OutputPipe() {
    closeReader();
    if (previous_ >= 0) standardOutput().redirectForTesting(previous_);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // Reads everything from now on, on a thread of its own.
  void startReading() {
    reader_ = std::thread([this] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) received_.append(buffer, static_cast<size_t>(n));
    });
  }
  // Waits for what was handed to standard output, then returns all that was read.
  std::string finishReading() {
    standardOutput().redirectForTesting(previous_);
    previous_ = -1;
    ::close(fds_[1]);
    fds_[1] = -1;
    reader_.join();
    return received_;
  }
  // The host goes away: writes fail with EPIPE from now on.
  void closeReader() {
    if (reader_.joinable()) return;
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  int previous_ = -1;
  std::thread reader_;
  std::string received_;
};

AudioData numberedChunk(int n) { return AudioData(4092, static_cast<std::uint8_t>(n)); }

std::string audioLine(const AudioData& chunk) {
  std::string line;
  renderAudioLine(chunk.data(), chunk.size(), line);
  return line;
}

TEST_F(CaptureCommandTest, TheEndStopsWaitingForAWriterThatCannotWrite) {
  // Far more audio than the pipe and the output backlog hold.
  constexpr int kChunks = 60;
  testing::Counter queued;
  world->onCreate([&queued](FakeBackend& b) {
    b.onStarted = [&queued](FakeBackend& self) {
      for (int n = 0; n < kChunks; ++n) self.outputChunk(numberedChunk(n));
      queued.add();
    };
    // The stop reports a status, as the real backends do, while the pipe is full.
    b.onStopped = [](FakeBackend& self) {
      self.delegate.lock()->internalDidUpdate("status", std::string("Fake capture stopped."));
    };
  });
  OutputPipe host;  // nobody reads it for now
  InputPipe pipe("{\"command\":\"start\",\"config\":{\"sampleRate\":16000,\"channels\":2}}\n",
                 /*keepOpen=*/true);
  Capture::Options options;
  options.inputFd = pipe.readFd();
  options.environment = world->environment();
  options.teardownOutputBound = std::chrono::milliseconds(0);
  auto capture = Capture::make(std::move(options));
  testing::Counter ended;
  std::thread runner([&] {
    capture->run();
    ended.add();
  });
  // The input ends once the audio is queued.
  EXPECT_TRUE(queued.waitFor(1));
  pipe.close();
  const bool returned = ended.waitFor(1);
  host.startReading();  // the host reads again (also lets a hung run() end)
  runner.join();
  ASSERT_TRUE(returned) << "run() waited for a standard output that cannot take more";
  EXPECT_NE(output.err().find("[WARNING][Kestrix] FlusherThread did not finish writing queued audio in time; "
                              "exiting without it.\n"),
            std::string::npos)
      << output.err();

  // Nothing was lost meanwhile: every line arrives whole and in order.
  ASSERT_TRUE(capture->waitForFlusherThread(testing::kHangGuard));
  std::vector<std::string> audio;
  std::vector<std::string> others;
  for (const std::string& line : RedirectedOutput::splitLines(host.finishReading())) {
    (line.rfind(R"({"channels")", 0) == 0 ? audio : others).push_back(line);
  }
  std::vector<std::string> expectedAudio;
  for (int n = 0; n < kChunks; ++n) expectedAudio.push_back(audioLine(numberedChunk(n)));
  EXPECT_EQ(audio, expectedAudio);
  EXPECT_EQ(others, (std::vector<std::string>{kUsingCoreAudio, kReady,
                                              R"({"message":"Fake capture stopped.","status":"status"})"}));
}

TEST_F(CaptureCommandTest, AClosedOutputEndsTheCommandAsTheEndOfInputDoes) {
  OutputPipe host;  // holds the first lines unread, then goes away
  // The input stays open: only the closed output can end the command.
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const std::string start = "{\"command\":\"start\"}\n";
  ASSERT_EQ(::write(input[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
  auto capture = makeCapture(input[0]);
  testing::Counter ended;
  std::thread runner([&] {
    capture->run();
    ended.add();
  });
  ASSERT_TRUE(world->created.waitFor(1));
  ASSERT_TRUE(backend()->startReturned.waitFor(1));
  host.closeReader();                        // the host goes away...
  backend()->outputChunk(numberedChunk(1));  // ...and the next line finds no reader
  const bool returned = ended.waitFor(1);
  ::close(input[1]);  // lets a broken command end
  runner.join();
  ::close(input[0]);
  ASSERT_TRUE(returned);
  EXPECT_GE(backend()->stopEntered.value(), 1);
  EXPECT_FALSE(backend()->capturing());
  EXPECT_TRUE(capture->waitForFlusherThread(testing::kHangGuard));
}

struct SetupFailureCase {
  std::string name;
  platform::OperatingSystemVersion os;
  bool forceSck;
  std::string description;
};

void PrintTo(const SetupFailureCase& c, std::ostream* os) { *os << c.name; }

class SetupFailureTest : public CaptureCommandTest, public ::testing::WithParamInterface<SetupFailureCase> {};

TEST_P(SetupFailureTest, WritesTheErrorLineOnStandardErrorAndEndsWithStatus1) {
  const SetupFailureCase& c = GetParam();
  world->setOs(c.os);
  InputPipe pipe("{\"command\":\"start\"}\n");
  auto capture = makeCapture(pipe.readFd(), c.forceSck);
  try {
    capture->run();
    FAIL() << "run() should end with an exit code";
  } catch (const ExitCode& exit) {
    EXPECT_EQ(exit.status, 1);
  }
  EXPECT_EQ(output.out(), "");
  const std::string message = "AudioCaptureService initialization failed: " + c.description;
  auto err = output.errLines();
  ASSERT_GE(err.size(), 2u);
  EXPECT_EQ(err[0], "{\"message\":\"" + message + "\",\"status\":\"error\"}");
  EXPECT_EQ(err[1].rfind("[ERROR][Kestrix] " + message + " in: ", 0), 0u) << err[1];
  EXPECT_TRUE(world->backends().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetupFailureTest,
    ::testing::Values(SetupFailureCase{"Os12", {12, 6, 0}, false, "Audio capture setup failed: Unsupported (OS < 13.0)"},
                      SetupFailureCase{"ForcedOnOs12", {12, 6, 0}, true,
                                       "Audio capture setup failed: Unsupported (SCK Forced but OS < 13.0)"}),
    [](const ::testing::TestParamInfo<SetupFailureCase>& param) { return param.param.name; });

TEST_F(CaptureCommandTest, ForcedScreenCaptureKitAnnouncesItsBackendFirst) {
  InputPipe pipe("");
  auto capture = makeCapture(pipe.readFd(), true);
  capture->run();
  EXPECT_EQ(output.outLines(),
            (std::vector<std::string>{R"({"message":"Using ScreenCaptureKit (Forced) backend.","status":"status"})", kReady}));
}

TEST_F(CaptureCommandTest, AReadErrorTearsDownAsTheEndOfInputThenFails) {
  // Reading a directory fails.
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  auto capture = makeCapture(directory);
  EXPECT_THROW(capture->run(), ReadError);
  ::close(directory);
  EXPECT_EQ(output.outLines(), (std::vector<std::string>{kUsingCoreAudio, kReady}));
  EXPECT_EQ(backend()->stopEntered.value(), 1);
  EXPECT_TRUE(capture->waitForFlusherThread(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace kestrix::cli
