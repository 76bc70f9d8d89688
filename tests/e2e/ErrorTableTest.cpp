// Every error and warning the capture backends and the hotkey monitor write for something a real
// machine can do to them, reached through the binary from a scenario: the exact line, and how
// capture carries on afterwards (it goes on, the start fails and the next one works, it never
// starts, the line comes with every buffer, with the host's stop, or capture ends).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/HotkeyTexts.h"
#include "support/RunKestrix.h"

namespace kestrix::e2e {
namespace {

using Lines = std::vector<std::string>;

// A status line as the tool writes it (sorted keys, "/" escaped).
std::string statusLine(const std::string& status, const std::string& message) {
  // Each double quote, backslash and slash gets a backslash before it, so "a/b" becomes "a\/b";
  // the keys then go in sorted order, message before status, which is how the tool's lines must
  // compare byte for byte.
  std::string escaped;
  for (char c : message) {
    if (c == '"' || c == '\\' || c == '/') escaped += '\\';
    escaped += c;
  }
  return R"({"message":")" + escaped + R"(","status":")" + status + R"("})";
}
// The status names the rows use: "error" and "warning" here, and "status" for the stop lines
// further down.
std::string errorLine(const std::string& message) { return statusLine("error", message); }
std::string warningLine(const std::string& message) { return statusLine("warning", message); }

// The first line of a failed CoreAudio start for a plain-text error.
std::string coreAudioStartFailed(const std::string& description) {
  // Every CoreAudio start that fails on a plain-text error shares this prefix with code 1 and the
  // kestrix.TextError domain; an engine error, as in the EngineNotStarted row, keeps its own code
  // and domain and is written out in full instead.
  return errorLine("CoreAudio start failed (Other Error, code=1, domain=kestrix.TextError): " + description);
}

// The outcome picks both the steps the host takes in stepsFor and the checks made on the finished
// output.
enum class Outcome {
  goesOn,       // capture goes on: audio keeps coming after the line
  startFails,   // the start fails without audio; the host's next start captures
  neverStarts,  // the start fails, and nothing is left for the host's stop
  repeats,      // the line comes again with every buffer
  noChunks,     // capture runs on, but every system buffer fails: no audio at all
  atStop,       // the line comes with the host's stop, which still ends with its last line
  fallsBack,    // capture moves to the screen-capture backend and goes on there
  ends,         // capture ends by itself: the host's stop finds nothing to stop
};

// Where the row's line is looked for: standard output holds the protocol's JSON lines, standard
// error the log lines such as "[WARNING][...] ...".
enum class Stream { out, err };

// One row of the table: a scenario that provokes the fault, the exact line it must produce, and
// how capture must carry on after it.
struct ErrorRow {
  std::string name;
  std::string scenario;  // top-level keys, besides the accelerated clock
  Stream stream;
  std::string line;
  Outcome outcome;
  // Inserted raw as the start command's config object, so it must be a valid JSON object; empty
  // means a start with no config.
  std::string config;  // the start command's settings ("" for none)
  // Rows for the screen-capture backend or the debug log level replace these arguments.
  std::vector<std::string> args = {"capture"};
};

// gtest prints a parameter with this, so a failing row shows its name rather than its bytes.
void PrintTo(const ErrorRow& row, std::ostream* os) { *os << row.name; }

const std::string kReady = "Kestrix ready to receive commands.";
// Only the start of a line: it is matched with outContains or with indexOf's part flag, never
// compared whole.
const std::string kStartFailed = R"("message":"Failed to start audio capture: )";
const std::string kNotInt16 =
    "System buffer format after processing is not Int16 (1 ch, 48000 Hz, Float32). Conversion might have failed or "
    "wasn't needed when it should have been.";

// A row ends on the screen-capture backend when it forces it, or when the outcome is fallsBack and
// CoreAudio hands over during the run; that decides which stop lines are expected.
bool screenCapture(const ErrorRow& row) {
  return std::find(row.args.begin(), row.args.end(), "--force-sck") != row.args.end() ||
         row.outcome == Outcome::fallsBack;
}

// The status line the host's stop ends with.
std::string stoppedLine(const ErrorRow& row) {
  // The last line the host's stop brings; stepsFor waits for it before closing the input.
  return statusLine("status", screenCapture(row) ? "ScreenCaptureKit capture stopped." : "CoreAudio capture stopped.");
}
// Written when a stop finds something to stop; the neverStarts and ends rows check that it is
// absent, and the atStop rows that their line comes after it.
std::string stoppingLine(const ErrorRow& row) {
  return statusLine("status",
                    screenCapture(row) ? "Stopping ScreenCaptureKit capture..." : "Stopping CoreAudio capture...");
}

const std::string kSwitched = statusLine("status", "Successfully switched to ScreenCaptureKit for audio capture.");

// The row with the line of a successful fallback in place of its own.
ErrorRow switchedRow(ErrorRow row) {
  // lineThenAudio looks on standard output only for a row whose stream is out, and the switch line
  // is written there.
  row.stream = Stream::out;
  row.line = kSwitched;
  return row;
}

// An audio line is recognised by its type field alone, whatever its payload.
bool isAudio(const std::string& line) { return line.find(R"("type":"audio")") != std::string::npos; }

// Counts from index `from` inclusive to the end: for lines [ready, audio, line, audio, audio] and
// from 2 the result is 2; a from at or past the size gives 0.
std::size_t audioCount(const Lines& lines, std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t i = from; i < lines.size(); ++i) n += isAudio(lines[i]) ? 1U : 0U;
  return n;
}

// Exact whole-line matches only, so a line repeated three times counts 3.
std::size_t count(const Lines& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Index of the first line equal to `line` (or containing it, with `part`); the size when none.
std::size_t indexOf(const Lines& lines, const std::string& line, bool part = false) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (part ? lines[i].find(line) != std::string::npos : lines[i] == line) return i;
  }
  return lines.size();
}

// True once the row's line is out and `audio` more audio lines have followed it. A line on
// standard error is placed by the audio count when it was first seen.
Condition lineThenAudio(const ErrorRow& row, std::size_t audio) {
  // Shared so the state lives on across polls in every copy of the condition; it stays empty until
  // the standard-error line is first seen.
  auto seenAt = std::make_shared<std::optional<std::size_t>>();
  return [row, audio, seenAt](const RunProgress& p) {
    const Lines out = p.outLines();
    // On standard output the line has a place among the audio lines, so the audio after it is
    // counted directly.
    if (row.stream == Stream::out) {
      const auto at = indexOf(out, row.line);
      return at < out.size() && audioCount(out, at) >= audio;
    }
    // Standard error is read apart from standard output, so the line has no position there; the
    // audio count at the first poll that sees it stands in for one.
    if (!*seenAt) {
      const Lines err = p.errLines();
      if (std::find(err.begin(), err.end(), row.line) == err.end()) return false;
      *seenAt = audioCount(out);
    }
    // For example, if 4 audio lines were out when the log line first appeared and audio is 10,
    // this holds once 14 are out.
    return audioCount(out) >= **seenAt + audio;
  };
}

// Holds once the exact line is out at least n times, repeats included.
Condition lineCount(const std::string& line, std::size_t n) {
  return [line, n](const RunProgress& p) { return count(p.outLines(), line) >= n; };
}

Condition audioLines(std::size_t n) {
  return [n](const RunProgress& p) { return audioCount(p.outLines()) >= n; };
}

// With config {"sampleRate": 1000} this gives {"command":"start","config":{"sampleRate": 1000}}.
std::string startCommand(const ErrorRow& row) {
  if (row.config.empty()) return R"({"command":"start"})";
  return R"({"command":"start","config":)" + row.config + "}";
}

const std::string kStop = R"({"command":"stop"})";

// Every row starts capture once the ready line is out; the outcome then decides what to wait for
// before the stop.
std::vector<Step> stepsFor(const ErrorRow& row) {
  std::vector<Step> steps;
  steps.push_back(Step::whenOut(outContains(kReady)).writeLine(startCommand(row)));
  switch (row.outcome) {
    // Ten audio lines after the fault show that capture kept running past it.
    case Outcome::goesOn: steps.push_back(Step::whenOut(lineThenAudio(row, 10)).writeLine(kStop)); break;
    case Outcome::fallsBack:
      // Waiting on the switch line rather than the warning means the stop comes only after the new
      // backend has delivered audio.
      steps.push_back(Step::whenOut(lineThenAudio(switchedRow(row), 10)).writeLine(kStop));
      break;
    case Outcome::startFails:
      // The same start is sent again after the failure, and the stop waits until that second start
      // has produced ten audio lines.
      steps.push_back(Step::whenOut(outContains(kStartFailed)).writeLine(startCommand(row)));
      steps.push_back(Step::whenOut(audioLines(10)).writeLine(kStop));
      break;
    case Outcome::neverStarts:
    // No stopped line will come, so stdin is closed right after the stop and the final wait below
    // is skipped by returning early.
    case Outcome::ends:
      // Nothing to wait for after the stop: it has nothing to report.
      steps.push_back(Step::whenOut(row.outcome == Outcome::ends ? outContains(row.line) : outContains(kStartFailed))
                          .writeLine(kStop)
                          .close());
      return steps;
    case Outcome::repeats:
      // Three copies show that the line is repeated with every buffer rather than written once.
      steps.push_back(Step::whenOut(lineCount(row.line, 3)).writeLine(kStop));
      break;
    case Outcome::noChunks:
      // Waits on the per-buffer Int16 error rather than on the row's own line: in the
      // SystemConverterNotBuilt row the warning is written only once, while the buffers keep
      // failing.
      steps.push_back(Step::whenOut(lineCount(errorLine(kNotInt16), 3)).writeLine(kStop));
      break;
    case Outcome::atStop:
      // The line is written only on the stop, so the only thing to wait for beforehand is audio.
      steps.push_back(Step::whenOut(audioLines(10)).writeLine(kStop));
      break;
  }
  // Closing stdin only after the stopped line lets the stop's whole output arrive before the end
  // of input begins the teardown.
  steps.push_back(Step::whenOut(hasLine(stoppedLine(row))).close());
  return steps;
}

class CaptureErrorTable : public ::testing::TestWithParam<ErrorRow> {};

TEST_P(CaptureErrorTable, WritesTheLineAndCaptureCarriesOnAsItShould) {
  const ErrorRow& row = GetParam();
  RunOptions o;
  o.args = row.args;
  // The accelerated clock at factor 10 is always present and the row's top-level keys are joined
  // after a comma: for the TapNotCreated row the scenario is {"clock": {...}, "faults": [...]}.
  o.env["KESTRIX_SIM_SCENARIO"] =
      R"({"clock": {"mode": "accelerated", "factor": 10})" + (row.scenario.empty() ? "" : ", " + row.scenario) + "}";
  o.steps = stepsFor(row);
  // Only ends a run that went wrong; the steps, not a timer, end a good one.
  o.timeoutSeconds = 90;
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.out.substr(0, 4000) << r.err.substr(0, 4000);
  EXPECT_EQ(r.status, 0) << r.err;

  const Lines out = r.outLines();
  // Counts come from the row's own stream, while positions further down are always indexes into
  // standard output.
  const Lines& where = row.stream == Stream::out ? out : r.errLines();
  const std::size_t seen = count(where, row.line);
  // Every row other than repeats must write its line exactly once, even when capture keeps running
  // after the fault.
  if (row.outcome == Outcome::repeats) {
    EXPECT_GE(seen, 3U) << row.line;
  } else {
    EXPECT_EQ(seen, 1U) << row.line;
  }
  // For a row on standard error this is out.size(); only the goesOn branch can meet such rows, and
  // it uses the index only for standard-output rows.
  const std::size_t line = indexOf(out, row.line);
  switch (row.outcome) {
    case Outcome::goesOn:
      if (row.stream == Stream::out) {
        EXPECT_GE(audioCount(out, line), 10U);
      }
      break;
    case Outcome::startFails: {
      // The part match finds the first failed-start line, which comes from the first start; the
      // line must come before it.
      const std::size_t failed = indexOf(out, kStartFailed, true);
      EXPECT_LT(line, failed);
      // Everything from the failure onward subtracted from the total leaves the audio written
      // before it, which must be zero.
      EXPECT_EQ(audioCount(out, 0) - audioCount(out, failed), 0U) << "audio before the failed start ended";
      // Audio after the failure can only come from the second start that stepsFor sent.
      EXPECT_GE(audioCount(out, failed), 10U) << "the next start captures";
      break;
    }
    case Outcome::neverStarts:
    case Outcome::ends:
      // A stopping line would mean the stop found a running capture left behind.
      EXPECT_EQ(count(out, stoppingLine(row)), 0U) << "something was left to stop";
      // An ends row did capture before the stream stopped, so only neverStarts must have no audio
      // at all.
      if (row.outcome == Outcome::neverStarts) {
        EXPECT_EQ(audioCount(out), 0U);
      }
      break;
    case Outcome::noChunks: EXPECT_EQ(audioCount(out), 0U); break;
    case Outcome::atStop:
      // Between the stopping and stopped lines: the fault shows up during the teardown and does
      // not end the stop early.
      EXPECT_GT(line, indexOf(out, stoppingLine(row)));
      EXPECT_LT(line, indexOf(out, stoppedLine(row))) << "the stop still ends with its last line";
      break;
    case Outcome::fallsBack:
      // The CoreAudio warning precedes the switch, and audio continues on the new backend
      // afterwards.
      EXPECT_LT(line, indexOf(out, kSwitched));
      EXPECT_GE(audioCount(out, indexOf(out, kSwitched)), 10U);
      break;
    case Outcome::repeats: break;
  }
}

// A microphone at 44100 Hz beside system audio at 48000 Hz lets a convert or createConverter fault
// choose one path by its inputRate.
const std::string kMic44k = R"("devices": [
    {"name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice", "inputChannels": 1, "nominalRate": 44100,
     "signal": {"kind": "speech"}},
    {"name": "MacBook Pro Speakers", "uid": "BuiltInSpeakerDevice", "outputChannels": 2}])";

// With no default input and no device that has input channels; the two rows that share it check
// two different lines of the same failed start.
const std::string kNoMicrophone = R"("devices": [
    {"name": "External Display Speakers", "uid": "DisplayAudio-1", "transport": "hdmi", "outputChannels": 2}],
    "defaultInput": null)";

// Every screen-capture row runs with this so the CoreAudio backend is never tried first.
const std::vector<std::string> kScreenCapture = {"capture", "--force-sck"};

// SystemConverterNotBuilt and SystemBufferNotConverted use the same fault and check two different
// lines it causes: the one warning, and the error repeated with each buffer.
INSTANTIATE_TEST_SUITE_P(
    CoreAudio, CaptureErrorTable,
    ::testing::Values(
        // The process tap and the aggregate device.
        ErrorRow{"TapNotCreated", R"("faults": [{"operation": "createProcessTap", "status": -50, "times": 1}])",
                 Stream::out,
                 coreAudioStartFailed("Failed to create audio process tap for ALL active AudioObjectIDs (Error: -50)"),
                 Outcome::startFails, ""},
        ErrorRow{"TapFormatUnreadable",
                 R"("faults": [{"object": "tap", "selector": "tfmt", "operation": "get", "status": "!obj", "times": 1}])",
                 Stream::out, coreAudioStartFailed("Error reading data for tfmt/glob/main: 560947818"),
                 Outcome::startFails, ""},
        ErrorRow{"NoDefaultSystemOutput",
                 R"("devices": [{"name": "Microphone", "uid": "mic", "inputChannels": 1}], "defaultOutput": null)",
                 Stream::out, coreAudioStartFailed("Failed to read default system output device ID (Error: 0)"),
                 Outcome::neverStarts, ""},
        ErrorRow{"AggregateNotCreated", R"("faults": [{"operation": "createAggregateDevice", "status": -1, "times": 1}])",
                 Stream::out, coreAudioStartFailed("Failed to create aggregate device (Error: -1)"), Outcome::startFails,
                 ""},
        ErrorRow{"AggregateRateUnreadable",
                 R"("faults": [{"object": "aggregate", "selector": "nsrt", "operation": "get", "status": -1}])",
                 Stream::out,
                 warningLine("Could not read a valid nominal sample\u2011rate for the aggregate device. This might "
                             "indicate an issue with the clock source."),
                 Outcome::goesOn, ""},
        ErrorRow{"AggregateNotDestroyed", R"("faults": [{"operation": "destroyAggregateDevice", "status": -1}])",
                 Stream::out, warningLine("Failed to destroy aggregate device."), Outcome::atStop, ""},
        ErrorRow{"TapNotDestroyed", R"("faults": [{"operation": "destroyProcessTap", "status": -1}])", Stream::out,
                 warningLine("Failed to destroy CoreAudio tap."), Outcome::atStop, ""},
        ErrorRow{"ProcessListUnreadableInTheDiagnostics",
                 R"("faults": [{"object": "system", "selector": "prs#", "operation": "size", "status": -1,
                                "times": 1}])",
                 Stream::out,
                 coreAudioStartFailed("Failed to get size for kAudioHardwarePropertyProcessObjectList (Error: -1)"),
                 Outcome::startFails, "", {"--log-level", "debug", "capture"}},
        ErrorRow{"ProcessUnreadableInTheDiagnostics",
                 R"("faults": [{"selector": "pbid", "operation": "size", "status": -3}])", Stream::err,
                 "[WARNING][CoreAudioCaptureService] Warning: Failed to read properties for ObjectID 42: Error reading "
                 "data size for pbid/glob/main: -3. Skipping.",
                 Outcome::goesOn, "", {"--log-level", "debug", "capture"}},
        // The system-audio I/O path.
        ErrorRow{"SystemConverterNotBuilt", R"("faults": [{"operation": "createConverter", "times": 1}])", Stream::out,
                 warningLine("System audio conversion (1 ch, 48000 Hz, Float32 -> 1 ch, 16000 Hz, Int16) required but "
                             "failed to create converter. Audio might be incorrect."),
                 Outcome::noChunks, ""},
        ErrorRow{"SystemBufferNotConverted", R"("faults": [{"operation": "createConverter", "times": 1}])", Stream::out,
                 errorLine(kNotInt16), Outcome::repeats, ""},
        ErrorRow{"IOProcNotCreated", R"("faults": [{"operation": "createIOProc", "status": -1, "times": 1}])",
                 Stream::out, coreAudioStartFailed("Failed to create system device IO proc ID (Error: -1)"),
                 Outcome::startFails, ""},
        ErrorRow{"DeviceIONotStarted", R"("faults": [{"operation": "startDevice", "status": -1, "times": 1}])",
                 Stream::out, coreAudioStartFailed("Failed to start system audio device IO (Error: -1)"),
                 Outcome::startFails, ""},
        ErrorRow{"RunningFlagUnreadable",
                 R"("faults": [{"object": "aggregate", "selector": "goin", "operation": "get", "status": -2}])",
                 Stream::err,
                 "[WARNING][CoreAudioCaptureService] Failed to query kAudioDevicePropertyDeviceIsRunning for aggregate "
                 "device: -2",
                 Outcome::goesOn, ""},
        ErrorRow{"DeviceIONotStopped", R"("faults": [{"operation": "stopDevice", "status": -1}])", Stream::out,
                 warningLine("Failed to stop system audio IO (Error: -1)"), Outcome::atStop, ""},
        ErrorRow{"IOProcNotDestroyed", R"("faults": [{"operation": "destroyIOProc", "status": -1}])", Stream::out,
                 warningLine("Failed to destroy system audio IOProcID (Error: -1)"), Outcome::atStop, ""},
        ErrorRow{"CopyBufferNotAllocated",
                 R"("faults": [{"operation": "allocateBuffer", "thread": "deviceIO", "times": 1}])", Stream::out,
                 warningLine("CoreAudio failed (COREAUDIO_BUFFER_INIT_FAILURE). Attempting fallback to "
                             "ScreenCaptureKit..."),
                 Outcome::fallsBack, ""},
        // A microphone gate that is always closed: only system buffers are converted.
        ErrorRow{"SystemOutputBufferNotAllocated",
                 R"("faults": [{"operation": "allocateBuffer", "format": "int16",
                                "thread": "com.orvane.coreaudio.processingQueue", "from": 5, "times": 1}])",
                 Stream::out, errorLine("Failed to create converted buffer for system."), Outcome::goesOn,
                 R"({"sampleRate": 16000, "channels": 2, "micGateHangoverFrames": 0})"},
        ErrorRow{"SystemConversionFails",
                 kMic44k + R"(, "faults": [{"operation": "convert", "inputRate": 48000, "times": 1,
                                             "description": "The converter failed."}])",
                 Stream::out, errorLine("System buffer conversion failed: Status=3, Error=The converter failed."),
                 Outcome::goesOn, ""},
        // An error of the audio engine's start keeps its own code and domain.
        ErrorRow{"EngineNotStarted",
                 R"("faults": [{"operation": "startEngine", "times": 1, "description": "The engine could not start."}])",
                 Stream::out,
                 errorLine("CoreAudio start failed (Other Error, code=-10875, domain=kestrix.sim.AudioEngine): The "
                           "engine could not start."),
                 Outcome::startFails, ""},
        // A device cycle so short that it converts to no frame at the lowest rate a host may ask for.
        ErrorRow{"SystemCycleTooShortForTheRate",
                 R"("devices": [
                     {"name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice", "inputChannels": 1},
                     {"name": "MacBook Pro Speakers", "uid": "BuiltInSpeakerDevice", "outputChannels": 2,
                      "bufferFrames": [512, 1]}])",
                 Stream::out,
                 errorLine("System buffer conversion: Calculated output frame capacity is 0. Input frames: 1, input "
                           "rate: 48000.0, output rate: 1000.0."),
                 Outcome::repeats, R"({"sampleRate": 1000, "channels": 2})"},
        // The microphone path.
        ErrorRow{"NoMicrophoneWarning", kNoMicrophone, Stream::out,
                 warningLine("No microphone input device is available. Please connect or enable a microphone."),
                 Outcome::neverStarts, ""},
        ErrorRow{"NoMicrophone", kNoMicrophone, Stream::out,
                 errorLine("CoreAudio start failed (AudioCaptureError): Audio capture setup failed: Mic input device "
                           "reported an invalid format (sampleRate=0.0, channels=0); the device may be disconnecting."),
                 Outcome::neverStarts, ""},
        ErrorRow{"PhantomMicrophone",
                 R"("devices": [
                     {"name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice", "inputChannels": 1},
                     {"name": "MacBook Pro Speakers", "uid": "BuiltInSpeakerDevice", "outputChannels": 2},
                     {"name": "Virtual Meeting Audio", "uid": "VirtualMeetingAudio", "transport": "virt",
                      "inputStreams": [0], "outputChannels": 2}],
                   "defaultInput": "VirtualMeetingAudio")",
                 Stream::out,
                 warningLine("The default input device reports no usable input channels (phantom microphone). "
                             "Switched microphone to MacBook Pro Microphone."),
                 Outcome::goesOn, ""},
        ErrorRow{"MicConverterNotBuilt",
                 kMic44k + R"(, "faults": [{"operation": "createConverter", "inputRate": 44100, "times": 1}])",
                 Stream::out,
                 errorLine("Mic: Failed to create or reconfigure converter for 1 ch, 44100 Hz, Float32 -> 1 ch, 16000 "
                           "Hz, Int16."),
                 Outcome::goesOn, ""},
        ErrorRow{"MicOutputBufferNotAllocated",
                 R"("faults": [{"operation": "allocateBuffer", "format": "int16", "from": 3, "times": 1}])",
                 Stream::out, errorLine("Failed to create converted buffer for mic."), Outcome::goesOn,
                 R"({"sampleRate": 16000, "channels": 2, "micOnly": true})"},
        ErrorRow{"MicConversionFails",
                 kMic44k + R"(, "faults": [{"operation": "convert", "inputRate": 44100, "times": 1,
                                             "description": "The converter failed."}])",
                 Stream::out, errorLine("Mic buffer conversion failed: Status=3, Error=The converter failed."),
                 Outcome::goesOn, ""}),
    [](const ::testing::TestParamInfo<ErrorRow>& p) { return p.param.name; });

// Most of these faults begin at a later sample buffer ("from") so that capture is already running
// when they hit; the stream error waits longer, so that the backend is seen ending by itself.
INSTANTIATE_TEST_SUITE_P(
    ScreenCaptureKit, CaptureErrorTable,
    ::testing::Values(
        ErrorRow{"InvalidSampleBuffer",
                 R"("faults": [{"operation": "sampleBuffer", "defect": "invalid", "from": 3, "times": 1}])", Stream::out,
                 errorLine("SCK: Invalid audio sample buffer received."), Outcome::goesOn, "", kScreenCapture},
        ErrorRow{"UndescribedSampleBuffer",
                 R"("faults": [{"operation": "sampleBuffer", "defect": "undescribed", "from": 3, "times": 1}])",
                 Stream::out, errorLine("SCK: Failed to get audio format description from sample buffer."),
                 Outcome::goesOn, "", kScreenCapture},
        ErrorRow{"SampleBufferWithoutSamples",
                 R"("faults": [{"operation": "sampleBuffer", "defect": "zeroSamples", "from": 3, "times": 1}])",
                 Stream::out, errorLine("SCK: Received audio buffer with zero samples."), Outcome::goesOn, "",
                 kScreenCapture},
        ErrorRow{"EmptySampleBuffer",
                 R"("faults": [{"operation": "sampleBuffer", "defect": "empty", "from": 3, "times": 1}])", Stream::err,
                 "[WARNING][ScreenCaptureKitAudioService] SCK Audio: Buffer created but has zero frame length.",
                 Outcome::goesOn, "", kScreenCapture},
        ErrorRow{"BufferListNotObtained",
                 R"("faults": [{"operation": "sampleBufferList", "status": -12731, "from": 3, "times": 1}])",
                 Stream::out, errorLine("SCK: Failed to get AudioBufferList from audio sample buffer, status: -12731"),
                 Outcome::goesOn, "", kScreenCapture},
        ErrorRow{"SampleBufferNotWrapped",
                 R"("faults": [{"operation": "allocateBuffer", "thread": "com.orvane.sck.processingQueue",
                                "format": "float32", "from": 3, "times": 1}])",
                 Stream::out, errorLine("SCK: Failed to create AVAudioPCMBuffer from audio CMSampleBuffer."),
                 Outcome::goesOn, "", kScreenCapture},
        ErrorRow{"SystemOutputBufferNotAllocated",
                 R"("faults": [{"operation": "allocateBuffer", "thread": "com.orvane.sck.processingQueue",
                                "format": "int16", "from": 3, "times": 1}])",
                 Stream::out, errorLine("SCK: Failed to create converted buffer for system."), Outcome::goesOn, "",
                 kScreenCapture},
        ErrorRow{"SystemConversionFails",
                 R"("faults": [{"operation": "convert", "inputRate": 16000, "from": 3, "times": 1,
                                "description": "The converter failed."}])",
                 Stream::out, errorLine("SCK: System buffer conversion failed: The converter failed."), Outcome::goesOn,
                 "", kScreenCapture},
        ErrorRow{"SystemConversionFailsWithoutAnError",
                 R"("faults": [{"operation": "convert", "inputRate": 16000, "from": 3, "times": 1}])", Stream::out,
                 errorLine("SCK: System buffer conversion failed: Unknown"), Outcome::goesOn, "", kScreenCapture},
        ErrorRow{"SystemConverterNotBuilt",
                 R"("faults": [{"operation": "createConverter", "inputRate": 16000, "times": 1}])", Stream::out,
                 warningLine("SCK: System audio conversion (2 ch, 16000 Hz, Float32 -> 1 ch, 16000 Hz, Int16) required "
                             "but failed to create converter. Audio might be incorrect."),
                 Outcome::goesOn, "", kScreenCapture},
        ErrorRow{"SystemInputNotInt16",
                 R"("faults": [{"operation": "createConverter", "inputRate": 16000, "times": 1}])", Stream::out,
                 errorLine("SCK: System input format (2 ch, 16000 Hz, Float32) is not Int16 and no converter "
                           "available."),
                 Outcome::goesOn, "", kScreenCapture},
        ErrorRow{"StreamNotStopped", R"("faults": [{"operation": "stopStream", "times": 1}])", Stream::out,
                 warningLine("Failed to stop ScreenCaptureKit stream: The stream failed to stop."), Outcome::atStop,
                 "", kScreenCapture},
        ErrorRow{"StreamStoppedBySystem",
                 R"("faults": [{"operation": "streamError", "from": 10, "times": 1,
                                "description": "The display went away."}])",
                 Stream::out, errorLine("ScreenCaptureKit stream stopped with error: The display went away."),
                 Outcome::ends, "", kScreenCapture}),
    [](const ::testing::TestParamInfo<ErrorRow>& p) { return p.param.name; });

// ---- hotkey-monitor ----

struct HotkeyRow {
  // The row's name, used for the test name and for PrintTo.
  std::string name;
  std::string scenario;
  // The whole of standard output and standard error expected, line for line, before the monitor is
  // ended.
  Lines out;
  Lines err;
};

// Lets gtest name a failing row instead of dumping its fields.
void PrintTo(const HotkeyRow& row, std::ostream* os) { *os << row.name; }

class HotkeyErrorTable : public ::testing::TestWithParam<HotkeyRow> {};

// The monitor never ends by itself: the host ends it once every expected line is out.
TEST_P(HotkeyErrorTable, WritesItsLinesAndKeepsRunning) {
  const HotkeyRow& row = GetParam();
  RunOptions o;
  o.args = {"hotkey-monitor"};
  o.env["KESTRIX_SIM_SCENARIO"] = row.scenario;
  // An end of input must not end the monitor; only the signal below should.
  o.closeStdinAtEnd = false;
  o.timeoutSeconds = 60;
  // Kills as soon as both streams have at least as many lines as expected; extra lines then show
  // up in the exact comparisons below.
  o.steps = {Step::whenOut([&row](const RunProgress& p) {
               return p.outLines().size() >= row.out.size() && p.errLines().size() >= row.err.size();
             }).kill(SIGTERM)};
  const RunResult r = runKestrix(o);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  // A signaled end by SIGTERM proves the monitor was still running and had not quit after writing
  // its lines.
  EXPECT_TRUE(r.signaled && r.signal == SIGTERM) << "ended by itself with status " << r.status;
  EXPECT_EQ(r.outLines(), row.out);
  EXPECT_EQ(r.errLines(), row.err);
}

// A first denial, then a grant once the retry succeeds; two rows, one by a late permission answer
// and one by a failed tap, produce this same output.
const Lines kRetriedUntilGranted = {"READY", testing::kDenied, testing::kGranted};
const Lines kRetriedUntilGrantedLog = {testing::kRetryLog, testing::kGrantedLog};

// The AccessPresent row has an empty scenario, so access is there at start and the monitor
// installs its tap without any retry.
INSTANTIATE_TEST_SUITE_P(
    Monitor, HotkeyErrorTable,
    ::testing::Values(
        HotkeyRow{"AccessPresent", "{}", {"READY"}, {testing::kInstalledLog}},
        HotkeyRow{"AccessGrantedInAnswerToTheRequest",
                  R"({"permissions": {"inputMonitoring": {"granted": false, "answer": true, "delay": 3}}})",
                  kRetriedUntilGranted, kRetriedUntilGrantedLog},
        HotkeyRow{"TapNotMadeAtStart", R"({"faults": [{"operation": "createEventTap", "times": 1}]})",
                  kRetriedUntilGranted, kRetriedUntilGrantedLog}),
    [](const ::testing::TestParamInfo<HotkeyRow>& p) { return p.param.name; });

}  // namespace
}  // namespace kestrix::e2e
