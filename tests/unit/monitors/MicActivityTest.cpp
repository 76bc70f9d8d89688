/*
 * Tests two parts of the mic-activity utilities: parseMicRequestId, driven by a table of input
 * lines that each either yield an int64 id or are refused, and the microphone probes, run against
 * the simulated audio machine. The table's PrintTo and caseName escape every byte that is not
 * plainly printable, so failure messages stay readable and generated test names stay valid. The
 * MicProbes fixture starts from an empty machine with one default input device. Each test adds
 * processes, injects property faults, and compares the JSON of a probe's result and the warnings
 * captured from standard error. MicProbeByOs checks that currentStatus picks its probe from the
 * simulated OS version.
 */
#include "monitors/MicActivityUtils.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/CapturedStream.h"
#include "platform/AudioHardware.h"
#include "platform/sim/Machine.h"
#include "protocol/Json.h"
#include "runtime/LineWriter.h"

namespace kestrix {
namespace {

using namespace kestrix::platform;
using testing::CapturedStream;

// ---- request ids ----

struct IdCase {
  // The raw line handed to the parser; it may hold any bytes, including NUL and incomplete
  // multi-byte sequences.
  std::string line;
  // The expected parse result; nullopt means the parser must refuse the line.
  std::optional<std::int64_t> id;
};

// Two hexadecimal digits for a byte of a line.
std::string hexByte(char ch) {
  // Upper-case digits indexed by nibble value.
  static const char* hex = "0123456789ABCDEF";
  // Going through unsigned char keeps bytes of 0x80 and above in 0..255, so the shift and mask
  // below never see a negative value; for example '\n' becomes 0x0A and gives "0A".
  const auto byte = static_cast<unsigned char>(ch);
  // High nibble first, then low nibble, built as a two-character string.
  return {hex[byte >> 4], hex[byte & 0xF]};
}

// googletest calls this to print a parameter in failure output. Printable ASCII is written as it
// is, and every other byte is written as \xHH, so control bytes and multi-byte sequences show up
// unambiguously.
void PrintTo(const IdCase& c, std::ostream* os) {
  *os << '"';
  for (char ch : c.line) {
    const auto byte = static_cast<unsigned char>(ch);
    // Backslash and double quote are escaped too, so the surrounding quotes and the \x escapes
    // stay unambiguous.
    if (byte >= 0x20 && byte < 0x7F && ch != '\\' && ch != '"') *os << ch;
    else *os << "\\x" << hexByte(ch);
  }
  *os << "\" -> " << (c.id ? std::to_string(*c.id) : std::string("refused"));
}

// A test name spelling the line out: letters and digits as they are, other bytes by name.
std::string caseName(const ::testing::TestParamInfo<IdCase>& p) {
  // googletest accepts only letters, digits and underscores in parameter names, so every other
  // byte is spelled out. For example "-3" becomes "Minus3_GivesMinus3" and "\t42\r" becomes
  // "Tab42Cr_Gives42".
  std::string name;
  for (char ch : p.param.line) {
    switch (ch) {
      case ' ': name += "Space"; break;
      case '\t': name += "Tab"; break;
      case '\r': name += "Cr"; break;
      case '\n': name += "Lf"; break;
      case '\v': name += "Vt"; break;
      case '\f': name += "Ff"; break;
      case '+': name += "Plus"; break;
      case '-': name += "Minus"; break;
      case '.': name += "Dot"; break;
      default:
        // The cast to unsigned char keeps isalnum defined for high bytes; any byte not matched
        // above becomes "x" plus its hex, such as "x00" for NUL.
        if (std::isalnum(static_cast<unsigned char>(ch)) != 0) name += ch;
        else name += "x" + hexByte(ch);
    }
  }
  // Only the empty line gets here with no name; "   " has already become "SpaceSpaceSpace".
  if (name.empty()) name = "Empty";
  // Refused cases end in "_Refused" rather than naming a value.
  if (!p.param.id) return name + "_Refused";
  // Worked through for kMin: id + 1 is -9223372036854775807, which negates without overflow and
  // casts to 9223372036854775807; adding 1U gives 9223372036854775808.
  const std::int64_t id = *p.param.id;
  // The magnitude of the smallest value has no positive int64.
  return name + "_Gives" + (id < 0 ? "Minus" + std::to_string(static_cast<std::uint64_t>(-(id + 1)) + 1U)
                                   : std::to_string(id));
}

// Each entry in the Values list below becomes one instance of Parses, named by caseName.
class RequestIdTable : public ::testing::TestWithParam<IdCase> {};

TEST_P(RequestIdTable, Parses) {
  const auto& c = GetParam();
  // Comparing the optionals directly checks both the parsed value and the refusal.
  EXPECT_EQ(parseMicRequestId(c.line), c.id) << "line: \"" << c.line << "\"";
}

// The int64 limits are the outermost accepted ids; the table refuses one beyond each of them.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The accepted cases show leading and trailing whitespace trimmed (including the listed non-ASCII
// spaces), one optional sign, and leading zeros ignored. The refused cases cover blank lines, a
// bare or doubled sign, inner spaces, decimals, hex and exponents, values past int64, non-ASCII
// digits, stray high bytes and an embedded NUL. The NUL case builds its string with an explicit
// length so the NUL is kept.
INSTANTIATE_TEST_SUITE_P(
    Lines, RequestIdTable,
    ::testing::Values(IdCase{"42", 42}, IdCase{" 42 ", 42}, IdCase{"\t42\r", 42}, IdCase{"+7", 7}, IdCase{"-3", -3},
                      IdCase{"-0", 0}, IdCase{"+0", 0}, IdCase{"007", 7}, IdCase{"9223372036854775807", kMax},
                      IdCase{"-9223372036854775808", kMin}, IdCase{"+9223372036854775807", kMax},
                      IdCase{"\xC2\xA0" "5\xE3\x80\x80", 5},        // no-break space, ideographic space
                      IdCase{"\xE2\x80\xA8" "6\xC2\x85", 6},        // line separator, next line
                      IdCase{"\v\f 8 \n", 8},
                      // rejected
                      IdCase{"", std::nullopt}, IdCase{"   ", std::nullopt}, IdCase{"abc", std::nullopt},
                      IdCase{"4.2", std::nullopt}, IdCase{"0x10", std::nullopt}, IdCase{"+", std::nullopt},
                      IdCase{"-", std::nullopt}, IdCase{"+-1", std::nullopt}, IdCase{"--1", std::nullopt},
                      IdCase{"1 2", std::nullopt}, IdCase{"1e3", std::nullopt}, IdCase{"12a", std::nullopt},
                      IdCase{"9223372036854775808", std::nullopt}, IdCase{"-9223372036854775809", std::nullopt},
                      IdCase{"99999999999999999999", std::nullopt}, IdCase{"\xD9\xA3", std::nullopt},  // Arabic-Indic 3
                      IdCase{"\xEF\xBC\x91", std::nullopt},                                        // full-width 1
                      IdCase{"\xFF" "1", std::nullopt}, IdCase{"1\xC2", std::nullopt},
                      IdCase{std::string("1\0", 2), std::nullopt}, IdCase{"\xE2\x80\x8B" "1", std::nullopt}),
    caseName);

// ---- probes ----

constexpr AudioObjectID kSystem = kAudioObjectSystemObject;

// Each test starts from a machine holding a single input device, which is also the default input.
class MicProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    // resetEmpty clears the devices and processes left by any earlier test before the microphone
    // is added.
    sim::machine().resetEmpty();
    mic_ = sim::machine().addDevice(sim::DeviceSpec::input("Built-in Microphone", "BuiltInMic", 1));
    sim::machine().setDefaultInput(mic_);
  }
  // Restores the default machine, so suites that run later do not see this fixture's device or
  // faults.
  void TearDown() override { sim::machine().resetDefault(); }

  // Adds a simulated process and returns its audio object id, which fail can then target. A
  // process with runningInput set also makes the default input device report running, as the
  // default-input tests rely on.
  AudioObjectID addProcess(std::int32_t pid, std::optional<std::string> bundleId, bool input) {
    sim::ProcessSpec process;
    process.pid = pid;
    process.bundleId = std::move(bundleId);
    process.runningInput = input;
    return sim::machine().addProcess(process);
  }

  // The selector parameter is a reference to a char array of size 5, so only four-character string
  // literals compile. fourCC packs those four characters into the selector the fault matches.
  static void fail(std::optional<AudioObjectID> object, const char (&selector)[5], sim::Operation op,
                   OSStatus status = -1, int times = 1) {
    sim::Fault fault;
    fault.object = object;
    fault.selector = fourCC(selector);
    fault.operation = op;
    fault.status = status;
    fault.times = times;
    sim::machine().addFault(fault);
  }

  // Wraps the probe's data in a micStatus message with id 1, so each expected string differs only
  // in its data part.
  static std::string json(const MicStatusData& data) { return encodeToJson(MicStatusMessage{"micStatus", 1, data}).value(); }

  // Assigned in SetUp; it stays 0 until then.
  AudioObjectID mic_ = 0;
  // Collects the probes' warnings, which go to standard error.
  CapturedStream err_{standardError()};
};

// Only processes running input are listed, in the order they were added. A missing bundle id and
// an empty one both drop the bundleId key (503 and 504). The encoder writes the slash in 505 as
// \/.
TEST_F(MicProbes, ProcessListNamesTheProcessesRunningInputInListOrder) {
  addProcess(501, "com.example.recorder", true);
  addProcess(502, "com.example.player", false);
  addProcess(503, std::nullopt, true);  // no bundle id at all
  addProcess(504, "", true);            // an empty bundle id
  addProcess(505, "org.example/with-slash", true);
  EXPECT_EQ(json(MicActivity::statusViaProcessList()),
            R"({"data":{"active":true,"apps":[{"bundleId":"com.example.recorder","pid":501},{"pid":503},)"
            R"({"pid":504},{"bundleId":"org.example\/with-slash","pid":505}]},"id":1,"status":"micStatus"})");
  EXPECT_TRUE(err_.lines().empty());
}

// A process that is not running input does not make the status active, and the apps array stays
// empty.
TEST_F(MicProbes, ProcessListWithoutInputIsInactive) {
  addProcess(502, "com.example.player", false);
  EXPECT_EQ(json(MicActivity::statusViaProcessList()), R"({"data":{"active":false,"apps":[]},"id":1,"status":"micStatus"})");
}

// Each fault affects only its own entry. A failed pid read, whether size or data, keeps the entry
// with pid -1. A failed bundle-id read keeps only the pid. A failed running-input read drops the
// process entirely, which is why 604 and 605 are absent.
TEST_F(MicProbes, FailingPropertyReadsDegradePerProcess) {
  const AudioObjectID noPid = addProcess(601, "com.example.a", true);
  const AudioObjectID noPidSize = addProcess(602, "com.example.b", true);
  const AudioObjectID noBundle = addProcess(603, "com.example.c", true);
  const AudioObjectID noFlag = addProcess(604, "com.example.d", true);
  const AudioObjectID noFlagSize = addProcess(605, "com.example.e", true);
  fail(noPid, "ppid", sim::Operation::get);
  fail(noPidSize, "ppid", sim::Operation::size);
  fail(noBundle, "pbid", sim::Operation::get);
  fail(noFlag, "piri", sim::Operation::get);
  fail(noFlagSize, "piri", sim::Operation::size);
  EXPECT_EQ(json(MicActivity::statusViaProcessList()),
            R"({"data":{"active":true,"apps":[{"bundleId":"com.example.a","pid":-1},)"
            R"({"bundleId":"com.example.b","pid":-1},{"pid":603}]},"id":1,"status":"micStatus"})");
  EXPECT_TRUE(err_.lines().empty()) << "per-process failures are not logged";
}

// When the process list's size cannot be read, apps comes back empty but active is still true,
// taken from the default input device that process 501 keeps running. Exactly one warning is
// written, and it carries the status.
TEST_F(MicProbes, UnreadableProcessListFallsBackAfterOneWarning) {
  addProcess(501, "com.example.recorder", true);  // keeps the default input running
  // The status value is passed through unchanged and appears verbatim in the warning.
  fail(kSystem, "prs#", sim::Operation::size, 1852797029);
  EXPECT_EQ(json(MicActivity::statusViaProcessList()), R"({"data":{"active":true,"apps":[]},"id":1,"status":"micStatus"})");
  EXPECT_EQ(err_.lines(), (std::vector<std::string>{
                              "[WARNING][MicActivityUtils] Failed to read audio process list: Failed to get size for "
                              "kAudioHardwarePropertyProcessObjectList (Error: 1852797029)"}));
}

// With no process running input, falling back after a failed data read reports inactive.
TEST_F(MicProbes, ProcessListDataFailureFallsBackToo) {
  fail(kSystem, "prs#", sim::Operation::get, -50);
  EXPECT_EQ(json(MicActivity::statusViaProcessList()), R"({"data":{"active":false,"apps":[]},"id":1,"status":"micStatus"})");
  EXPECT_EQ(err_.lines(), (std::vector<std::string>{
                              "[WARNING][MicActivityUtils] Failed to read audio process list: Failed to get data for "
                              "kAudioHardwarePropertyProcessObjectList (Error: -50)"}));
}

// This probe never lists apps; active only follows whether the default input device is running.
TEST_F(MicProbes, DefaultInputProbeSaysWhetherTheDeviceRuns) {
  EXPECT_EQ(json(MicActivity::statusViaDefaultInputDevice()),
            R"({"data":{"active":false,"apps":[]},"id":1,"status":"micStatus"})");
  addProcess(501, "com.example.recorder", true);
  EXPECT_EQ(json(MicActivity::statusViaDefaultInputDevice()),
            R"({"data":{"active":true,"apps":[]},"id":1,"status":"micStatus"})");
  EXPECT_TRUE(err_.lines().empty());
}

// Device id 0 leaves the machine with no default input, so the probe warns and reports inactive
// even though a process is running input.
TEST_F(MicProbes, DefaultInputProbeWithoutDefaultInputWarnsAndIsInactive) {
  sim::machine().setDefaultInput(0);
  addProcess(501, "com.example.recorder", true);
  EXPECT_FALSE(MicActivity::statusViaDefaultInputDevice().active);
  EXPECT_EQ(err_.lines(), (std::vector<std::string>{
                              "[WARNING][MicActivityUtils] Failed to read default input device running state: "
                              "Failed to read default system input device ID (Error: 0)"}));
}

// A failing read of the device's running state gives one warning with the selector text and the -1
// status, and the status reads as inactive.
TEST_F(MicProbes, DefaultInputProbeWithUnreadableFlagWarnsAndIsInactive) {
  addProcess(501, "com.example.recorder", true);
  fail(mic_, "gone", sim::Operation::get, -1);
  EXPECT_FALSE(MicActivity::statusViaDefaultInputDevice().active);
  EXPECT_EQ(err_.lines(), (std::vector<std::string>{
                              "[WARNING][MicActivityUtils] Failed to read default input device running state: "
                              "Error reading data for gone/glob/main: -1"}));
}

// namesProcesses is the expected probe: true means the process list, false means the default input
// device.
struct OsCase {
  std::int64_t major, minor, patch;
  bool namesProcesses;
};

void PrintTo(const OsCase& c, std::ostream* os) {
  *os << "macOS " << c.major << "." << c.minor << "." << c.patch << (c.namesProcesses ? " (process list)" : " (default input)");
}

// Each version case gets the fresh single-microphone machine set up by MicProbes.
class MicProbeByOs : public MicProbes, public ::testing::WithParamInterface<OsCase> {};

// Both probes report active with one process running input, but only the process-list probe fills
// apps, so the size of apps shows which probe ran.
TEST_P(MicProbeByOs, ChoosesTheProbeAtRunTime) {
  const auto& c = GetParam();
  sim::machine().setOSVersion(c.major, c.minor, c.patch);
  addProcess(501, "com.example.recorder", true);
  const MicStatusData data = MicActivity::currentStatus();
  EXPECT_TRUE(data.active);
  EXPECT_EQ(data.apps.size(), c.namesProcesses ? 1U : 0U);
}

// The cases cover versions from 12.7 to 13.6.9 with the default-input probe and from 14.0 up with
// the process-list probe.
INSTANTIATE_TEST_SUITE_P(Versions, MicProbeByOs,
                         ::testing::Values(OsCase{12, 7, 0, false}, OsCase{13, 0, 0, false}, OsCase{13, 6, 9, false},
                                           OsCase{14, 0, 0, true}, OsCase{14, 2, 0, true}, OsCase{15, 1, 0, true}),
                         [](const ::testing::TestParamInfo<OsCase>& p) {
                           // Dots are not allowed in test names, so the version parts are joined
                           // with underscores, as in "MacOS14_2_0".
                           return "MacOS" + std::to_string(p.param.major) + "_" + std::to_string(p.param.minor) + "_" +
                                  std::to_string(p.param.patch);
                         });

}  // namespace
}  // namespace kestrix
