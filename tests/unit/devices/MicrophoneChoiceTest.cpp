/*
 * Checks the microphone choice against the simulated machine. Each table row builds a fresh
 * machine from a MachineSetup, runs one entry point and compares its result, the default input
 * left on the machine, standard output and the CoreAudioUtils log lines. Expected texts carry
 * "{uid}" placeholders, which BuiltMachine::expand turns into the ids the machine handed out. The
 * helpers at the top build devices, expected log blocks and faults. A fault counts matching calls
 * from when its machine was built, so rows name the call to fail with fromCall, for example 2 to
 * let the diagnostics read pass and hit the choice's own read.
 */
#include "devices/MicrophoneChoice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/AudioCaptureError.h"
#include "devices/CoreAudioUtils.h"
#include "MicrophoneChoiceFixture.h"
#include "support/Eventually.h"

namespace kestrix {
namespace {

using platform::fourCC;
using sim::DeviceSpec;
using sim::Operation;
using testing::BuiltMachine;
using testing::ChoiceOutput;
using testing::FaultSetup;
using testing::MachineSetup;
using Kind = InputDeviceSelection::Kind;
using Lines = std::vector<std::string>;

// ---- devices ----

DeviceSpec builtInMic(std::string uid = "mic", std::string name = "Built-in Microphone", std::uint32_t channels = 1) {
  // With no transport given, the expected diagnostics show these devices as transport=bltn, so
  // they count as built-in for the search and the hands-free check.
  return DeviceSpec::input(std::move(name), std::move(uid), channels);
}
// Output only, with no input channels, so it never shows in a diagnostics block. As the system
// output it makes the hands-free check stop early at "Output device transport type: bltn".
DeviceSpec speakers() { return DeviceSpec::output("Built-in Speakers", "spk", 2); }
// The channel count is a parameter so the unreadable-diagnostics row can show inCh=2.
DeviceSpec usbMic(std::uint32_t channels = 1) {
  return DeviceSpec::input("USB Microphone", "usb", channels, platform::kAudioDeviceTransportTypeUSB);
}
// A virtual output-only device that a user may have made the default input.
DeviceSpec loopback() {
  // As the default input it has no input channels, which the choice reports with the phantom
  // reason.
  return DeviceSpec::output("Loopback", "loop", 2, platform::kAudioDeviceTransportTypeVirtual);
}
// A Bluetooth headset: one device with a microphone and an output.
DeviceSpec headset(double rate = 16000.0, std::uint32_t inputChannels = 1,
                   std::uint32_t transport = platform::kAudioDeviceTransportTypeBluetooth, std::string uid = "hs") {
  // The rate becomes the device's nominal rate; the hands-free rows vary it, and 0.0 is the case
  // where the nominal rate is absent.
  DeviceSpec device = DeviceSpec::input("Headset", std::move(uid), inputChannels, transport, rate);
  // The output stream lets the headset also be the system output, which is the device the
  // hands-free check reads rates from.
  device.outputStreams = {1};
  return device;
}
// Gives the device a stream format whose rate can differ from its nominal rate, e.g. nominal
// 16000.0 with actual 16000.5, so the actual-rate test alone decides.
DeviceSpec withActualRate(DeviceSpec device, double actualRate) {
  platform::AudioStreamBasicDescription format{};
  format.mSampleRate = actualRate;
  format.mFormatID = platform::kAudioFormatLinearPCM;
  // Packed mono 32-bit float: 1 channel × 4 bytes gives the 4 bytes per frame and per packet set
  // below.
  format.mFormatFlags = platform::kAudioFormatFlagIsFloat | platform::kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 4;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 4;
  format.mChannelsPerFrame = 1;
  format.mBitsPerChannel = 32;
  device.outputFormat = format;
  return device;
}
// The machine accepts the set, but its default input stays where it was, so the code under test
// reaches the end of its wait without seeing the change.
DeviceSpec neverTakesEffect(DeviceSpec device) {
  device.defaultInputNeverTakesEffect = true;
  return device;
}

// ---- expected texts ----

const std::string kInfo = "[INFO][CoreAudioUtils] [InputSelect] ";
// Both prefixes contain "][CoreAudioUtils] ", so ChoiceOutput::logLines keeps these lines.
const std::string kWarn = "[WARNING][CoreAudioUtils] [InputSelect] ";
// The reasons come from the code's own constants, so the expected warnings follow its wording; a
// warning is a reason followed by one of the suffixes below.
const std::string kPhantom = inputReason::phantom;
const std::string kBluetooth = inputReason::bluetooth;
const std::string kHandsFree = inputReason::handsFree;
const std::string kNoDefault = inputReason::noDefault;
// Starts with a space because it is appended straight after a reason.
const std::string kNoAlternative = " No alternative microphone was found. Select a working input in System Settings.";
const std::string kSwitchedToMic = " Switched microphone to Built-in Microphone.";

// The diagnostics block, one entry per listed device (text after "[InputSelect] ").
Lines diag(const Lines& devices) {
  // A header, one entry per device and a closing rule. Rows list only devices with input channels:
  // speakers, loopback and a 0-channel built-in never appear.
  Lines out{kInfo + "--- Input device diagnostics ---"};
  for (const auto& device : devices) out.push_back(kInfo + device);
  out.push_back(kInfo + "--------------------------------");
  return out;
}
// Taking `a` by value lets diag(...) + Lines{kSetMic} read in log order without changing either
// operand.
Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Standard output lines of the hands-free check carry this prefix; they are never in the log.
std::string hfp(const std::string& text) { return "[HFP Check] " + text; }

// The transport is always four characters: "usb " keeps its trailing space, hence the two spaces
// before inCh in kUsbLine.
const std::string kMicLine = "id={mic} name=\"Built-in Microphone\" transport=bltn inCh=1";
const std::string kHeadsetLine = "id={hs} name=\"Headset\" transport=blue inCh=1";
const std::string kUsbLine = "id={usb} name=\"USB Microphone\" transport=usb  inCh=1";
// Appended to the entry of the current default input.
const std::string kDefault = " [DEFAULT]";
// Logged after a switch to the built-in microphone was seen to take effect.
const std::string kSetMic = kInfo + "Set system default input device to {mic} (Built-in Microphone).";
// The line that ends the hands-free check when a transport is not Bluetooth.
const std::string kNotBluetoothBuiltIn = hfp("Transport type is not Bluetooth. Not HFP.");

// The four lines of a positive hands-free check at 16000 Hz. The last one names the output device,
// which is why SeparateOutputAndInputDevicesNameTheOutput passes "hsout".
Lines handsFreeDetected(const std::string& device = "hs") {
  return {hfp("Output device transport type: blue, Input device transport type: blue"),
          hfp("Output device nominal sample rate: 16000.0"), hfp("Output device actual sample rate: 16000.0"),
          hfp("Bluetooth HFP/HSP mode detected for device {" + device + "}.")};
}

// Fault helpers.
FaultSetup failOnce(std::string object, const char* selector, Operation operation, int fromCall = 1,
                   platform::OSStatus status = -1) {
  // FaultSetup::times defaults to 1, so the fault hits only the fromCall-th matching call; with
  // fromCall 2 the first read succeeds and the second fails.
  FaultSetup f;
  f.object = std::move(object);
  f.selector = selector;
  f.operation = operation;
  f.status = status;
  f.fromCall = fromCall;
  return f;
}
// The platform's "bad parameter" answer to a set.
constexpr platform::OSStatus kParamErr = -50;
// Fails only the first set on the system object with the selector "dIn ", with -50; the expected
// messages then read "(Error: -50)". A later set on the same machine succeeds.
FaultSetup setDefaultFails() { return failOnce("system", "dIn ", Operation::set, 1, kParamErr); }

// Test names come from row.name, so each name in a table must be unique and made of letters,
// digits and underscores, as gtest requires.
template <class Row>
std::string rowName(const ::testing::TestParamInfo<Row>& param) {
  return param.param.name;
}

// ---- scenario table: applyPreferredDefaultInputDevice (and the automatic choice) ----

struct ExpectedSelection {
  // What selectPreferredInputDevice should return: its kind, the device as a UID ("" compares with
  // id 0), and its reason text ("" when the default is kept).
  Kind kind;
  std::string device;  // UID, "" for none
  std::string reason;
};

// Rows are written as aggregate initializers, so the field order below is the order of the values
// in each row.
struct ChoiceRow {
  const char* name;
  MachineSetup machine;
  // nullopt runs the automatic choice only. "" and an unknown UID are passed through and still
  // fall back to it.
  std::optional<std::string> preferredUID;
  // The automatic choice on the same machine (only given where the user choice does not
  // change the calls the choice makes).
  std::optional<ExpectedSelection> selection;
  // Expected warningMessage, with placeholders; nullopt when the call returns no warning.
  std::optional<std::string> warning;
  // Expected previousDefaultInputDevice; rows set it only when a switch was made and a default
  // existed before.
  std::optional<std::string> previous;    // UID
  std::optional<std::string> overridden;  // UID
  // Read from the machine after the call. It differs from `overridden` when a set never takes
  // effect, e.g. overridden "usb" but defaultAfter "mic".
  std::string defaultAfter;               // UID, "" for none
  // Only the hands-free check writes here, so this is empty for rows that never reach that check.
  Lines stdoutLines;
  Lines logLines;
};

// Lets gtest print a failing row by its name.
std::ostream& operator<<(std::ostream& os, const ChoiceRow& row) { return os << row.name; }

std::vector<ChoiceRow> choiceRows() {
  std::vector<ChoiceRow> rows;

  // ---- the user's choice ----
  rows.push_back({"PreferredIsAlreadyTheDefault",
                  {{builtInMic(), usbMic()}, "usb", "", {}},
                  "usb", std::nullopt,
                  std::nullopt, std::nullopt, "usb", "usb",
                  {}, {}});
  // A preferred device without input channels is skipped with no log line of its own. The
  // automatic choice then keeps "mic" after a hands-free check, which is the only standard output.
  rows.push_back({"PreferredOutputOnlyDeviceFallsThroughSilently",
                  {{builtInMic(), speakers()}, "mic", "spk", {}},
                  "spk", ExpectedSelection{Kind::keepDefault, "mic", ""},
                  std::nullopt, std::nullopt, std::nullopt, "mic",
                  {hfp("Output device transport type: bltn, Input device transport type: bltn"), kNotBluetoothBuiltIn},
                  diag({kMicLine + kDefault})});
  // An unknown UID logs nothing about the user choice, and the phantom "loop" default is then
  // replaced as in the automatic row.
  rows.push_back({"UnknownPreferredUIDFallsThrough",
                  {{loopback(), builtInMic()}, "loop", "", {}},
                  "no-such-device", ExpectedSelection{Kind::switchTo, "mic", kPhantom},
                  kPhantom + kSwitchedToMic, "loop", "mic", "mic",
                  {}, diag({kMicLine}) + Lines{kSetMic}});
  // An empty UID is handled like an unknown one: same warning, switch and log.
  rows.push_back({"EmptyPreferredUIDFallsThrough",
                  {{loopback(), builtInMic()}, "loop", "", {}},
                  "", ExpectedSelection{Kind::switchTo, "mic", kPhantom},
                  kPhantom + kSwitchedToMic, "loop", "mic", "mic",
                  {}, diag({kMicLine}) + Lines{kSetMic}});
  // An accepted user choice logs one line, with no diagnostics block and no warning, and reports
  // the old default "mic" as previous.
  rows.push_back({"UserChoiceBecomesTheDefault",
                  {{builtInMic(), usbMic(), speakers()}, "mic", "spk", {}},
                  "usb", std::nullopt,
                  std::nullopt, "mic", "usb", "usb",
                  {}, {kInfo + "Using user-selected input device {usb} (USB Microphone)."}});
  // The headset wins even though the automatic choice would switch away from a Bluetooth default:
  // the user choice is applied before any check.
  rows.push_back({"UserChoiceOverridesEvenAGoodBluetoothCheck",
                  {{headset(), builtInMic()}, "mic", "hs", {}},
                  "hs", std::nullopt,
                  std::nullopt, "mic", "hs", "hs",
                  {}, {kInfo + "Using user-selected input device {hs} (Headset)."}});
  // The device name cannot be read, so the log falls back to "the selected microphone". With no
  // default input, previous stays nullopt.
  rows.push_back({"UserChoiceWithoutNameAndWithoutReadableDefault",
                  {{builtInMic(), usbMic()}, "", "", {failOnce("usb", "lnam", Operation::get)}},
                  "usb", std::nullopt,
                  std::nullopt, std::nullopt, "usb", "usb",
                  {}, {kInfo + "Using user-selected input device {usb} (the selected microphone)."}});
  // The set for "usb" fails once, is logged as a warning and the automatic choice runs. Its set of
  // "mic" succeeds because the fault is used up, so the warning is the Bluetooth reason and
  // previous is "hs".
  rows.push_back({"UserChoiceSetFailsAndTheAutomaticChoiceSwitches",
                  {{headset(), builtInMic(), usbMic()}, "hs", "hs", {setDefaultFails()}},
                  "usb", std::nullopt,
                  kBluetooth + kSwitchedToMic, "hs", "mic", "mic",
                  {},
                  Lines{kWarn + "Failed to set user-selected input {usb}: Failed to set default input device to {usb} "
                                "(Error: -50).. Falling back to automatic selection."} +
                      diag({kHeadsetLine + kDefault, kMicLine, kUsbLine}) + Lines{kSetMic}});
  // The set for "usb" is accepted but never takes effect. The result and log still report "usb",
  // while the machine keeps "mic".
  rows.push_back({"UserChoiceThatNeverTakesEffectIsStillReported",
                  {{builtInMic(), neverTakesEffect(usbMic())}, "mic", "", {}},
                  "usb", std::nullopt,
                  std::nullopt, "mic", "usb", "mic",
                  {}, {kInfo + "Using user-selected input device {usb} (USB Microphone)."}});

  // ---- the automatic choice ----
  rows.push_back({"PhantomDefaultSwitchesToBuiltIn",
                  {{loopback(), builtInMic()}, "loop", "", {}},
                  std::nullopt, ExpectedSelection{Kind::switchTo, "mic", kPhantom},
                  kPhantom + kSwitchedToMic, "loop", "mic", "mic",
                  {}, diag({kMicLine}) + Lines{kSetMic}});
  // The Bluetooth reason applies, but no built-in microphone exists, so nothing changes and the
  // warning asks the user to pick an input.
  rows.push_back({"BluetoothDefaultWithoutBuiltInHasNoAlternative",
                  {{headset()}, "hs", "hs", {}},
                  std::nullopt, ExpectedSelection{Kind::noAlternative, "hs", kBluetooth},
                  kBluetooth + kNoAlternative, std::nullopt, std::nullopt, "hs",
                  {}, diag({kHeadsetLine + kDefault})});
  // A Bluetooth LE headset at 48000 Hz still gets the Bluetooth reason here, whereas the
  // hands-free check answers false for LE.
  rows.push_back({"BluetoothLEDefaultWithoutBuiltInHasNoAlternative",
                  {{headset(48000.0, 1, platform::kAudioDeviceTransportTypeBluetoothLE), speakers()}, "hs", "spk", {}},
                  std::nullopt, ExpectedSelection{Kind::noAlternative, "hs", kBluetooth},
                  kBluetooth + kNoAlternative, std::nullopt, std::nullopt, "hs",
                  {}, diag({"id={hs} name=\"Headset\" transport=blea inCh=1" + kDefault})});
  // Both devices have input channels, so the diagnostics list both and mark the headset as the
  // default.
  rows.push_back({"BluetoothDefaultSwitchesToBuiltIn",
                  {{headset(), builtInMic()}, "hs", "hs", {}},
                  std::nullopt, ExpectedSelection{Kind::switchTo, "mic", kBluetooth},
                  kBluetooth + kSwitchedToMic, "hs", "mic", "mic",
                  {}, diag({kHeadsetLine + kDefault, kMicLine}) + Lines{kSetMic}});
  // The channel count fails only for the choice's own read (the diagnostics read comes first,
  // the built-in search after): the built-in microphone itself is the unsuitable default.
  rows.push_back({"BuiltInIsItselfTheUnsuitableDefault",
                  {{builtInMic(), speakers()}, "mic", "spk", {failOnce("mic", "slay", Operation::size, 2)}},
                  std::nullopt, ExpectedSelection{Kind::noAlternative, "mic", kPhantom},
                  kPhantom + kNoAlternative, std::nullopt, std::nullopt, "mic",
                  {}, diag({kMicLine + kDefault})});
  // The built-in search returns the first built-in, "mic", which is the unsuitable default itself,
  // so there is no alternative although "mic2" could take input.
  rows.push_back({"TwoBuiltInsFirstIsTheUnsuitableDefault",
                  {{builtInMic(), builtInMic("mic2", "Built-in Line In"), speakers()},
                   "mic", "spk", {failOnce("mic", "slay", Operation::size, 2)}},
                  std::nullopt, ExpectedSelection{Kind::noAlternative, "mic", kPhantom},
                  kPhantom + kNoAlternative, std::nullopt, std::nullopt, "mic",
                  {}, diag({kMicLine + kDefault, "id={mic2} name=\"Built-in Line In\" transport=bltn inCh=1"})});
  // "line" is built-in but has 0 channels: it gets the phantom reason, is left out of the
  // diagnostics, and the search passes over it to "mic".
  rows.push_back({"TwoBuiltInsFirstIsAPhantomDefault",
                  {{builtInMic("line", "Built-in Line In", 0), builtInMic()}, "line", "", {}},
                  std::nullopt, ExpectedSelection{Kind::switchTo, "mic", kPhantom},
                  kPhantom + kSwitchedToMic, "line", "mic", "mic",
                  {}, diag({kMicLine}) + Lines{kSetMic}});
  // A suitable built-in default is kept after a hands-free check that stops at the built-in
  // transport.
  rows.push_back({"TwoBuiltInsFirstIsAGoodDefault",
                  {{builtInMic(), builtInMic("mic2", "Built-in Line In"), speakers()}, "mic", "spk", {}},
                  std::nullopt, ExpectedSelection{Kind::keepDefault, "mic", ""},
                  std::nullopt, std::nullopt, std::nullopt, "mic",
                  {hfp("Output device transport type: bltn, Input device transport type: bltn"), kNotBluetoothBuiltIn},
                  diag({kMicLine + kDefault, "id={mic2} name=\"Built-in Line In\" transport=bltn inCh=1"})});
  // A USB default with a built-in speaker output passes the hands-free check and is kept, although
  // a built-in microphone is present.
  rows.push_back({"NonBluetoothDefaultIsKeptAfterTheHandsFreeCheck",
                  {{usbMic(), builtInMic(), speakers()}, "usb", "spk", {}},
                  std::nullopt, ExpectedSelection{Kind::keepDefault, "usb", ""},
                  std::nullopt, std::nullopt, std::nullopt, "usb",
                  {hfp("Output device transport type: bltn, Input device transport type: usb "), kNotBluetoothBuiltIn},
                  diag({kUsbLine + kDefault, kMicLine})});
  // No default and no built-in input: the kind is noInputAvailable with device id 0, and the
  // warning carries no reason prefix.
  rows.push_back({"NoDefaultAndNoBuiltInMeansNoMicrophone",
                  {{usbMic(), speakers()}, "", "spk", {}},
                  std::nullopt, ExpectedSelection{Kind::noInputAvailable, "", ""},
                  "No microphone input device is available. Please connect or enable a microphone.",
                  std::nullopt, std::nullopt, "",
                  {}, diag({kUsbLine})});
  // With no default input there is nothing to report as previous, but the switch is still made and
  // reported as overridden.
  rows.push_back({"NoDefaultSwitchesToBuiltIn",
                  {{builtInMic(), speakers()}, "", "spk", {}},
                  std::nullopt, ExpectedSelection{Kind::switchTo, "mic", kNoDefault},
                  kNoDefault + kSwitchedToMic, std::nullopt, "mic", "mic",
                  {}, diag({kMicLine}) + Lines{kSetMic}});
  // The choice's own transport read fails once, so the hands-free check runs on a Bluetooth
  // headset and finds it in hands-free mode.
  rows.push_back({"HandsFreeReasonAfterAOneShotTransportFault",
                  {{headset(), builtInMic()}, "hs", "hs", {failOnce("hs", "tran", Operation::get, 2)}},
                  std::nullopt, ExpectedSelection{Kind::switchTo, "mic", kHandsFree},
                  kHandsFree + kSwitchedToMic, "hs", "mic", "mic",
                  handsFreeDetected(), diag({kHeadsetLine + kDefault, kMicLine}) + Lines{kSetMic}});
  // Hands-free is detected, but with only the headset present the choice has no alternative.
  rows.push_back({"HandsFreeWithoutBuiltInHasNoAlternative",
                  {{headset()}, "hs", "hs", {failOnce("hs", "tran", Operation::get, 2)}},
                  std::nullopt, ExpectedSelection{Kind::noAlternative, "hs", kHandsFree},
                  kHandsFree + kNoAlternative, std::nullopt, std::nullopt, "hs",
                  handsFreeDetected(), diag({kHeadsetLine + kDefault})});
  // The second transport read fails and the hands-free check reads the transport again. The stream
  // format read then fails, the check assumes not hands-free, and the default is kept.
  rows.push_back({"UnreadableBluetoothStreamFormatKeepsTheDefault",
                  {{headset(), builtInMic()}, "hs", "hs",
                   {failOnce("hs", "tran", Operation::get, 2), failOnce("hs", "sfmt", Operation::get)}},
                  std::nullopt, ExpectedSelection{Kind::keepDefault, "hs", ""},
                  std::nullopt, std::nullopt, std::nullopt, "hs",
                  {hfp("Output device transport type: blue, Input device transport type: blue"),
                   hfp("Output device nominal sample rate: 16000.0"),
                   hfp("Error reading device property: Failed to read audio device property: Could not read nominal "
                       "sample rate for device {hs}. Assuming not HFP.")},
                  diag({kHeadsetLine + kDefault, kMicLine})});
  // The switch to "mic" never takes effect: the log warns about the timeout in place of kSetMic,
  // yet the result still reports the switch and "loop" stays the default.
  rows.push_back({"SwitchThatNeverTakesEffectWarnsButReportsTheSwitch",
                  {{loopback(), neverTakesEffect(builtInMic())}, "loop", "", {}},
                  std::nullopt, ExpectedSelection{Kind::switchTo, "mic", kPhantom},
                  kPhantom + kSwitchedToMic, "loop", "mic", "loop",
                  {},
                  diag({kMicLine}) +
                      Lines{kWarn + "Set default input to {mic} but it did not take effect within the timeout."}});
  // A failed set reports neither previous nor overridden; the warning carries the failure text,
  // and the default stays "loop".
  rows.push_back({"AutomaticSwitchWhoseSetFails",
                  {{loopback(), builtInMic()}, "loop", "", {setDefaultFails()}},
                  std::nullopt, ExpectedSelection{Kind::switchTo, "mic", kPhantom},
                  kPhantom + " Tried to switch to Built-in Microphone but failed: Failed to set default input device "
                             "to {mic} (Error: -50).. Select a working input in System Settings.",
                  std::nullopt, std::nullopt, "loop",
                  {}, diag({kMicLine})});
  // The diagnostics read of the name succeeds (call 1); the choice's own read fails (call 2), so
  // both the warning and the log use the fallback name.
  rows.push_back({"BuiltInWithoutReadableNameUsesTheFallbackName",
                  {{loopback(), builtInMic()}, "loop", "", {failOnce("mic", "lnam", Operation::get, 2)}},
                  std::nullopt, ExpectedSelection{Kind::switchTo, "mic", kPhantom},
                  kPhantom + " Switched microphone to the built-in microphone.", "loop", "mic", "mic",
                  {},
                  diag({kMicLine}) +
                      Lines{kInfo + "Set system default input device to {mic} (the built-in microphone)."}});
  // Diagnostics degrade per device: unknown name, transport from the value 0.
  rows.push_back({"DiagnosticsShowUnreadableNameAndTransport",
                  {{usbMic(2), speakers()}, "usb", "spk",
                   {failOnce("usb", "lnam", Operation::get), failOnce("usb", "tran", Operation::get)}},
                  std::nullopt, ExpectedSelection{Kind::keepDefault, "usb", ""},
                  std::nullopt, std::nullopt, std::nullopt, "usb",
                  {hfp("Output device transport type: bltn, Input device transport type: usb "), kNotBluetoothBuiltIn},
                  diag({std::string("id={usb} name=\"<unknown>\" transport=") + std::string(4, '\0') + " inCh=2" +
                        kDefault})});
  // Enumeration fails once, so the diagnostics block becomes a single warning while the choice
  // still switches. No selection is given, so only the full call runs on this machine.
  rows.push_back({"DiagnosticsWithoutDeviceListStillChoose",
                  {{loopback(), builtInMic()}, "loop", "", {failOnce("system", "dev#", Operation::size)}},
                  std::nullopt, std::nullopt,
                  kPhantom + kSwitchedToMic, "loop", "mic", "mic",
                  {}, Lines{kWarn + "Could not enumerate audio devices for diagnostics.", kSetMic}});
  // Rows go to ValuesIn in this order, and gtest names each instance after its row.
  return rows;
}

class MicrophoneChoiceScenario : public ::testing::TestWithParam<ChoiceRow> {};

TEST_P(MicrophoneChoiceScenario, ChoosesAndReports) {
  const ChoiceRow& row = GetParam();

  // The automatic choice is checked on its own machine first; the machine is built again below so
  // its faults count calls from the start for the full call.
  if (row.selection) {
    BuiltMachine machine(row.machine);
    InputDeviceSelection selection;
    {
      // Captures and discards this call's output, so it neither leaks into the test output nor
      // reaches the capture below.
      ChoiceOutput quiet;  // the same lines are checked below, on the full call
      selection = selectPreferredInputDevice();
    }
    EXPECT_EQ(selection.kind, row.selection->kind);
    // machine.id("") is 0, which is what a noInputAvailable selection is expected to hold.
    EXPECT_EQ(selection.device, machine.id(row.selection->device));
    EXPECT_EQ(selection.reason, row.selection->reason);
  }

  // Building again resets the machine to empty and adds the devices in the same order, so the ids
  // match those from the first build.
  BuiltMachine machine(row.machine);
  ChoiceOutput output;
  const InputDeviceOverrideResult result = applyPreferredDefaultInputDevice(row.preferredUID);

  // Only a present warning is expanded; an absent one compares as nullopt.
  EXPECT_EQ(result.warningMessage, row.warning ? std::optional<std::string>(machine.expand(*row.warning)) : std::nullopt);
  EXPECT_EQ(result.previousDefaultInputDevice, machine.optionalId(row.previous));
  EXPECT_EQ(result.overriddenInputDevice, machine.optionalId(row.overridden));
  // Checks what the machine really holds, which can differ from the reported override.
  EXPECT_EQ(sim::machine().defaultInput(), machine.id(row.defaultAfter));
  EXPECT_EQ(output.stdoutLines(), machine.expand(row.stdoutLines));
  EXPECT_EQ(output.logLines(), machine.expand(row.logLines));
}

// Each row becomes one test named by rowName.
INSTANTIATE_TEST_SUITE_P(Rows, MicrophoneChoiceScenario, ::testing::ValuesIn(choiceRows()),
                         rowName<ChoiceRow>);

// A switch whose change comes late, but within the one-second wait, is logged as done.
TEST(MicrophoneChoiceLateChange, SwitchThatTakesEffectLateWithinTheWaitIsLoggedAsDone) {
  // The machine makes the switch a tenth of a second of machine time after it was asked for,
  // on its own; slow machine time leaves the rest of the wait ample real time to see it.
  DeviceSpec lateMic = builtInMic();
  // The machine changes its default input 0.1 s of machine time after the set, without further
  // calls.
  lateMic.defaultInputDelay = 0.1;
  // The constructor sets the clock factor to 10.0 and adds the delayed device.
  BuiltMachine machine({{loopback(), lateMic}, "loop", "", {}});
  // Must come after the BuiltMachine constructor, which would otherwise overwrite this factor.
  sim::machine().setClock(sim::ClockMode::accelerated, 0.1);
  ChoiceOutput output;
  // The automatic choice sees the phantom "loop" default and switches to the late microphone.
  const InputDeviceOverrideResult result = applyPreferredDefaultInputDevice(std::nullopt);

  // With the late change seen within the wait, the result and log match the plain phantom switch
  // and carry no timeout warning.
  EXPECT_EQ(result.warningMessage, kPhantom + kSwitchedToMic);
  EXPECT_EQ(result.previousDefaultInputDevice, machine.id("loop"));
  EXPECT_EQ(result.overriddenInputDevice, machine.id("mic"));
  EXPECT_EQ(sim::machine().defaultInput(), machine.id("mic"));
  EXPECT_TRUE(output.stdoutLines().empty());
  EXPECT_EQ(output.logLines(), machine.expand(diag({kMicLine}) + Lines{kSetMic}));
}

// ---- restoring the previous default ----

struct RestoreRow {
  // Row name, used for the test name and for printing.
  const char* name;
  MachineSetup machine;
  // nullopt hands nullopt to the restore, which should then do nothing.
  std::optional<std::string> restore;  // UID of the device handed to the restore
  // Removed after the ids are taken, so "{usb}" in the log still expands to the id of the removed
  // device.
  std::vector<std::string> removeBefore;
  // UID of the expected default input after the restore.
  std::string defaultAfter;
  // Expected CoreAudioUtils log lines, with placeholders.
  Lines logLines;
};

// Lets gtest print a failing row by its name.
std::ostream& operator<<(std::ostream& os, const RestoreRow& row) { return os << row.name; }

// An unreadable device list counts as "no longer present", and a failed set is logged as a warning
// without throwing; a throw would fail the test.
std::vector<RestoreRow> restoreRows() {
  return {
      {"NothingToRestore", {{builtInMic(), usbMic()}, "usb", "", {}}, std::nullopt, {}, "usb", {}},
      {"RestoresAPresentDevice", {{builtInMic(), usbMic()}, "mic", "", {}}, "usb", {}, "usb",
       {kInfo + "Restored previous default input device {usb}."}},
      {"SkipsADeviceThatHasDisappeared", {{builtInMic(), usbMic()}, "mic", "", {}}, "usb", {"usb"}, "mic",
       {kInfo + "Skipped restoring default input {usb} (device no longer present)."}},
      {"UnreadableDeviceListCountsAsEmpty",
       {{builtInMic(), usbMic()}, "mic", "", {failOnce("system", "dev#", Operation::get)}}, "usb", {}, "mic",
       {kInfo + "Skipped restoring default input {usb} (device no longer present)."}},
      {"FailedSetIsLoggedNotThrown", {{builtInMic(), usbMic()}, "mic", "", {setDefaultFails()}}, "usb", {}, "mic",
       {kWarn + "Failed to restore previous default input device {usb}: Failed to set default input device to {usb} "
                "(Error: -50)."}},
  };
}

// Parameterized over restoreRows.
class RestoreDefaultInput : public ::testing::TestWithParam<RestoreRow> {};

// Each row gets a fresh machine built from its setup.
TEST_P(RestoreDefaultInput, RestoresOnlyWhatIsStillThere) {
  const RestoreRow& row = GetParam();
  BuiltMachine machine(row.machine);
  // The id is taken while the device still exists, so a removed device is still handed over by its
  // old id.
  const std::optional<platform::AudioObjectID> device = machine.optionalId(row.restore);
  // Removes devices after the machine is built, so the restore finds them gone.
  for (const auto& uid : row.removeBefore) sim::machine().removeDevice(machine.id(uid));

  ChoiceOutput output;
  // Must not throw; FailedSetIsLoggedNotThrown depends on that.
  restoreDefaultInputDevice(device);

  // A skipped or failed restore leaves the starting default in place.
  EXPECT_EQ(sim::machine().defaultInput(), machine.id(row.defaultAfter));
  EXPECT_TRUE(output.stdoutLines().empty());
  // Restores log only; none of these rows expect standard output.
  EXPECT_EQ(output.logLines(), machine.expand(row.logLines));
}

// Each row becomes one test named by rowName.
INSTANTIATE_TEST_SUITE_P(Rows, RestoreDefaultInput, ::testing::ValuesIn(restoreRows()),
                         rowName<RestoreRow>);

// ---- restoring what a capture saved ----

// The tool saved the headset when it made `selected` the default; the default input is now
// `defaultInput`.
struct SavedRestoreRow {
  // Row name, used for the test name and for printing.
  const char* name;
  // The default input at the time of the restore.
  std::string defaultInput;             // UID, "" for none
  std::optional<std::string> previous;  // the saved device
  std::optional<std::string> selected;  // the device the tool made the default over it
  // UID of the expected default input after the restore.
  std::string defaultAfter;
  // Expected CoreAudioUtils log lines, with placeholders.
  Lines logLines;
};

// Lets gtest print a failing row by its name.
std::ostream& operator<<(std::ostream& os, const SavedRestoreRow& row) { return os << row.name; }

// The saved device is restored unless the default is now a third device, neither the saved one nor
// the tool's selection; with no selection known, it is restored whatever the default is.
std::vector<SavedRestoreRow> savedRestoreRows() {
  // The one log line of every row that restores the headset.
  const std::string restored = kInfo + "Restored previous default input device {hs}.";
  return {
      {"NothingSaved", "usb", std::nullopt, "mic", "usb", {}},
      {"TheToolsSelectionStands", "mic", "hs", "mic", "hs", {restored}},
      {"AThirdDeviceWasChosenSince", "usb", "hs", "mic", "usb",
       {kInfo + "Kept default input {usb}, chosen since this tool selected {mic}; not restoring {hs}."}},
      // The tool's switch has not taken effect (yet): the saved device is set again over it.
      {"TheDefaultIsStillTheSavedDevice", "hs", "hs", "mic", "hs", {restored}},
      {"NoDefaultInput", "", "hs", "mic", "hs", {restored}},
      {"NoSelectionKnown", "usb", "hs", std::nullopt, "hs", {restored}},
  };
}

// Parameterized over savedRestoreRows.
class RestoreSavedDefaultInput : public ::testing::TestWithParam<SavedRestoreRow> {};

TEST_P(RestoreSavedDefaultInput, LeavesAChoiceMadeSinceTheSwitch) {
  const SavedRestoreRow& row = GetParam();
  // Every row uses the same three devices and no faults; only the current default varies.
  BuiltMachine machine({{headset(), builtInMic(), usbMic()}, row.defaultInput, "", {}});

  ChoiceOutput output;
  // Rows give UIDs; optionalId keeps nullopt as nullopt and turns a UID into its id.
  restoreSavedDefaultInputDevice(machine.optionalId(row.previous), machine.optionalId(row.selected));

  // A kept default stays as it was; otherwise the saved headset is the default afterwards.
  EXPECT_EQ(sim::machine().defaultInput(), machine.id(row.defaultAfter));
  EXPECT_TRUE(output.stdoutLines().empty());
  EXPECT_EQ(output.logLines(), machine.expand(row.logLines));
}

INSTANTIATE_TEST_SUITE_P(Rows, RestoreSavedDefaultInput, ::testing::ValuesIn(savedRestoreRows()),
                         rowName<SavedRestoreRow>);

// A switch and its restore put the user's device back, and listeners of the default input
// see both changes after the value changed.
TEST(MicrophoneChoiceRoundTrip, SwitchThenRestoreNotifiesListenersOfEachChange) {
  // The headset is the default input and system output, so the automatic choice switches to "mic"
  // for the Bluetooth reason.
  BuiltMachine machine({{headset(), builtInMic()}, "hs", "hs", {}});
  ChoiceOutput output;

  // Guards `seen`, since the listener may run on another thread than the test.
  std::mutex mutex;
  std::vector<platform::AudioObjectID> seen;
  // The system object's default input device property, which both the switch and the restore
  // change.
  const platform::AudioObjectPropertyAddress address{platform::kAudioHardwarePropertyDefaultInputDevice,
                                                     platform::kAudioObjectPropertyScopeGlobal,
                                                     platform::kAudioObjectPropertyElementMain};
  // Reads the machine's default input when the notification arrives, so `seen` records the value
  // listeners can observe, not just that a call happened.
  auto listener = platform::makeListenerBlock([&](std::uint32_t, const platform::AudioObjectPropertyAddress*) {
    const auto current = sim::machine().defaultInput();
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(current);
  });
  // ASSERT stops the test if the listener could not be added, since `seen` would then stay empty.
  ASSERT_EQ(platform::AudioObjectAddPropertyListenerBlock(platform::kAudioObjectSystemObject, &address, listener),
            platform::noErr);

  const InputDeviceOverrideResult result = applyPreferredDefaultInputDevice(std::nullopt);
  // ASSERT, so the restore below is handed the known headset id.
  ASSERT_EQ(result.previousDefaultInputDevice, machine.id("hs"));
  // Drains the machine's notifications after each change, so the listener has run for the switch
  // before the restore and for the restore before `seen` is read.
  sim::machine().drainNotifications();
  restoreDefaultInputDevice(result.previousDefaultInputDevice);
  sim::machine().drainNotifications();

  EXPECT_EQ(sim::machine().defaultInput(), machine.id("hs"));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Exactly two notifications in order: the switch to "mic", then the restore to "hs".
    EXPECT_EQ(seen, (std::vector<platform::AudioObjectID>{machine.id("mic"), machine.id("hs")}));
  }
  // The same block and address must be passed to remove the listener.
  EXPECT_EQ(platform::AudioObjectRemovePropertyListenerBlock(platform::kAudioObjectSystemObject, &address, listener),
            platform::noErr);
}

// ---- the Bluetooth hands-free check ----

struct HandsFreeRow {
  // Row name, used for the test name and for printing.
  const char* name;
  MachineSetup machine;
  // Absent means the check throws.
  std::optional<bool> answer;  // absent: fails
  // Expected error kind when the check throws; nullopt means it must not throw.
  std::optional<AudioCaptureError::Kind> errorKind;
  // Expected error payload with placeholders; "" when the check does not throw.
  std::string errorPayload;
  // The check explains itself only on standard output; the test also requires that it logs
  // nothing.
  Lines stdoutLines;
};

// Lets gtest print a failing row by its name.
std::ostream& operator<<(std::ostream& os, const HandsFreeRow& row) { return os << row.name; }

// Rates are tested at the 16000 boundary: 16000.0 and 8000.0 count as hands-free, while 16000.5,
// 48000.0 and NaN do not.
std::vector<HandsFreeRow> handsFreeRows() {
  const std::string transportLine = "Output device transport type: blue, Input device transport type: blue";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<HandsFreeRow> rows;
  // With no default input the check throws noInputDevice with an empty payload instead of
  // answering.
  rows.push_back({"NoDefaultInput", {{headset()}, "", "hs", {}}, std::nullopt,
                  AudioCaptureError::Kind::noInputDevice, "",
                  {hfp("Error during detection: Failed to read default system input device ID. No input device.")}});
  // Built-in speakers as output end the check at the transport line, before any rate is read.
  rows.push_back({"OutputNotBluetooth", {{headset(), speakers()}, "hs", "spk", {}}, false, std::nullopt, "",
                  {hfp("Output device transport type: bltn, Input device transport type: blue"),
                   kNotBluetoothBuiltIn}});
  // Bluetooth LE is not treated as Bluetooth here, even at 16000 Hz.
  rows.push_back({"BluetoothLEIsNotHandsFree",
                  {{headset(16000.0, 1, platform::kAudioDeviceTransportTypeBluetoothLE)}, "hs", "hs", {}}, false,
                  std::nullopt, "",
                  {hfp("Output device transport type: blea, Input device transport type: blea"),
                   kNotBluetoothBuiltIn}});
  rows.push_back({"Rate16000IsHandsFree", {{headset()}, "hs", "hs", {}}, true, std::nullopt, "",
                  handsFreeDetected()});
  rows.push_back({"Rate8000IsHandsFree", {{headset(8000.0)}, "hs", "hs", {}}, true, std::nullopt, "",
                  {hfp(transportLine), hfp("Output device nominal sample rate: 8000.0"),
                   hfp("Output device actual sample rate: 8000.0"),
                   hfp("Bluetooth HFP/HSP mode detected for device {hs}.")}});
  // A nominal rate of 0.0 gets no line of its own, and the actual rate of 16000.0 decides.
  rows.push_back({"NominalRateAbsentSkipsItsTest", {{withActualRate(headset(0.0), 16000.0)}, "hs", "hs", {}}, true,
                  std::nullopt, "",
                  {hfp(transportLine), hfp("Output device actual sample rate: 16000.0"),
                   hfp("Bluetooth HFP/HSP mode detected for device {hs}.")}});
  // An unreadable nominal rate adds a warning line without the "[HFP Check]" prefix, and the
  // actual rate then decides.
  rows.push_back({"NominalRateUnreadableSkipsItsTest",
                  {{headset()}, "hs", "hs", {failOnce("hs", "nsrt", Operation::get)}}, true, std::nullopt, "",
                  {hfp(transportLine),
                   "[CoreAudioUtils] Warning: Could not read device nominal sample rate for ID {hs}. Error: Error "
                   "reading data for nsrt/glob/main: -1. Trying stream format might be needed.",
                   hfp("Output device actual sample rate: 16000.0"),
                   hfp("Bluetooth HFP/HSP mode detected for device {hs}.")}});
  // Just above 16000 already fails, so the bound is 16000 itself.
  rows.push_back({"NominalRateJustAbove16000", {{headset(16000.5)}, "hs", "hs", {}}, false, std::nullopt, "",
                  {hfp(transportLine), hfp("Output device nominal sample rate: 16000.5"),
                   hfp("Nominal sample rate is greater than 16000. Not HFP.")}});
  rows.push_back({"NominalRateWide", {{headset(48000.0)}, "hs", "hs", {}}, false, std::nullopt, "",
                  {hfp(transportLine), hfp("Output device nominal sample rate: 48000.0"),
                   hfp("Nominal sample rate is greater than 16000. Not HFP.")}});
  // A nominal 16000.0 passes, but an actual 16000.5 from the stream format fails.
  rows.push_back({"ActualRateJustAbove16000", {{withActualRate(headset(), 16000.5)}, "hs", "hs", {}}, false,
                  std::nullopt, "",
                  {hfp(transportLine), hfp("Output device nominal sample rate: 16000.0"),
                   hfp("Output device actual sample rate: 16000.5"),
                   hfp("Actual sample rate is greater than 16000. Not HFP.")}});
  // A NaN actual rate is printed as "nan" and is expected to fail with the "greater than" line.
  rows.push_back({"ActualRateNotANumber", {{withActualRate(headset(), nan)}, "hs", "hs", {}}, false, std::nullopt,
                  "",
                  {hfp(transportLine), hfp("Output device nominal sample rate: 16000.0"),
                   hfp("Output device actual sample rate: nan"),
                   hfp("Actual sample rate is greater than 16000. Not HFP.")}});
  // An unreadable stream format throws deviceReadError, while standard output still says "Assuming
  // not HFP".
  rows.push_back({"StreamFormatUnreadable",
                  {{headset()}, "hs", "hs", {failOnce("hs", "sfmt", Operation::get)}}, std::nullopt,
                  AudioCaptureError::Kind::deviceReadError, "Could not read nominal sample rate for device {hs}",
                  {hfp(transportLine), hfp("Output device nominal sample rate: 16000.0"),
                   hfp("Error reading device property: Failed to read audio device property: Could not read nominal "
                       "sample rate for device {hs}. Assuming not HFP.")}});
  // Both rates pass, but two input channels fail the last test.
  rows.push_back({"TwoInputChannelsAreNotHandsFree", {{headset(16000.0, 2)}, "hs", "hs", {}}, false, std::nullopt,
                  "",
                  {hfp(transportLine), hfp("Output device nominal sample rate: 16000.0"),
                   hfp("Output device actual sample rate: 16000.0"), hfp("Input channel count is not 1. Not HFP.")}});
  {
    // The output and the input are separate Bluetooth devices; the detection line names the
    // output, "hsout".
    DeviceSpec out = DeviceSpec::output("Headphones", "hsout", 2, platform::kAudioDeviceTransportTypeBluetooth, 16000.0);
    DeviceSpec in = DeviceSpec::input("Headset Mic", "hsin", 1, platform::kAudioDeviceTransportTypeBluetooth, 16000.0);
    rows.push_back({"SeparateOutputAndInputDevicesNameTheOutput", {{in, out}, "hsin", "hsout", {}}, true,
                    std::nullopt, "", handsFreeDetected("hsout")});
  }
  // With no system output set, the machine reports 0, which the check turns into an
  // unexpected-error throw with "(Error: 0)".
  rows.push_back({"NoSystemOutputIsAnUnexpectedError", {{headset()}, "hs", "", {}}, std::nullopt,
                  AudioCaptureError::Kind::deviceReadError,
                  "Unexpected error during HFP check: Failed to read default system output device ID (Error: 0)",
                  {hfp("Unexpected error during detection: Failed to read default system output device ID (Error: "
                       "0). Assuming not HFP.")}});
  // A transport read failure is wrapped as an unexpected error, and the payload carries the
  // underlying text.
  rows.push_back({"TransportUnreadableIsAnUnexpectedError",
                  {{headset()}, "hs", "hs", {failOnce("hs", "tran", Operation::get)}}, std::nullopt,
                  AudioCaptureError::Kind::deviceReadError,
                  "Unexpected error during HFP check: Error reading data for tran/glob/main: -1",
                  {hfp("Unexpected error during detection: Error reading data for tran/glob/main: -1. Assuming not "
                       "HFP.")}});
  // Channels are read after both rates, so all three rate lines come before the failure.
  rows.push_back({"InputChannelsUnreadableIsAnUnexpectedError",
                  {{headset()}, "hs", "hs", {failOnce("hs", "slay", Operation::get)}}, std::nullopt,
                  AudioCaptureError::Kind::deviceReadError,
                  "Unexpected error during HFP check: Failed to get stream configuration for device ID {hs}, scope "
                  "inpt (Error: -1)",
                  {hfp(transportLine), hfp("Output device nominal sample rate: 16000.0"),
                   hfp("Output device actual sample rate: 16000.0"),
                   hfp("Unexpected error during detection: Failed to get stream configuration for device ID {hs}, "
                       "scope inpt (Error: -1). Assuming not HFP.")}});
  return rows;
}

// Parameterized over handsFreeRows.
class HandsFreeCheck : public ::testing::TestWithParam<HandsFreeRow> {};

TEST_P(HandsFreeCheck, AnswersAndExplainsOnStandardOutput) {
  const HandsFreeRow& row = GetParam();
  BuiltMachine machine(row.machine);
  ChoiceOutput output;

  // Stays nullopt when the check throws, which matches rows whose answer is absent.
  std::optional<bool> answer;
  std::optional<AudioCaptureError> error;
  try {
    answer = isBluetoothHFPActive();
  } catch (const AudioCaptureError& e) {
    // Kept by value so the error can be checked after the catch block.
    error = e;
  }

  EXPECT_EQ(answer, row.answer);
  if (row.errorKind) {
    // ASSERT, because the next lines dereference `error`.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), *row.errorKind);
    EXPECT_EQ(error->payload(), machine.expand(row.errorPayload));
  } else {
    // gtest evaluates the streamed message only when the expectation fails, so error->what() runs
    // only when an error is present.
    EXPECT_FALSE(error.has_value()) << error->what();
  }
  EXPECT_EQ(output.stdoutLines(), machine.expand(row.stdoutLines));
  EXPECT_TRUE(output.logLines().empty());
  // The check only reads: the default input is the one the row set up.
  EXPECT_EQ(sim::machine().defaultInput(), machine.id(row.machine.defaultInput));
}

// Each row becomes one test named by rowName.
INSTANTIATE_TEST_SUITE_P(Rows, HandsFreeCheck, ::testing::ValuesIn(handsFreeRows()),
                         rowName<HandsFreeRow>);

// ---- the built-in search ----

TEST(FindBuiltInInputDevice, FirstBuiltInWithInputChannelsInSystemOrder) {
  {
    // System order usb, line (0 channels), speakers, mic, mic2: the first built-in with input
    // channels is "mic".
    BuiltMachine machine({{usbMic(), builtInMic("line", "Built-in Line In", 0), speakers(), builtInMic(),
                           builtInMic("mic2", "Second")},
                          "usb", "spk", {}});
    EXPECT_EQ(findBuiltInInputDevice(), machine.id("mic"));
  }
  {
    // A built-in microphone whose transport cannot be read is passed over.
    BuiltMachine machine({{builtInMic(), builtInMic("mic2", "Second")}, "mic", "", {failOnce("mic", "tran", Operation::get)}});
    // One failed transport read on "mic" makes the search pass over it and return "mic2".
    EXPECT_EQ(findBuiltInInputDevice(), machine.id("mic2"));
  }
  {
    BuiltMachine machine({{usbMic(), speakers(), headset()}, "usb", "spk", {}});
    // USB, speakers and a Bluetooth headset give no built-in input.
    EXPECT_EQ(findBuiltInInputDevice(), std::nullopt);
  }
  {
    BuiltMachine machine({{builtInMic()}, "mic", "", {failOnce("system", "dev#", Operation::size)}});
    // When the device count cannot be read, the search returns nullopt instead of throwing.
    EXPECT_EQ(findBuiltInInputDevice(), std::nullopt);
  }
}

// ---- rate text ----

TEST(SampleRateText, ShortestRoundTripWithWholeRatesEndingInPointZero) {
  struct Case {
    double rate;
    const char* text;
  };
  // The cases cover whole rates, which end in ".0", short and long fractions, both signed zeros,
  // exponent forms for very small and very large values, and NaN and the infinities.
  const Case cases[] = {
      {16000.0, "16000.0"},
      {16000.5, "16000.5"},
      {8000.0, "8000.0"},
      {44100.0, "44100.0"},
      {48000.000000001, "48000.000000001"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100000000.0, "100000000.0"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // Each case checks the exact text, then the round trip below where it applies.
  for (const auto& c : cases) {
    const std::string text = detail::formatSampleRate(c.rate);
    EXPECT_EQ(text, c.text) << c.rate;
    // NaN never compares equal to itself, and the infinities have only their text to check, so the
    // round trip is skipped for them.
    if (std::isfinite(c.rate)) {
      // -0.0 equals 0.0 under ==, so only the text check tells the two zeros apart.
      EXPECT_EQ(std::stod(text), c.rate) << text;
    }
  }
}

}  // namespace
}  // namespace kestrix
