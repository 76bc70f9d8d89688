// The capture command driven through a pipe with fake backends: every reply line, the order
// of the first lines, the facade's set-up failure, the end of input and a failed read.

#include "cli/Capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../capture/FakeCaptureBackends.h"
#include "RedirectedOutput.h"
#include "cli/Subcommands.h"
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

// A pipe whose read end is the command's input; the write end is closed after `input`.
class InputPipe {
 public:
  explicit InputPipe(const std::string& input) {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    writer_ = std::thread([this, input] {
      size_t done = 0;
      while (done < input.size()) {
        ssize_t n = ::write(fds_[1], input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fds_[1]);
    });
  }
  ~InputPipe() {
    writer_.join();
    ::close(fds_[0]);
  }
  int readFd() const { return fds_[0]; }

 private:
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
  // Runs the command over `input` to its end; returns the stdout lines.
  std::vector<std::string> runWith(const std::string& input) {
    InputPipe pipe(input);
    auto capture = makeCapture(pipe.readFd());
    capture->run();
    EXPECT_TRUE(capture->waitForFlusherThread(std::chrono::milliseconds(0))) << "flusher still running";
    return output.outLines();
  }
  // Runs the command over `input` while the backend's first start waits until the command has
  // started it.
  void runWithASlowFirstStart(const std::string& input) {
    world->onCreate([](FakeBackend& b) { b.startGate.close(); });
    InputPipe pipe(input);
    auto capture = makeCapture(pipe.readFd());
    std::thread runner([&] { capture->run(); });
    const bool started = world->created.waitFor(1) && backend()->startEntered.waitFor(1);
    if (started) backend()->startGate.open();
    runner.join();
    ASSERT_TRUE(started);
  }
  std::shared_ptr<FakeBackend> backend() { return world->backends().at(0); }

  RedirectedOutput output;
  std::shared_ptr<FakeCaptureWorld> world = FakeCaptureWorld::make({14, 5, 0});
};

struct LineCase {
  std::string name;
  std::string input;  // written to the command's input, which then ends
  std::function<std::vector<std::string>()> replies;
  std::function<void(FakeBackend&)> check;
};

class CommandLineTableTest : public CaptureCommandTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(CommandLineTableTest, AnswersEachLineExactly) {
  const LineCase& c = GetParam();
  std::vector<std::string> expected = {kUsingCoreAudio, kReady};
  for (auto& line : c.replies()) expected.push_back(line);
  EXPECT_EQ(runWith(c.input), expected);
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
                 [](FakeBackend& b) { EXPECT_EQ(b.startConfigs(), std::vector<CaptureConfig>{defaults()}); }},
        LineCase{"StartWithExtraKey", "{\"command\":\"start\",\"extra\":1}\n",
                 [] { return std::vector<std::string>{kNoConfig}; },
                 [](FakeBackend& b) { EXPECT_EQ(b.startConfigs(), std::vector<CaptureConfig>{defaults()}); }},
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
                 }},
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
  auto lines = runWith("{\"command\":\"start\"}\n");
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
  auto lines = runWith("{\"command\":\"start\",\"config\":{\"sampleRate\":16000,\"channels\":2}}\n");
  EXPECT_EQ(lines, (std::vector<std::string>{kUsingCoreAudio, kReady, R"({"status":"debug"})",
                                             R"({"message":"a\/b","status":"warning"})",
                                             R"({"message":"Device gone","status":"error"})"}));
}

TEST_F(CaptureCommandTest, AStopReadDuringASlowStartIsNotLost) {
  // The second start waits for the first; the stop read after both must reach the backend last.
  ASSERT_NO_FATAL_FAILURE(
      runWithASlowFirstStart("{\"command\":\"start\"}\n{\"command\":\"start\"}\n{\"command\":\"stop\"}\n"));
  // The last stop is the end of input's.
  EXPECT_EQ(backend()->calls(), (std::vector<std::string>{"start", "start", "stop", "stop"}));
  EXPECT_EQ(backend()->capturesBegun(), 1);
  EXPECT_FALSE(backend()->capturing());
}

TEST_F(CaptureCommandTest, StartsReachTheFacadeInTheOrderRead) {
  ASSERT_NO_FATAL_FAILURE(
      runWithASlowFirstStart("{\"command\":\"start\",\"config\":{\"sampleRate\":8000,\"channels\":2}}\n"
                             "{\"command\":\"start\",\"config\":{\"sampleRate\":48000,\"channels\":2}}\n"));
  auto configs = backend()->startConfigs();
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].sampleRate, 8000);
  EXPECT_EQ(configs[1].sampleRate, 48000);
  EXPECT_EQ(backend()->maxConcurrentStarts(), 1);
  EXPECT_EQ(backend()->capturesBegun(), 1);
}

TEST_F(CaptureCommandTest, TheEndStopsWaitingForAWriterThatCannotWrite) {
  world->onCreate([](FakeBackend& b) {
    b.onStarted = [](FakeBackend& self) { self.outputChunk(AudioData(4092, 9)); };
  });
  testing::Gate hostReads(false);  // the host does not read standard output for now
  InputPipe pipe("{\"command\":\"start\"}\n");
  Capture::Options options;
  options.inputFd = pipe.readFd();
  options.environment = world->environment();
  options.flusherDrainTimeout = std::chrono::milliseconds(0);
  options.renderAudioLine = [&](const AudioData& chunk, std::string& out) {
    hostReads.wait();
    renderAudioLine(chunk.data(), chunk.size(), out);
    return true;
  };
  auto capture = Capture::make(std::move(options));
  capture->run();  // returns although the audio line is still waiting to be written
  EXPECT_EQ(output.outLines(), (std::vector<std::string>{kUsingCoreAudio, kReady, kNoConfig}));
  EXPECT_NE(output.err().find("[WARNING][Kestrix] FlusherThread did not finish writing queued audio in time; "
                              "exiting without it.\n"),
            std::string::npos)
      << output.err();

  hostReads.open();
  ASSERT_TRUE(capture->waitForFlusherThread(testing::kHangGuard));
  std::string audio;
  const AudioData chunk(4092, 9);
  renderAudioLine(chunk.data(), chunk.size(), audio);
  EXPECT_EQ(output.outLines().back(), audio);
}

struct SetupFailureCase {
  std::string name;
  platform::OperatingSystemVersion os;
  bool forceSck;
  std::string description;
};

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
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Reading the write end of a pipe fails.
  auto capture = makeCapture(fds[1]);
  EXPECT_THROW(capture->run(), ReadError);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(output.outLines(), (std::vector<std::string>{kUsingCoreAudio, kReady}));
  EXPECT_EQ(backend()->stopEntered.value(), 1);
  EXPECT_TRUE(capture->waitForFlusherThread(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace kestrix::cli
