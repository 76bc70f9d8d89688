// Values no machine has: scenarios that describe them are refused at load with one line and
// status 78, scenario paths that are not regular files of a bounded size likewise, and the
// tool refuses platform answers of impossible sizes instead of sizing storage from them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

// Every refusal on standard error is exactly this prefix, the case's reason and one newline, so
// any extra text or second line fails the comparison.
const std::string kRefused = "kestrix: invalid simulator scenario: ";

// Peak resident memory of the child, sampled while it runs.
struct PeakMemory {
  // The counter sits behind a shared pointer so the sampler lambda, copied into RunOptions, and
  // the test reading it after the run share one value; this is also why a const PeakMemory can
  // still be updated. It starts at 0, so a run that is never sampled still passes the bound.
  std::shared_ptr<long> peakKiB = std::make_shared<long>(0);
  std::function<void(pid_t)> sampler() const {
    // Keeps the largest peakRssKiB seen over all samples taken while the child runs.
    return [peak = peakKiB](pid_t pid) { *peak = std::max(*peak, sampleProcess(pid).peakRssKiB); };
  }
};

// Far above what the tool needs under any sanitizer, far below what sizing storage from a
// 4 GiB answer takes.
constexpr long kMemoryBoundKiB = 1024 * 1024;

// One scenario that must be refused at load, with the exact reason expected after kRefused.
struct RefusedCase {
  std::string name;
  // The value of KESTRIX_SIM_SCENARIO, made in the test's own directory.
  std::function<std::string(const TempDir&)> scenario;
  std::string why;  // the error line after kRefused
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Wraps fixed JSON as a scenario that ignores the test's directory.
RefusedCase inlineCase(std::string name, std::string json, std::string why) {
  return RefusedCase{std::move(name), [json = std::move(json)](const TempDir&) { return json; }, std::move(why)};
}

// Left without its closing brace so each case can append fields such as nominalRate before closing
// the object itself.
const std::string kMic = R"({"name": "Mic", "uid": "MIC", "inputChannels": 1)";

class RefusedScenario : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedScenario, EndsWithOneErrorLineAndStatus78) {
  const auto& c = GetParam();
  // The directory is created before the scenario function runs, because the FIFO and
  // oversized-file cases build their paths inside it.
  TempDir dir;
  RunOptions o;
  o.args = {"get-info"};
  o.env["KESTRIX_SIM_SCENARIO"] = c.scenario(dir);
  o.timeoutSeconds = 15;
  const PeakMemory memory;
  o.whileRunning = memory.sampler();
  const RunResult r = runKestrix(o);
  // Asserted rather than expected, so a hung child stops the test before the status and output
  // checks report misleading failures.
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_FALSE(r.signaled) << "signal " << r.signal;
  EXPECT_EQ(r.status, 78);
  // A refused scenario must produce nothing on standard output.
  EXPECT_EQ(r.out, "");
  std::string why = c.why;
  // Replaces only the first "<dir>" (5 characters) with the temporary directory. For example,
  // "scenario file <dir>/large.json is larger than 16 MiB" becomes the real path, matching what
  // the tool prints.
  if (const auto at = why.find("<dir>"); at != std::string::npos) why.replace(at, 5, dir.path().string());
  EXPECT_EQ(r.err, kRefused + why + "\n");
  // Refusing a value must not allocate storage sized from it, so the peak stays under the 1 GiB
  // bound.
  EXPECT_LT(*memory.peakKiB, kMemoryBoundKiB);
}

// The fourth argument names each test after its case, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusedScenario,
    ::testing::Values(
        inlineCase("DeviceRate", R"({"devices": [)" + kMic + R"(, "nominalRate": 1e15}]})",
                   "devices[0].nominalRate: expected a rate from 1000 to 384000"),
        inlineCase("DeviceRateBelowAnyMachine", R"({"devices": [)" + kMic + R"(, "nominalRate": 999}]})",
                   "devices[0].nominalRate: expected a rate from 1000 to 384000"),
        inlineCase("StreamFormatRate", R"({"devices": [)" + kMic + R"(, "streamFormat": {"sampleRate": 1e15}}]})",
                   "devices[0].streamFormat.sampleRate: expected a rate from 1000 to 384000"),
        inlineCase("TimelineStreamFormatRate",
                   R"({"devices": [)" + kMic + R"(}], "timeline": [{"at": 1, "event": "setStreamFormat", "device": "MIC",
                       "format": {"sampleRate": 1e300, "channels": 64}}]})",
                   "timeline[0].format.sampleRate: expected a rate from 1000 to 384000"),
        inlineCase("TimelineNominalRate",
                   R"({"devices": [)" + kMic + R"(}], "timeline": [{"at": 1, "event": "setNominalRate", "device": "MIC",
                       "rate": 500000}]})",
                   "timeline[0].rate: expected a rate from 1000 to 384000"),
        inlineCase("ChannelsOfAllStreams", R"({"devices": [{"name": "Mic", "uid": "MIC", "inputStreams": [64, 64]}]})",
                   "devices[0]: expected at most 64 channels in each direction"),
        inlineCase("ScreenCaptureBuffersOfOneFrame", R"({"screenCaptureAudio": {"bufferFrames": 1}})",
                   "screenCaptureAudio.bufferFrames: expected sizes that average at least 16 frames"),
        inlineCase("DeviceCyclesOfOneFrame", R"({"devices": [)" + kMic + R"(, "bufferFrames": [1, 2, 1]}]})",
                   "devices[0].bufferFrames: expected sizes that average at least 16 frames"),
        inlineCase("TapBuffersOfOneFrame", R"({"devices": [)" + kMic + R"(, "tapBufferFrames": 1}]})",
                   "devices[0].tapBufferFrames: expected sizes that average at least 16 frames"),
        inlineCase("ClockSkew", R"({"devices": [)" + kMic + R"(, "clockSkewPpm": -500000}]})",
                   "devices[0].clockSkewPpm: expected -100000 to 100000"),
        inlineCase("ClockFactor", R"({"clock": {"mode": "accelerated", "factor": 1000000}})",
                   "clock.factor: expected a number above 0, at most 1000"),
        inlineCase("DefaultInputDelay", R"({"devices": [)" + kMic + R"(, "defaultInputDelay": 1e300}]})",
                   "devices[0].defaultInputDelay: expected 0 to 86400 seconds"),
        inlineCase("PermissionAnswerDelay",
                   R"({"permissions": {"microphone": {"status": "notDetermined", "answer": true, "delay": 1e300}}})",
                   "permissions.microphone.delay: expected at most 86400 seconds"),
        inlineCase("PropertyFaultDelay",
                   R"({"faults": [{"object": "system", "selector": "dIn ", "operation": "set", "delay": 86401}]})",
                   "faults[0].delay: expected 0 to 86400 seconds"),
        inlineCase("NegativePropertyFaultDelay",
                   R"({"faults": [{"object": "system", "selector": "dIn ", "operation": "set", "delay": -1}]})",
                   "faults[0].delay: expected 0 to 86400 seconds"),
        inlineCase("TimelineTime",
                   R"({"timeline": [{"at": 1e300, "event": "grantPermission", "permission": "microphone"}]})",
                   "timeline[0].at: expected 0 to 86400 seconds"),
        inlineCase("SignalGain", R"({"devices": [)" + kMic + R"(, "signal": {"kind": "sine", "gain": 1e300}}]})",
                   R"(devices[0].signal: invalid signal: "gain" must be from -1000 to 1000)"),
        inlineCase("SoundClickInterval",
                   R"({"processes": [{"pid": 7, "runningOutput": true,
                       "sound": {"kind": "clicks", "interval": 1e-9}}]})",
                   R"(processes[0].sound: invalid signal: "interval" must be from 0.001 to 86400)"),
        inlineCase("TimelineSignalAmplitude",
                   R"({"devices": [)" + kMic + R"(}], "timeline": [{"at": 1, "event": "setSignal", "device": "MIC",
                       "signal": {"kind": "sine", "amplitude": -1e20}}]})",
                   R"(timeline[0].signal: invalid signal: "amplitude" must be from -1000 to 1000)"),
        RefusedCase{"EndlessDevice", [](const TempDir&) { return std::string("/dev/zero"); },
                    "scenario file /dev/zero is not a regular file"},
        RefusedCase{"FifoWithoutWriter",
                    [](const TempDir& dir) {
                      // A FIFO with no writer: opening it for reading would block, so the tool has
                      // to reject it by its file type within the 15-second timeout.
                      const std::string path = dir.file("scenario.fifo");
                      // An exception thrown here escapes into the test body, which gtest then
                      // reports as a failure.
                      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
                      return path;
                    },
                    "scenario file <dir>/scenario.fifo is not a regular file"},
        RefusedCase{"FileLargerThan16MiB",
                    [](const TempDir& dir) {
                      const std::string path = dir.write("large.json", "{}");
                      // Extends the file with zero bytes to 16 × 1024 × 1024 + 1 = 16,777,217
                      // bytes, one byte past the limit, so the refusal has to come from the size
                      // check and not from the JSON parser.
                      std::filesystem::resize_file(path, 16 * 1024 * 1024 + 1);
                      return path;
                    },
                    "scenario file <dir>/large.json is larger than 16 MiB"}),
    [](const ::testing::TestParamInfo<RefusedCase>& p) { return p.param.name; });

// A platform answer of a size no machine has: the read fails as a failed size query does, at
// once and without sizing storage from it.
struct AnswerCase {
  // A size query answered with an impossible value, and the whole info line the tool must still
  // print.
  std::string name;
  std::string scenario;
  // Stored without the trailing newline; the test appends it before comparing.
  std::string out;  // the whole of standard output
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ImpossibleAnswer : public ::testing::TestWithParam<AnswerCase> {};

// The impossible answer is treated as a failed query. The tool still exits with status 0 and
// reports the failure inside the info JSON, writing nothing to standard error.
TEST_P(ImpossibleAnswer, FailsTheReadAtOnce) {
  const auto& c = GetParam();
  RunOptions o;
  o.args = {"get-info"};
  o.env["KESTRIX_SIM_SCENARIO"] = c.scenario;
  o.timeoutSeconds = 15;
  const PeakMemory memory;
  o.whileRunning = memory.sampler();
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, c.out + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_LT(*memory.peakKiB, kMemoryBoundKiB);
}

// 262148 bytes is 65,537 four-byte device ids, one more than the 65,536 taken. 4294967295 is the
// largest 32-bit size. Both must fail the listing without allocating storage.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ImpossibleAnswer,
    ::testing::Values(
        AnswerCase{"DeviceList",
                   R"({"faults": [{"object": "system", "selector": "dev#", "operation": "size",
                       "reportedSize": 4294967295}]})",
                   R"({"data":{"appVersion":"0.0.6","captureMethod":"CoreAudio","error":"Error listing audio devices: )"
                   R"j(Failed to get size for audio devices property (Error: 0)","osVersion":"14.5.0"},"status":"info"})j"},
        // The speakers' output configuration cannot be read, so they count no channel.
        AnswerCase{"StreamConfiguration",
                   R"({"faults": [{"object": "BuiltInSpeakerDevice", "selector": "slay", "operation": "size",
                       "reportedSize": 4294967295}]})",
                   R"({"data":{"appVersion":"0.0.6","captureMethod":"CoreAudio","devices":[{"inputChannels":1,)"
                   R"("name":"MacBook Pro Microphone","outputChannels":0,"uid":"BuiltInMicrophoneDevice"}],)"
                   R"("osVersion":"14.5.0"},"status":"info"})"},
        // Just above the largest list taken: 65,536 ids.
        AnswerCase{"DeviceListOfOneIdTooMany",
                   R"({"faults": [{"object": "system", "selector": "dev#", "operation": "size",
                       "reportedSize": 262148}]})",
                   R"({"data":{"appVersion":"0.0.6","captureMethod":"CoreAudio","error":"Error listing audio devices: )"
                   R"j(Failed to get size for audio devices property (Error: 0)","osVersion":"14.5.0"},"status":"info"})j"}),
    [](const ::testing::TestParamInfo<AnswerCase>& p) { return p.param.name; });

// A scenario that loads ends within the documented bounds, even with every size query answering
// 4 GiB and the shortest screen-capture buffers: end of input after the start ends the process.
struct BackendCase {
  // A backend chosen by the scenario's OS version, plus the status line that shows it started
  // capturing.
  std::string name;
  std::string osVersion;
  // The test closes standard input only after this text appears, so end of input arrives while
  // capture runs.
  std::string started;  // a line the backend writes once capture runs
};

void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

class ImpossibleSizesWhileCapturing : public ::testing::TestWithParam<BackendCase> {};

// With every size query answering 4 GiB, capture must still start, and closing standard input must
// end the process with status 0, no signal, and memory under the bound.
TEST_P(ImpossibleSizesWhileCapturing, EndOfInputEndsTheProcess) {
  const auto& c = GetParam();
  RunOptions o;
  o.args = {"capture"};
  // The fault names no object or selector, so it applies to every size query. Sixteen frames is
  // the lowest average buffer size the loader accepts, as the ScreenCaptureBuffersOfOneFrame case
  // shows.
  o.env["KESTRIX_SIM_SCENARIO"] = R"({"osVersion": ")" + c.osVersion + R"(",
      "screenCaptureAudio": {"bufferFrames": 16},
      "faults": [{"operation": "size", "reportedSize": 4294967295}]})";
  // The start command is sent only after the ready status, and standard input is closed only after
  // the backend reports it started, so end of input is tested while capture is live.
  o.steps = {
      Step::whenOut(outContains("\"status\":\"ready\"")).writeLine(R"({"command":"start","config":{"sampleRate":16000,"channels":2}})"),
      Step::whenOut(outContains(c.started)).close(),
  };
  // Longer than the load tests' 15 seconds, because this run starts a capture before it ends.
  o.timeoutSeconds = 30;
  const PeakMemory memory;
  o.whileRunning = memory.sampler();
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_FALSE(r.signaled) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(*memory.peakKiB, kMemoryBoundKiB);
}

// OS version 14.5.0 leads to the CoreAudio backend and 13.0.0 to ScreenCaptureKit, as each case's
// started line shows.
INSTANTIATE_TEST_SUITE_P(
    Backends, ImpossibleSizesWhileCapturing,
    ::testing::Values(BackendCase{"CoreAudio", "14.5.0", "CoreAudio mic engine and system IO started."},
                      BackendCase{"ScreenCaptureKit", "13.0.0", "ScreenCaptureKit stream and Mic engine started."}),
    [](const ::testing::TestParamInfo<BackendCase>& p) { return p.param.name; });

}  // namespace
}  // namespace kestrix::e2e
