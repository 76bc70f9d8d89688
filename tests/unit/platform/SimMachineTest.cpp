// The simulated machine: properties, listeners, faults, scenarios, timeline, clock, trace.
#include "platform/sim/Machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/AggregateDevice.h"
#include "platform/AudioEngine.h"
#include "platform/AudioHardware.h"
#include "platform/Authorization.h"
#include "platform/Clock.h"
#include "platform/PcmBuffer.h"
#include "platform/ProcessInfo.h"
#include "platform/ProcessTap.h"
#include "platform/ScreenCapture.h"
#include "platform/ShareableContent.h"
#include "platform/sim/Internal.h"
#include "platform/sim/SimScreenCapture.h"
#include "support/Eventually.h"

namespace kestrix {
namespace {

using namespace kestrix::platform;
using sim::DeviceSpec;
using sim::Fault;
using sim::Operation;

// A trace file for one test, read back as JSON lines.
class TraceFile {
 public:
  // mkstemp makes a unique empty file, and its descriptor is closed at once because the machine is
  // given only the path. Tracing stays on for the helper's lifetime.
  TraceFile() {
    char path[] = "/tmp/kestrix-sim-trace-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = path;
    sim::machine().setTraceFile(path_);
  }
  // Tracing is switched off before the file is removed, so the machine does not keep writing to
  // it.
  ~TraceFile() {
    sim::machine().setTraceFile("");
    std::remove(path_.c_str());
  }
  // Not copyable: two copies would each switch tracing off and remove the same file.
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // Reads the whole file on each call, one JSON value per non-empty line; a line that is not JSON
  // makes parse throw.
  std::vector<nlohmann::json> lines() const {
    std::vector<nlohmann::json> values;
    std::ifstream f(path_);
    for (std::string line; std::getline(f, line);) {
      if (!line.empty()) values.push_back(nlohmann::json::parse(line));
    }
    return values;
  }
  // The first line of `event` whose `key` holds `value`.
  std::optional<nlohmann::json> first(const std::string& event, const std::string& key,
                                      const nlohmann::json& value) const {
    // Scans every line in order. A line with no event field compares as the empty string and never
    // matches.
    for (auto& line : lines()) {
      if (line.value("event", "") == event && line.contains(key) && line[key] == value) return line;
    }
    return std::nullopt;
  }
  // Truncates the file, so later searches see only lines written after this point.
  void clear() const { std::ofstream(path_, std::ios::trunc).flush(); }

 private:
  std::string path_;
};

// Each test starts from resetEmpty and adds the devices it needs; tests that want the default
// machine call resetDefault themselves. TearDown also turns tracing off.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::machine().resetEmpty(); }
  void TearDown() override {
    sim::machine().setTraceFile("");
    sim::machine().resetEmpty();
  }
  sim::Machine& machine() { return sim::machine(); }
};

const AudioObjectPropertyAddress kDefaultInput{kAudioHardwarePropertyDefaultInputDevice,
                                               kAudioObjectPropertyScopeGlobal, 0};
const AudioObjectPropertyAddress kDevices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};

// Reads the default input as a 4-byte ID. If the read fails, the starting 0 is returned along with
// a test failure.
AudioObjectID readDefaultInput() {
  AudioObjectID id = 0;
  std::uint32_t size = sizeof id;
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDefaultInput, 0, nullptr, &size, &id), noErr);
  return id;
}

// Asks for the size first and allocates size / 4 IDs (for example, 8 bytes for two devices), then
// reads the list into them.
std::vector<AudioObjectID> readDevices() {
  std::uint32_t size = 0;
  EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size), noErr);
  std::vector<AudioObjectID> ids(size / 4);
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size, ids.data()), noErr);
  return ids;
}

// The default machine lists an input device first and an output device second; the output is both
// the default output and the system output. It reports OS 14.5, so 14.2.0 is met but 14.5.1 is
// not.
TEST_F(SimTest, DefaultMachine) {
  machine().resetDefault();
  const auto ids = readDevices();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(readDefaultInput(), ids[0]);
  EXPECT_EQ(machine().defaultOutput(), ids[1]);
  EXPECT_EQ(machine().defaultSystemOutput(), ids[1]);
  const auto v = operatingSystemVersion();
  EXPECT_EQ(v.majorVersion, 14);
  EXPECT_EQ(v.minorVersion, 5);
  EXPECT_TRUE(isOperatingSystemAtLeast(14, 2, 0));
  EXPECT_FALSE(isOperatingSystemAtLeast(14, 5, 1));
  EXPECT_EQ(authorizationStatus(), kAuthorizationStatusAuthorized);
  EXPECT_NE(mainDisplayID(), 0u);
  EXPECT_EQ(processIdentifier(), static_cast<std::int32_t>(::getpid()));
}

// Three bytes are offered for the rate. The buffer is filled with 0xAA so that any write past the
// third byte would show at bytes[3], and size comes back unchanged at 3.
TEST_F(SimTest, WritesNeverExceedTheGivenBytes) {
  const auto mic = machine().addDevice(DeviceSpec::input("Mic", "mic", 1));
  const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
  unsigned char bytes[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  std::uint32_t size = 3;
  EXPECT_EQ(AudioObjectGetPropertyData(mic, &rate, 0, nullptr, &size, bytes), noErr);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(bytes[3], 0xAA);
}

// Each successful UID read creates a string the caller must release: the live count rises by one
// and returns to where it was after stringRelease.
TEST_F(SimTest, StringReferencesAreOwnedByTheCaller) {
  const auto mic = machine().addDevice(DeviceSpec::input("Mic", "mic", 1));
  const auto before = stringLiveCount();
  const AudioObjectPropertyAddress uid{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0};
  StringRef s = nullptr;
  std::uint32_t size = sizeof s;
  ASSERT_EQ(AudioObjectGetPropertyData(mic, &uid, 0, nullptr, &size, &s), noErr);
  EXPECT_EQ(stringLiveCount(), before + 1);
  EXPECT_EQ(stringToStd(s), "mic");
  stringRelease(s);
  EXPECT_EQ(stringLiveCount(), before);
  // A short buffer gets nothing (and nothing leaks).
  size = 4;
  s = nullptr;
  // 4 bytes is less than sizeof s on a 64-bit build, so no reference fits: the call reports noErr
  // with size 0 and creates no string.
  EXPECT_EQ(AudioObjectGetPropertyData(mic, &uid, 0, nullptr, &size, &s), noErr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(stringLiveCount(), before);
}

TEST_F(SimTest, FaultsFireFromTheKthCallForNCalls) {
  machine().addDevice(DeviceSpec::input("Mic", "mic", 1));
  // The fault fails the devices size call on the system object with -9, twice, starting from the
  // second call.
  machine().addFault(
      Fault::failing(Operation::size, kAudioObjectSystemObject, kAudioHardwarePropertyDevices, -9, 2).fromCallNumber(2));
  std::vector<OSStatus> statuses;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t size = 0;
    statuses.push_back(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size));
  }
  // Calls 2 and 3 fail; call 4 is past the two firings.
  EXPECT_THAT(statuses, ::testing::ElementsAre(0, -9, -9, 0));
  // callCount counts every matching call, failed ones included, so all four.
  EXPECT_EQ(machine().callCount({Operation::size, kAudioObjectSystemObject, kAudioHardwarePropertyDevices, {}}), 4u);
}

TEST_F(SimTest, ListenersRunInOrderOnOneThreadAndMayReadProperties) {
  const auto mic = machine().addDevice(DeviceSpec::input("Mic", "mic", 1));
  const auto usb = machine().addDevice(DeviceSpec::input("USB", "usb", 1));
  std::mutex m;
  std::vector<AudioObjectID> seen;
  std::vector<std::thread::id> threads;
  // Reading a property inside the callback shows that a listener may call back into the machine.
  // The shared vectors are guarded because the callback runs on the notifier thread.
  auto block = makeListenerBlock([&](std::uint32_t n, const AudioObjectPropertyAddress* addresses) {
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(addresses[0].mSelector, kAudioHardwarePropertyDefaultInputDevice);
    const auto now = readDefaultInput();
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(now);
    threads.push_back(std::this_thread::get_id());
  });
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDefaultInput, block), noErr);
  machine().setDefaultInput(mic);
  machine().setDefaultInput(usb);
  // Waits until queued notifications have run, so both changes are recorded before the checks.
  machine().drainNotifications();
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], usb);
  // Both notices ran on one notifier thread, which is not the test thread.
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDefaultInput, block), noErr);
}

TEST_F(SimTest, ListenersAreRemovedByIdentity) {
  const auto mic = machine().addDevice(DeviceSpec::input("Mic", "mic", 1));
  std::atomic<int> calls{0};
  auto fn = [&](std::uint32_t, const AudioObjectPropertyAddress*) { ++calls; };
  auto block = makeListenerBlock(fn);
  // A second block around the same lambda is a distinct listener: removal matches the block
  // itself, not what it calls.
  auto lookalike = makeListenerBlock(fn);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDefaultInput, block), noErr);
  EXPECT_NE(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDefaultInput, lookalike), noErr);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDefaultInput, block), noErr);
  machine().setDefaultInput(mic);
  machine().drainNotifications();
  // No call arrives after the real block is removed, and no listener is left.
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(machine().listenerCount(), 0u);
}

TEST_F(SimTest, RemovalWaitsForAnInFlightCall) {
  const auto mic = machine().addDevice(DeviceSpec::input("Mic", "mic", 1));
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  // The listener sleeps 50 ms after signalling entry. A removal made during that time must not
  // return until the call has finished, which finished then shows.
  auto block = makeListenerBlock([&](std::uint32_t, const AudioObjectPropertyAddress*) {
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDefaultInput, block), noErr);
  machine().setDefaultInput(mic);
  entered.get_future().wait();
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDefaultInput, block), noErr);
  EXPECT_TRUE(finished.load());
}

TEST_F(SimTest, ABlockMayRemoveItselfOnTheNotifierThread) {
  const auto mic = machine().addDevice(DeviceSpec::input("Mic", "mic", 1));
  std::promise<OSStatus> removed;
  // Declared before the lambda, so the lambda can capture it by reference and pass itself to the
  // removal.
  AudioObjectPropertyListenerBlock block;
  std::mutex m;
  block = makeListenerBlock([&](std::uint32_t, const AudioObjectPropertyAddress*) {
    std::lock_guard<std::mutex> lock(m);
    removed.set_value(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDefaultInput, block));
  });
  {
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDefaultInput, block), noErr);
  }
  machine().setDefaultInput(mic);
  // A block removing itself from within its own callback gets noErr instead of waiting on its own
  // in-flight call.
  EXPECT_EQ(removed.get_future().get(), noErr);
  machine().drainNotifications();
  // The callback holds m while it uses block, and the test takes m before resetting block, so
  // block is never reset while the callback is still reading it.
  std::lock_guard<std::mutex> lock(m);
  block.reset();
}

// Removing usb, the default input, falls back to mic. Removing spk, the only output, leaves the
// default output at 0. The default input listener hears only the one change.
TEST_F(SimTest, RemovingADeviceReselectsDefaults) {
  const auto mic = machine().addDevice(DeviceSpec::input("Mic", "mic", 1));
  const auto usb = machine().addDevice(DeviceSpec::input("USB", "usb", 1));
  const auto spk = machine().addDevice(DeviceSpec::output("Speakers", "spk", 2));
  machine().setDefaultInput(usb);
  machine().setDefaultOutput(spk);
  std::atomic<int> calls{0};
  auto block = makeListenerBlock([&](std::uint32_t, const AudioObjectPropertyAddress*) { ++calls; });
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDefaultInput, block), noErr);
  machine().removeDevice(usb);
  machine().removeDevice(spk);
  machine().drainNotifications();
  EXPECT_EQ(machine().defaultInput(), mic);
  EXPECT_EQ(machine().defaultOutput(), 0u);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_THAT(readDevices(), ::testing::ElementsAre(mic));
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDefaultInput, block), noErr);
}

// Each refusal is checked in turn: an output-only device, an unknown ID, then a 2-byte write.
// After that, the valid 4-byte write of mic succeeds.
TEST_F(SimTest, SettingTheDefaultInput) {
  const auto mic = machine().addDevice(DeviceSpec::input("Mic", "mic", 1));
  const auto spk = machine().addDevice(DeviceSpec::output("Speakers", "spk", 2));
  AudioObjectID target = spk;
  EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &kDefaultInput, 0, nullptr, 4, &target),
            kAudioHardwareIllegalOperationError);
  target = 999;
  EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &kDefaultInput, 0, nullptr, 4, &target),
            kAudioHardwareBadDeviceError);
  target = mic;
  EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &kDefaultInput, 0, nullptr, 2, &target),
            kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &kDefaultInput, 0, nullptr, 4, &target), noErr);
  EXPECT_EQ(readDefaultInput(), mic);
}

// A scenario that sets only osVersion keeps the two default devices.
TEST_F(SimTest, ScenarioKeysReplaceTheDefaults) {
  ASSERT_EQ(machine().loadScenarioJson(R"({"osVersion": "13.0"})"), std::nullopt);
  EXPECT_EQ(operatingSystemVersion().minorVersion, 0);
  EXPECT_EQ(readDevices().size(), 2u);

  // A scenario with devices replaces the default ones: its single headset, which has input and
  // output channels, becomes both default input and system output. The microphone permission value
  // 7 is reported as given.
  ASSERT_EQ(machine().loadScenarioJson(R"({"devices": [
      {"name": "Headset", "uid": "hs", "transport": "blue", "inputChannels": 1, "outputChannels": 2,
       "nominalRate": 16000}],
      "permissions": {"microphone": 7}})"),
            std::nullopt);
  const auto ids = readDevices();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(readDefaultInput(), ids[0]);
  EXPECT_EQ(machine().defaultSystemOutput(), ids[0]);
  EXPECT_EQ(authorizationStatus(), 7);
}

// Each text is refused with a message, including texts that are only partly wrong. Examples: a
// fault with from 0, a timeline entry with neither at nor after or with both, and an unknown event
// or operation.
TEST_F(SimTest, InvalidScenariosAreRefusedAndChangeNothing) {
  const auto mic = machine().addDevice(DeviceSpec::input("Mic", "mic", 1));
  const char* invalid[] = {
      "{", "[1]", R"({"osVersion": 14})", R"({"osVersion": "14"})", R"({"devices": {}})",
      R"({"devices": [{"uid": "x"}]})", R"({"defaultInput": "nope"})",
      R"({"faults": [{"operation": "get"}]})", R"({"faults": [{"operation": "explode", "status": 1}]})",
      R"({"timeline": [{"at": 1, "event": "dance"}]})", R"({"clock": {"mode": "sideways"}})",
      R"({"permissions": {"screen": "maybe"}})",
      R"({"permissions": {"inputMonitoring": {"delay": "soon"}}})",
      R"({"faults": [{"operation": "allocateBuffer", "format": "double"}]})",
      R"({"faults": [{"operation": "convert", "status": "fine"}]})",
      R"({"faults": [{"operation": "sampleBuffer"}]})",
      R"({"faults": [{"operation": "createProcessTap"}]})",
      R"({"faults": [{"operation": "startEngine", "from": 0}]})",
      R"({"captureFaults": {"startDevice": {"times": 1}}})",
      R"({"captureFaults": {"ioBufferAllocation": 1}})",
      R"({"processes": [{"pid": 5, "inputDevice": 7}]})",
      R"({"timeline": [{"at": 1, "event": "startProcessInput", "pid": 99}]})",
      R"({"timeline": [{"at": 1, "event": "addFault", "fault": {"object": "nope", "operation": "get", "status": 1}}]})",
      R"({"timeline": [{"at": 1, "event": "addFault"}]})",
      R"({"timeline": [{"event": "stepWallClock", "seconds": 1}]})",
      R"({"timeline": [{"at": 1, "after": {"operation": "startEngine"}, "event": "stepWallClock", "seconds": 1}]})",
      R"({"timeline": [{"after": {"operation": "explode"}, "event": "stepWallClock", "seconds": 1}]})",
      R"({"timeline": [{"after": {"object": "nope", "operation": "get"}, "event": "stepWallClock", "seconds": 1}]})",
  };
  for (const char* text : invalid) {
    EXPECT_NE(machine().loadScenarioJson(text), std::nullopt) << text;
  }
  // The mic added before the refusals is still the only device, so no refused scenario changed the
  // machine.
  EXPECT_THAT(readDevices(), ::testing::ElementsAre(mic));
}

// Each limit of what a scenario may describe: the value at the limit loads, the next one
// beyond it is refused.
TEST_F(SimTest, ScenarioValuesLoadUpToTheirLimitsAndNoFurther) {
  struct Case {
    std::string name;
    std::string withinLimit;
    std::string beyond;
  };
  // mic wraps extra fields in one input device: mic with a nominalRate of 1000 yields a devices
  // list holding Mic, with uid MIC, one input channel and that rate.
  const auto mic = [](const std::string& fields) {
    return R"({"devices": [{"name": "Mic", "uid": "MIC", "inputChannels": 1)" + fields + "}]}";
  };
  // signal puts a clicks signal with the given fields on that device; timeline adds one timeline
  // entry alongside the same device.
  const auto signal = [&](const std::string& fields) { return mic(R"(, "signal": {"kind": "clicks")" + fields + "}"); };
  const auto timeline = [](const std::string& entry) {
    return R"({"devices": [{"name": "Mic", "uid": "MIC", "inputChannels": 1}], "timeline": [)" + entry + "]}";
  };
  // The pairs show these limits: rates from 1000 to 384000; 64 channels over all streams, so 32 +
  // 32 loads and 32 + 33 does not; times and delays up to 86400 seconds; and a clock factor up to
  // 1000.
  const Case cases[] = {
      {"LowestRate", mic(R"(, "nominalRate": 1000)"), mic(R"(, "nominalRate": 999.9)")},
      {"HighestRate", mic(R"(, "nominalRate": 384000)"), mic(R"(, "nominalRate": 384000.1)")},
      {"FormatRate", mic(R"(, "inputStreamFormat": {"sampleRate": 384000})"),
       mic(R"(, "inputStreamFormat": {"sampleRate": 1e15})")},
      {"TimelineRate", timeline(R"({"at": 1, "event": "setNominalRate", "device": "MIC", "rate": 384000})"),
       timeline(R"({"at": 1, "event": "setNominalRate", "device": "MIC", "rate": 384001})")},
      {"TimelineFormat",
       timeline(R"({"at": 1, "event": "setStreamFormat", "device": "MIC", "format": {"sampleRate": 1000, "channels": 64}})"),
       timeline(R"({"at": 1, "event": "setStreamFormat", "device": "MIC", "format": {"sampleRate": 1e300, "channels": 64}})")},
      {"ChannelsOfAllStreams", R"({"devices": [{"name": "Mic", "uid": "MIC", "inputStreams": [32, 32]}]})",
       R"({"devices": [{"name": "Mic", "uid": "MIC", "inputStreams": [32, 33]}]})"},
      {"ShortCyclesAmongLongOnes", mic(R"(, "bufferFrames": [512, 1])"), mic(R"(, "bufferFrames": [30, 1])")},
      {"ScreenCaptureBuffers", R"({"screenCaptureAudio": {"bufferFrames": 16}})",
       R"({"screenCaptureAudio": {"bufferFrames": 15}})"},
      {"ScreenCaptureStopDelay", R"({"screenCaptureAudio": {"stopDelay": 86400}})",
       R"({"screenCaptureAudio": {"stopDelay": 86401}})"},
      {"TapBuffers", mic(R"(, "tapBufferFrames": 65536)"), mic(R"(, "tapBufferFrames": [8, 8])")},
      {"ClockSkew", mic(R"(, "clockSkewPpm": -100000)"), mic(R"(, "clockSkewPpm": -100001)")},
      {"DefaultInputDelay", mic(R"(, "defaultInputDelay": 86400)"), mic(R"(, "defaultInputDelay": 86401)")},
      {"PermissionDelay", R"({"permissions": {"screen": {"delay": 86400}}})",
       R"({"permissions": {"screen": {"delay": 86401}}})"},
      {"PropertyFaultDelay", R"({"faults": [{"selector": "dIn ", "operation": "set", "delay": 86400}]})",
       R"({"faults": [{"selector": "dIn ", "operation": "set", "delay": 1e300}]})"},
      {"TimelineTime", timeline(R"({"at": 86400, "event": "stopSignal", "device": "MIC"})"),
       timeline(R"({"at": 86401, "event": "stopSignal", "device": "MIC"})")},
      {"ClockFactor", R"({"clock": {"mode": "accelerated", "factor": 1000}})",
       R"({"clock": {"mode": "accelerated", "factor": 1001}})"},
      {"Gain", signal(R"(, "gain": -1000)"), signal(R"(, "gain": 1e300)")},
      {"GainDb", signal(R"(, "gainDb": 60)"), signal(R"(, "gainDb": 61)")},
      {"ClickInterval", signal(R"(, "interval": 0.001)"), signal(R"(, "interval": 0.0009)")},
      {"Frequency", mic(R"(, "signal": {"kind": "sine", "frequency": 192000})"),
       mic(R"(, "signal": {"kind": "sine", "frequency": 192001})")},
      {"TimelineSound", timeline(R"({"at": 1, "event": "setSignal", "device": "MIC", "signal": {"kind": "chirp", "duration": 86400}})"),
       timeline(R"({"at": 1, "event": "setSignal", "device": "MIC", "signal": {"kind": "chirp", "duration": 1e-9}})")},
  };
  // SCOPED_TRACE names the failing case. Each within-limit text must load, and each beyond text
  // must be refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(machine().loadScenarioJson(c.withinLimit), std::nullopt);
    EXPECT_NE(machine().loadScenarioJson(c.beyond), std::nullopt);
  }
}

TEST_F(SimTest, ScenarioFaultsAndTimeline) {
  TraceFile trace;
  // The fault's status may be a four-character string rather than a number. The timeline removes
  // the built-in microphone and revokes microphone permission 0.05 s of machine time after load.
  ASSERT_EQ(machine().loadScenarioJson(R"({
      "faults": [{"object": "BuiltInSpeakerDevice", "selector": "slay", "scope": "outp", "operation": "get",
                  "status": "nope"}],
      "timeline": [{"at": 0.05, "event": "removeDevice", "device": "BuiltInMicrophoneDevice"},
                   {"at": 0.05, "event": "revokePermission", "permission": "microphone"}]})"),
            std::nullopt);
  const AudioObjectID speaker = *machine().deviceByUID("BuiltInSpeakerDevice");
  const AudioObjectPropertyAddress slay{kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, 0};
  // Room for four buffers, so the failure can only come from the fault and not from the size.
  std::vector<AudioBuffer> storage(4);
  std::uint32_t size = static_cast<std::uint32_t>(storage.size() * sizeof(AudioBuffer));
  EXPECT_EQ(AudioObjectGetPropertyData(speaker, &slay, 0, nullptr, &size, storage.data()),
            kAudioHardwareIllegalOperationError);

  // Timeline events run on their own, so the test polls until both have happened.
  ASSERT_TRUE(testing::eventually(
      [&] { return readDevices().size() == 1 && authorizationStatus() == kAuthorizationStatusDenied; }));
  EXPECT_THAT(readDevices(), ::testing::ElementsAre(speaker));
  // With its only input gone, the machine has no default input.
  EXPECT_EQ(machine().defaultInput(), 0u);
  // The events ran at their machine time, not when the scenario was loaded.
  const auto added = trace.first("deviceAdded", "uid", "BuiltInMicrophoneDevice");
  const auto removed = trace.first("deviceRemoved", "uid", "BuiltInMicrophoneDevice");
  ASSERT_TRUE(added && removed);
  // The add traced at load and the later removal are at least 0.05 s apart in trace time.
  EXPECT_GE((*removed)["t"].get<double>() - (*added)["t"].get<double>(), 0.05);
  EXPECT_TRUE(trace.first("permissionRevoked", "permission", "microphone"));
}

TEST_F(SimTest, InputMonitoringRequestIsAnsweredAfterItsDelayNeverInsideTheCall) {
  TraceFile trace;
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    sim::InputMonitoringPermission permission;
    permission.granted = false;
    permission.answer = answer;
    permission.delay = 1000.0;  // far beyond any stall of this thread: the clock is moved on below
    machine().setInputMonitoringPermission(permission);
    // The request returns false at once and preflight stays false: the answer only arrives after
    // the delay.
    EXPECT_FALSE(requestListenEventAccess());
    EXPECT_FALSE(preflightListenEventAccess());
    // Moving the machine clock on by the delay lets the answer arrive without a 1000 s wait.
    sim::detail::advanceClockTo(monotonicNow() + 1000.0);
    ASSERT_TRUE(testing::eventually([&] { return trace.first("permissionAnswered", "granted", answer).has_value(); }));
    EXPECT_EQ(preflightListenEventAccess(), answer);
    // Clearing the trace keeps the next round from finding this round's answer.
    trace.clear();
  }
  // One request per round.
  EXPECT_EQ(machine().permissionRequestCount(), 2u);
}

TEST_F(SimTest, AStreamAskedToStopGoesOnUntilItsStopDelayHasPassed) {
  TraceFile trace;
  ASSERT_EQ(machine().loadScenarioJson(R"({"screenCaptureAudio": {"stopDelay": 1000}})"), std::nullopt);
  StreamConfiguration configuration;
  configuration.capturesAudio = true;
  auto stream = Stream::create(ContentFilter::initWithDisplay(Display{1, 100, 100}, {}, {}), configuration, {});
  ASSERT_TRUE(stream);
  std::promise<void> started;
  stream->startCapture([&](std::optional<PlatformError>) { started.set_value(); });
  started.get_future().wait();
  const auto stopsTraced = [&] {
    std::size_t n = 0;
    for (const auto& line : trace.lines()) n += line.value("event", "") == "streamStopped" ? 1U : 0U;
    return n;
  };

  std::promise<std::optional<PlatformError>> stopped;
  auto done = stopped.get_future();
  stream->stopCapture([&](std::optional<PlatformError> error) { stopped.set_value(std::move(error)); });
  // With a 1000 s stop delay, the completion has not come within 50 ms of real time, and nothing
  // has been traced.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(stopsTraced(), 0u);
  // Advancing the clock past the delay lets the stop complete without error, traced exactly once.
  sim::detail::advanceClockTo(monotonicNow() + 1000.0);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(done.get().has_value());
  EXPECT_EQ(stopsTraced(), 1u);
  // Sets the stop delay back to 0, so later tests stop without waiting.
  sim::setScreenCaptureStopDelay(0);
}

const AudioObjectPropertyAddress kRunningSomewhere{kAudioDevicePropertyDeviceIsRunningSomewhere,
                                                   kAudioObjectPropertyScopeGlobal, 0};
const AudioObjectPropertyAddress kRunning{kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal, 0};

// Starts at 99, neither 0 nor 1, so a read that wrote nothing cannot pass as either.
std::uint32_t readFlag(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  std::uint32_t flag = 99;
  std::uint32_t size = sizeof flag;
  EXPECT_EQ(AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &flag), noErr);
  return flag;
}

TEST_F(SimTest, AProcessTakesInputFromItsOwnDeviceOrTheDefaultInput) {
  const auto mic = machine().addDevice(DeviceSpec::input("Mic", "mic", 1));
  const auto usb = machine().addDevice(DeviceSpec::input("USB", "usb", 1));
  machine().setDefaultInput(mic);
  const auto recorder = machine().addProcess(sim::ProcessSpec{501, "com.example.recorder", false, false, "", {}});
  const auto caller = machine().addProcess(sim::ProcessSpec{502, "com.example.caller", false, false, "", {}});
  std::atomic<int> usbChanges{0};
  std::atomic<int> recorderChanges{0};
  auto onUsb = makeListenerBlock([&](std::uint32_t, const AudioObjectPropertyAddress*) { ++usbChanges; });
  auto onRecorder = makeListenerBlock([&](std::uint32_t, const AudioObjectPropertyAddress*) { ++recorderChanges; });
  const AudioObjectPropertyAddress runningInput{kAudioProcessPropertyIsRunningInput, kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(usb, &kRunningSomewhere, onUsb), noErr);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(recorder, &runningInput, onRecorder), noErr);

  // The recorder runs input on usb, named by UID: its own flag and usb's running-somewhere flag
  // rise, while mic's does not.
  machine().setProcessRunningInput(recorder, true, std::string("usb"));
  EXPECT_EQ(readFlag(recorder, runningInput), 1u);
  EXPECT_EQ(readFlag(usb, kRunningSomewhere), 1u);
  EXPECT_EQ(readFlag(mic, kRunningSomewhere), 0u);
  EXPECT_EQ(readFlag(usb, kRunning), 0u) << "another process's input is not this process's I/O";
  // With no device named, the caller's input counts against the default input, mic.
  machine().setProcessRunningInput(caller, true);  // no device of its own: the default input
  EXPECT_EQ(readFlag(mic, kRunningSomewhere), 1u);
  machine().setProcessRunningInput(recorder, false);
  EXPECT_EQ(readFlag(usb, kRunningSomewhere), 0u);
  machine().drainNotifications();
  // usb changed twice, on and off, and the recorder's flag also changed twice.
  EXPECT_EQ(usbChanges.load(), 2);
  EXPECT_EQ(recorderChanges.load(), 2);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(usb, &kRunningSomewhere, onUsb), noErr);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(recorder, &runningInput, onRecorder), noErr);
}

// start marks the engine's input device as running both for this process and somewhere. A second
// stop changes nothing. A stop after resetDefault must not clear the flag on the new machine's
// microphone.
TEST_F(SimTest, TheRunningEngineCountsOnItsInputDevice) {
  machine().resetDefault();
  const AudioObjectID mic = *machine().deviceByUID("BuiltInMicrophoneDevice");
  auto engine = AudioEngine::create();
  engine->inputNode();
  EXPECT_EQ(readFlag(mic, kRunning), 0u);
  engine->start();
  EXPECT_EQ(readFlag(mic, kRunning), 1u);
  EXPECT_EQ(readFlag(mic, kRunningSomewhere), 1u);
  engine->stop();
  engine->stop();
  EXPECT_EQ(readFlag(mic, kRunning), 0u);
  EXPECT_EQ(readFlag(mic, kRunningSomewhere), 0u);
  engine->start();
  machine().resetDefault();  // a stop after a reset leaves the new machine's devices alone
  engine->stop();
  EXPECT_EQ(readFlag(*machine().deviceByUID("BuiltInMicrophoneDevice"), kRunning), 0u);
}

TEST_F(SimTest, TimelineStartsAndStopsAProcesssInput) {
  TraceFile trace;
  ASSERT_EQ(machine().loadScenarioJson(R"({
      "devices": [{"name": "Mic", "uid": "mic", "inputChannels": 1}, {"name": "USB", "uid": "usb", "inputChannels": 1}],
      "processes": [{"pid": 501, "bundleId": "com.example.recorder"}],
      "timeline": [{"at": 0, "event": "startProcessInput", "pid": 501, "device": "usb"},
                   {"at": 0.05, "event": "stopProcessInput", "pid": 501}]})"),
            std::nullopt);
  // Waits for the stop trace line, which follows the start at time 0 and the stop at 0.05.
  ASSERT_TRUE(testing::eventually([&] { return trace.first("processInputStopped", "pid", 501).has_value(); }));
  const auto started = trace.first("processInputStarted", "pid", 501);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["device"], "usb");
  EXPECT_EQ(readFlag(*machine().deviceByUID("usb"), kRunningSomewhere), 0u);
}

// An entry may wait for a call instead of a time: it runs once the k-th such call has been
// made, whether a property call or a call of another fault point.
TEST_F(SimTest, TimelineEntriesThatWaitForACall) {
  // The first entry waits for the second devices-size call on the system object, and readDevices
  // makes one such call per use. The second entry waits for the first process tap creation.
  ASSERT_EQ(machine().loadScenarioJson(R"({"timeline": [
      {"after": {"object": "system", "selector": "dev#", "operation": "size", "from": 2},
       "event": "removeDevice", "device": "BuiltInMicrophoneDevice"},
      {"after": {"operation": "createProcessTap"}, "event": "revokePermission", "permission": "microphone"}]})"),
            std::nullopt);
  EXPECT_EQ(readDevices().size(), 2u) << "the first call";
  EXPECT_EQ(authorizationStatus(), kAuthorizationStatusAuthorized);
  // This second size call triggers the removal, which runs afterwards, so the count is polled.
  readDevices();
  ASSERT_TRUE(testing::eventually([&] { return readDevices().size() == 1; }));

  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(CATapDescription::monoGlobalTapButExcludeProcesses({}), &tap), noErr)
      << "the call waited for goes on unharmed";
  ASSERT_TRUE(testing::eventually([&] { return authorizationStatus() == kAuthorizationStatusDenied; }));
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
}

TEST_F(SimTest, FaultsAddedOnTheTimelineAndFaultsOnTapsAndAggregates) {
  // Faults keyed by object kind, tap or aggregate, apply to objects made later. The two timeline
  // faults are added at time 0, so the checks poll until they are in force.
  ASSERT_EQ(machine().loadScenarioJson(R"({
      "faults": [{"object": "tap", "selector": "tfmt", "operation": "get", "status": -3},
                 {"object": "aggregate", "selector": "nsrt", "operation": "get", "status": -4}],
      "timeline": [{"at": 0, "event": "addFault",
                    "fault": {"object": "BuiltInSpeakerDevice", "selector": "nsrt", "operation": "get", "status": -5}},
                   {"at": 0, "event": "addFault", "fault": {"operation": "allocateBuffer", "times": 1}}]})"),
            std::nullopt);
  const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
  const AudioObjectPropertyAddress tapFormat{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal, 0};
  auto read = [](AudioObjectID object, const AudioObjectPropertyAddress& address) {
    std::byte bytes[64];
    std::uint32_t size = sizeof bytes;
    return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, bytes);
  };
  const AudioObjectID speaker = *machine().deviceByUID("BuiltInSpeakerDevice");
  const AudioObjectID mic = *machine().deviceByUID("BuiltInMicrophoneDevice");
  ASSERT_TRUE(testing::eventually([&] { return read(speaker, rate) == -5; }));
  EXPECT_EQ(read(mic, rate), noErr);
  const auto format = *AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 48000, 1, false);
  // The allocateBuffer fault fires once: the poll uses up that firing, and the next allocation
  // succeeds.
  ASSERT_TRUE(testing::eventually([&] { return PcmBuffer::create(format, 8) == nullptr; }));
  EXPECT_NE(PcmBuffer::create(format, 8), nullptr) << "the added fault fires once";

  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(CATapDescription::monoGlobalTapButExcludeProcesses({}), &tap), noErr);
  AudioObjectID aggregate = 0;
  ASSERT_EQ(AudioHardwareCreateAggregateDevice({{kAudioAggregateDeviceUIDKey, makeUUIDString()}}, &aggregate), noErr);
  EXPECT_EQ(read(tap, tapFormat), -3);
  EXPECT_EQ(read(aggregate, rate), -4);
  // The aggregate has no tap format property at all, so the call reports an unknown property
  // rather than a fault.
  EXPECT_EQ(read(aggregate, tapFormat), kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), noErr);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
}

TEST_F(SimTest, ScenariosNestedTooDeepAreRefusedBeforeTheyAreParsed) {
  // nested(d) wraps d - 1 empty arrays in one object, d levels in all: nested(64) is the note key
  // followed by 63 opening and 63 closing brackets.
  auto nested = [](int depth) {
    return R"({"note": )" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  };
  EXPECT_EQ(machine().loadScenarioJson(nested(64)), std::nullopt);
  // One level past the limit is refused with this message.
  EXPECT_EQ(machine().loadScenarioJson(nested(65)), "arrays and objects nested deeper than 64 levels");
  // 200000 levels are refused by the same depth check, before any parser sees them.
  EXPECT_EQ(machine().loadScenarioJson(nested(200000)), "arrays and objects nested deeper than 64 levels");
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_EQ(machine().loadScenarioJson(R"({"note": "\")" + std::string(100, '[') + R"("})"), std::nullopt);
}

TEST_F(SimTest, PermissionRequestAnswersOnceOnAnotherThread) {
  // The accelerated clock shortens the permission's answer delay in real time. The answer comes on
  // another thread, and the status stays not determined until then.
  machine().setClock(sim::ClockMode::accelerated, 20.0);
  machine().setMicrophonePermission(sim::MicrophonePermission{0, true, 2.0, false});
  std::promise<std::pair<bool, std::thread::id>> answer;
  requestAccess([&](bool granted) { answer.set_value({granted, std::this_thread::get_id()}); });
  // Until the user answers, the status is still undecided.
  EXPECT_EQ(authorizationStatus(), kAuthorizationStatusNotDetermined);
  const auto [granted, thread] = answer.get_future().get();
  EXPECT_TRUE(granted);
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(authorizationStatus(), kAuthorizationStatusAuthorized);
  EXPECT_EQ(machine().permissionRequestCount(), 1u);
}

TEST_F(SimTest, ShareableContentOutcomes) {
  // Displays 7 and 9, with 9 as main. Each outcome is checked in turn, and only granted gives
  // content, listing both displays.
  machine().setDisplays({{7, 1920, 1080}, {9, 800, 600}}, 9);
  struct Case {
    sim::ScreenPermission::Result result;
    std::optional<std::int64_t> code;
  };
  const Case cases[] = {{sim::ScreenPermission::Result::granted, std::nullopt},
                        {sim::ScreenPermission::Result::declined, kSCStreamErrorUserDeclined},
                        {sim::ScreenPermission::Result::error, -3802}};
  for (const auto& c : cases) {
    sim::ScreenPermission p;
    p.result = c.result;
    machine().setScreenPermission(p);
    std::promise<std::pair<std::optional<ShareableContent>, std::optional<PlatformError>>> done;
    getShareableContent([&](auto content, auto error) { done.set_value({content, error}); });
    const auto [content, error] = done.get_future().get();
    if (c.code) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->code, *c.code);
      EXPECT_FALSE(content.has_value());
    } else {
      ASSERT_TRUE(content.has_value());
      EXPECT_EQ(content->displays.size(), 2u);
    }
  }
  EXPECT_EQ(mainDisplayID(), 9u);
}

// Property reads, listener changes, device changes and default changes from several threads
// at once (ThreadSanitizer checks the machine's locking; the end state checks the model).
TEST_F(SimTest, ConcurrentCallsKeepTheModelConsistent) {
  const auto mic = machine().addDevice(DeviceSpec::input("Mic", "mic", 1));
  std::atomic<int> notified{0};
  auto block = makeListenerBlock([&](std::uint32_t, const AudioObjectPropertyAddress*) {
    readDevices();
    ++notified;
  });
  // Every add and removal of a device notifies this listener on the system object, and the
  // listener reads the device list again from inside the callback.
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDevices, block), noErr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Three readers list the devices, read and release each name, and read the default input until
  // stopped, while devices come and go underneath them.
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      const AudioObjectPropertyAddress name{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
      while (!stop) {
        for (AudioObjectID id : readDevices()) {
          StringRef s = nullptr;
          std::uint32_t size = sizeof s;
          if (AudioObjectGetPropertyData(id, &name, 0, nullptr, &size, &s) == noErr) stringRelease(s);
        }
        readDefaultInput();
      }
    });
  }
  // 200 add-and-remove pairs of a second listener run alongside the notifications.
  std::thread listenerChurn([&] {
    for (int i = 0; i < 200; ++i) {
      auto other = makeListenerBlock([](std::uint32_t, const AudioObjectPropertyAddress*) {});
      EXPECT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDefaultInput, other), noErr);
      EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDefaultInput, other), noErr);
    }
  });
  // 100 rounds: add a device, make it the default input, then remove it, which reselects mic. 100
  // adds plus 100 removals give the 200 notices counted below.
  for (int i = 0; i < 100; ++i) {
    const auto usb = machine().addDevice(DeviceSpec::input("USB", "usb" + std::to_string(i), 1));
    AudioObjectID target = usb;
    EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &kDefaultInput, 0, nullptr, 4, &target), noErr);
    machine().removeDevice(usb);
  }
  // Readers stop only after the churn and the device rounds are done, and notifications are
  // drained before counting.
  listenerChurn.join();
  stop = true;
  for (auto& t : readers) t.join();
  machine().drainNotifications();
  EXPECT_EQ(notified.load(), 200);  // every add and every removal of a device
  EXPECT_THAT(readDevices(), ::testing::ElementsAre(mic));
  EXPECT_EQ(readDefaultInput(), mic);
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDevices, block), noErr);
  EXPECT_EQ(machine().listenerCount(), 0u);
}

TEST_F(SimTest, AcceleratedClockRunsFaster) {
  // At factor 100, sleeping 2 s of machine time moves the monotonic clock at least 2 s and the
  // wall clock at least 1.9 s. wallStart is checked to be large, so the wall clock is an absolute
  // time.
  machine().setClock(sim::ClockMode::accelerated, 100.0);
  const double start = monotonicNow();
  const double wallStart = wallClockNow();
  sleepFor(2.0);
  EXPECT_GE(monotonicNow() - start, 2.0);
  EXPECT_GE(wallClockNow() - wallStart, 1.9);
  EXPECT_GT(wallStart, 1.6e9);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  const double before = monotonicNow();
  // A wait whose predicate never holds times out after 1 s of machine time and returns false.
  EXPECT_FALSE(waitFor(cv, lock, 1.0, [] { return false; }));
  EXPECT_GE(monotonicNow() - before, 1.0);
}

TEST_F(SimTest, TraceRecordsCallsAndStateChanges) {
  // Writes the trace to a path directly, then checks that calls, device and default changes, and
  // permission requests all appear in it.
  char path[] = "/tmp/kestrix-sim-trace-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  machine().setTraceFile(path);
  const auto mic = machine().addDevice(DeviceSpec::input("Mic", "mic", 1));
  AudioObjectID target = mic;
  AudioObjectSetPropertyData(kAudioObjectSystemObject, &kDefaultInput, 0, nullptr, 4, &target);
  // With this permission a request is answered with false, which the request callback then
  // receives.
  machine().setMicrophonePermission(sim::MicrophonePermission{0, false, 0, false});
  std::promise<bool> answered;
  requestAccess([&](bool granted) { answered.set_value(granted); });
  EXPECT_FALSE(answered.get_future().get());
  // Tracing is turned off before the file is read, so nothing more is written while it is being
  // read.
  machine().setTraceFile("");
  std::string all;
  if (std::FILE* f = std::fopen(path, "rb")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) all.append(buffer, n);
    std::fclose(f);
  }
  std::remove(path);
  EXPECT_THAT(all, ::testing::HasSubstr(R"("event":"deviceAdded")"));
  EXPECT_THAT(all, ::testing::HasSubstr(R"("event":"defaultDeviceChanged","which":"input")"));
  EXPECT_THAT(all, ::testing::HasSubstr(R"("call":"AudioObjectSetPropertyData","object":1,"selector":"dIn ")"));
  EXPECT_THAT(all, ::testing::HasSubstr(R"("event":"permissionRequested","permission":"microphone")"));
}

}  // namespace
}  // namespace kestrix
