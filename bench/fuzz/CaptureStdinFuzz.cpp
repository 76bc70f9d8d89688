// Feeds mutated command lines to `kestrix capture` and checks every reply of the command loop
// against the one it must give. Run by hand (not part of the test suite); seeded, so a failing
// run can be repeated, and bounded in time.
//
//   capture_stdin_fuzz <kestrix binary> [--seed N] [--seconds S] [--lines L] [--scenario JSON]
//
// Each run of the binary gets L lines (then, once every reply is out, the end of input) on the
// simulated machine given by --scenario (default: the default machine at ten times real
// speed). The loop's own replies (decode errors, the UTF-8 error, unknown commands, the
// start-without-settings notice) are taken from standard output in order and compared with
// the replies computed for the lines sent; backend status lines and audio lines are set aside.
// A run must end by itself with status 0. A line that holds a NUL byte must never be taken
// for a command. Prints the number of lines that ran clean; exits with 1 at the first
// mismatch, after printing the seed and the offending line.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "e2e/support/RunKestrix.h"
#include "protocol/Json.h"
#include "runtime/Utf8.h"

namespace {

using kestrix::e2e::RunOptions;
using kestrix::e2e::RunResult;

struct Settings {
  std::string binary;
  std::uint64_t seed = 1;
  double seconds = 60;
  int linesPerRun = 2000;
  std::string scenario = R"({"clock":{"mode":"accelerated","factor":10}})";
};

// Commands the mutations start from: every command word, with and without settings, and
// near misses.
const std::vector<std::string> kSeeds = {
    R"({"command":"start"})",
    R"({"command":"start","config":null})",
    R"({"command":"start","config":{"sampleRate":16000,"channels":2}})",
    R"({"command":"start","config":{"sampleRate":48000,"channels":2,"micOnly":true}})",
    R"({"command":"start","config":{"sampleRate":16000,"channels":2,"micGateThresholdLinear":0.01,"micGateHangoverFrames":3}})",
    R"({"command":"start","config":{"sampleRate":16000,"channels":2,"preferredInputDeviceUID":"BuiltInMicrophoneDevice"}})",
    R"({"command":"stop"})",
    R"({"command":"setInputDevice","uid":"BuiltInMicrophoneDevice"})",
    R"({"command":"setInputDevice"})",
    R"({"command":"Start"})",
    R"({"command":"pause","extra":[1,2,{"a":"b"}]})",
    R"({"command":42})",
    R"(["command","start"])",
    R"({"command":"start","config":{"sampleRate":16000}})",
};

// Bytes that tend to matter to a JSON reader or a line reader.
const std::string kInteresting = std::string("{}[]\":,\\ \t\r0-1e+.nulltruefalse") + '\0' + "\x7f\xc3\xa9\xe2\x82\xac\xff\xfe\xed\xa0\x80";

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::string line() {
    std::string text = kSeeds[pick(kSeeds.size())];
    // Most lines are mutated; a few stay as they are so that capture really starts and stops.
    if (pick(10) < 2) return text;
    const std::size_t edits = 1 + pick(4);
    for (std::size_t i = 0; i < edits; ++i) mutate(text);
    return text;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  char anyByte() {
    if (pick(2) == 0) return kInteresting[pick(kInteresting.size())];
    char c = static_cast<char>(pick(256));
    return c == '\n' ? ' ' : c;  // a line feed would split the line
  }
  void mutate(std::string& text) {
    const std::size_t at = text.empty() ? 0 : pick(text.size() + 1);
    switch (pick(7)) {
      case 0:
        if (!text.empty() && at < text.size()) text[at] = anyByte();
        break;
      case 1: text.insert(at, 1, anyByte()); break;
      case 2:
        if (at < text.size()) text.erase(at, 1 + pick(std::min<std::size_t>(8, text.size() - at)));
        break;
      case 3: text.resize(at); break;
      case 4: {
        const std::size_t from = pick(text.size() + 1);
        text.insert(at, text.substr(from, pick(16)));
        break;
      }
      case 5: text.insert(at, std::string(1 + pick(3), ' ')); break;
      case 6: text.insert(at, kSeeds[pick(kSeeds.size())].substr(0, pick(24))); break;
      default: break;
    }
  }

  std::mt19937_64 rng_;
};

std::string errorLine(const std::string& text) { return *kestrix::encodeToJson(kestrix::ErrorMessage{"error", text}); }

std::string decodeErrorLine(const std::string& description, const std::string& line) {
  return errorLine("Failed to decode command JSON: " + description + ". Received: " + line);
}

// What the line reader hands the loop for one line written without its line feed.
std::string asRead(const std::string& written) {
  if (!written.empty() && written.back() == '\r') return written.substr(0, written.size() - 1);
  return written;
}

// The loop's reply to one line, if it gives one.
std::optional<std::string> expectedReply(const std::string& line) {
  if (!kestrix::isValidUtf8(line)) return errorLine("Failed to decode stdin line to UTF8 data.");
  const auto base = kestrix::decodeCommandBase(line);
  if (!base) return decodeErrorLine(base.error, line);
  const std::string& word = base.value->command;
  if (word == "start") {
    const auto start = kestrix::decodeStartCommand(line);
    if (!start) return decodeErrorLine(start.error, line);
    if (!start.value->config) {
      return *kestrix::encodeToJson(kestrix::StatusMessage{
          "info", std::string("Start command received without config, using default audio settings.")});
    }
    return std::nullopt;
  }
  if (word == "stop") return std::nullopt;
  if (word == "setInputDevice") {
    const auto set = kestrix::decodeSetInputDeviceCommand(line);
    if (!set) return decodeErrorLine(set.error, line);
    return std::nullopt;
  }
  return errorLine("Unknown command received: " + word);
}

// Whether an output line is one of the loop's own replies (not a backend's report).
bool isLoopReply(const std::string& line) {
  for (const char* prefix : {R"({"message":"Failed to decode command JSON: )", R"({"message":"Unknown command received: )",
                             R"({"message":"Failed to decode stdin line to UTF8 data.")",
                             R"({"message":"Start command received without config)"}) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

[[noreturn]] void fail(const Settings& settings, std::uint64_t runSeed, const std::string& what) {
  std::cerr << "FAILED (seed " << settings.seed << ", run seed " << runSeed << "): " << what << "\n";
  std::exit(1);
}

Settings parse(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <kestrix binary> [--seed N] [--seconds S] [--lines L] [--scenario JSON]\n";
    std::exit(2);
  }
  Settings s;
  s.binary = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--seed") s.seed = std::stoull(value);
    else if (flag == "--seconds") s.seconds = std::stod(value);
    else if (flag == "--lines") s.linesPerRun = std::stoi(value);
    else if (flag == "--scenario") s.scenario = value;
    else {
      std::cerr << "unknown option " << flag << "\n";
      std::exit(2);
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  const auto began = std::chrono::steady_clock::now();
  std::uint64_t cleanLines = 0;
  std::uint64_t nulLines = 0;
  std::uint64_t runs = 0;
  std::mt19937_64 seeds(settings.seed);
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() < settings.seconds) {
    const std::uint64_t runSeed = seeds();
    Mutator mutator(runSeed);
    RunOptions options;
    options.binary = settings.binary;
    options.args = {"capture"};
    options.env["KESTRIX_SIM_SCENARIO"] = settings.scenario;
    options.timeoutSeconds = 120;
    std::vector<std::string> expected;
    std::vector<std::string> sent;
    for (int i = 0; i < settings.linesPerRun; ++i) {
      const std::string line = mutator.line();
      options.stdinData += line + "\n";
      sent.push_back(line);
      const std::string read = asRead(line);
      if (read.find('\0') != std::string::npos) {
        ++nulLines;
        const auto reply = expectedReply(read);
        if (!reply || reply->find("Failed to decode") == std::string::npos) {
          fail(settings, runSeed, "a line with a NUL byte was taken for a command: " + *kestrix::encodeToJson(
                                                                                          kestrix::ErrorMessage{"line", read}));
        }
      }
      if (auto reply = expectedReply(read)) expected.push_back(*reply);
    }
    // The input ends once every reply is out: lines still waiting at the end of the input get
    // only a short time in all.
    options.steps = {kestrix::e2e::Step::whenOut([want = expected.size()](const kestrix::e2e::RunProgress& p) {
      std::size_t replies = 0;
      for (const auto& line : p.outLines()) replies += isLoopReply(line) ? 1u : 0u;
      return replies >= want;
    })};
    const RunResult result = kestrix::e2e::runKestrix(options);
    ++runs;
    if (result.timedOut) fail(settings, runSeed, "the run did not end by itself (or a reply never came)");
    if (result.signaled) fail(settings, runSeed, "ended by signal " + std::to_string(result.signal));
    if (result.status != 0) fail(settings, runSeed, "status " + std::to_string(result.status) + ": " + result.err.substr(0, 2000));
    std::vector<std::string> replies;
    for (const auto& line : result.outLines()) {
      if (isLoopReply(line)) replies.push_back(line);
    }
    for (std::size_t i = 0; i < std::max(replies.size(), expected.size()); ++i) {
      const std::string got = i < replies.size() ? replies[i] : "<nothing>";
      const std::string want = i < expected.size() ? expected[i] : "<nothing>";
      if (got != want) fail(settings, runSeed, "reply " + std::to_string(i) + "\n  got:  " + got + "\n  want: " + want);
    }
    cleanLines += sent.size();
  }
  std::cout << "clean: " << cleanLines << " lines in " << runs << " runs (" << nulLines
            << " with a NUL byte), seed " << settings.seed << "\n";
  return 0;
}
