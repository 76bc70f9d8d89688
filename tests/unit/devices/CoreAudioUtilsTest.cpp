/*
 * Tests the CoreAudio helper layer against a simulated machine: how property addresses render as
 * text, typed property reads, device and process id lists, channel counts, single-value reads, and
 * setting and waiting for the default input. It also covers finding a device from an audio unit or
 * a UID. Each fixture test starts from an empty machine holding a mono input and a stereo output,
 * both set as defaults. Tests inject faults into the machine so that size, get or set calls fail,
 * report odd sizes or deliver fewer bytes. They then compare the result, the exact thrown text or
 * the captured standard output.
 */
#include "devices/CoreAudioUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "devices/AudioCaptureError.h"
#include "platform/Clock.h"
#include "DevicesTestSupport.h"
#include "support/Eventually.h"

namespace kestrix {
namespace {

using namespace kestrix::platform;
using kestrix::testing::CapturedStream;
using sim::CallCountFilter;
using sim::DeviceSpec;
using sim::Fault;
using sim::Operation;

// Gives every test a known machine: a one-channel input and a two-channel output made the system
// defaults, added in that order so the device list reads mic then speakers.
class CoreAudioUtilsTest : public kestrix::testing::SimMachineTest {
 protected:
  void SetUp() override {
    SimMachineTest::SetUp();
    mic = machine().addDevice(DeviceSpec::input("Built-in Microphone", "mic-uid", 1));
    speakers = machine().addDevice(DeviceSpec::output("Built-in Speakers", "spk-uid", 2));
    machine().setDefaultInput(mic);
    machine().setDefaultSystemOutput(speakers);
  }
  // Zero until SetUp runs; the tests below also use id 0 to mean "no default device".
  AudioObjectID mic = 0;
  AudioObjectID speakers = 0;
};

// Returns the message of a TextError thrown by fn, or a marker text when fn returns normally; any
// other exception type propagates and fails the test.
std::string thrownText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const TextError& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// Global scope with element 0 (kAudioObjectPropertyElementMain), which describe renders as the
// ".../glob/main" suffix.
AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// ---- address texts ----

TEST(AddressTextTest, RendersSelectorScopeAndElement) {
  struct Case {
    AudioObjectPropertyAddress address;
    std::string text;
  };
  // Selector and scope each render as their four bytes, most significant first. Element 0 renders
  // as "main", while element 1 renders as its raw four bytes: three NULs then 0x01, hence the
  // length-14 std::string that keeps the NULs. Bytes that do not form valid UTF-8 each become EF
  // BF BD (U+FFFD).
  const Case cases[] = {
      {{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0}, "nsrt/glob/main"},
      {{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput, 0}, "sfmt/outp/main"},
      {{kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, 0}, "dIn /glob/main"},
      {{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 1},
       std::string("nsrt/glob/\0\0\0\x01", 14)},
      // Invalid UTF-8 bytes become U+FFFD each.
      {{0xFF61626Cu, kAudioObjectPropertyScopeGlobal, 0}, "\xEF\xBF\xBD" "abl/glob/main"},
      // A truncated three-byte sequence: each of its bytes becomes U+FFFD.
      {{0xE282616Cu, kAudioObjectPropertyScopeGlobal, 0}, "\xEF\xBF\xBD\xEF\xBF\xBD" "al/glob/main"},
      // A valid two-byte sequence stays whole.
      {{0xC3A96162u, kAudioObjectPropertyScopeInput, 0}, "\xC3\xA9" "ab/inpt/main"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.address), c.text);
  // A bare four-char code renders the same way, without scope or element parts.
  EXPECT_EQ(fourCharText(kAudioDeviceTransportTypeBluetoothLE), "blea");
}

// ---- typed read ----

TEST_F(CoreAudioUtilsTest, TypedReadFailuresCarryAddressAndStatus) {
  const auto nsrt = global(kAudioDevicePropertyNominalSampleRate);
  // A failing size query throws the "reading data size" text, with the status in signed decimal.
  machine().addFault(Fault::failing(Operation::size, mic, kAudioDevicePropertyNominalSampleRate, -1));
  EXPECT_EQ(thrownText([&] { AudioObject{mic}.read<double>(nsrt, 0.0); }),
            "Error reading data size for nsrt/glob/main: -1");
  machine().clearFaults();
  // Here the size query succeeds and only the get fails, so the text switches to "reading data"
  // and carries that call's status.
  machine().addFault(Fault::failing(Operation::get, mic, kAudioDevicePropertyNominalSampleRate, kAudioHardwareUnknownPropertyError));
  EXPECT_EQ(thrownText([&] { AudioObject{mic}.read<double>(nsrt, 0.0); }),
            "Error reading data for nsrt/glob/main: 2003332927");
  // A missing object reports the platform's status.
  EXPECT_EQ(thrownText([&] { AudioObject{999}.read<std::uint32_t>(global(kAudioDevicePropertyTransportType), 0); }),
            "Error reading data size for tran/glob/main: " + std::to_string(kAudioHardwareBadObjectError));
}

TEST_F(CoreAudioUtilsTest, TypedReadKeepsDefaultForBytesNotDelivered) {
  const AudioObject device{mic};
  // A property reporting 0 bytes gives the default of every type.
  machine().addFault(Fault::reportingSize(mic, std::nullopt, 0));
  // The null-object fault makes every property of the mic report zero bytes, so each read below
  // returns its own fallback unchanged.
  EXPECT_EQ(device.read<std::uint32_t>(global(kAudioDevicePropertyTransportType), 77u), 77u);
  EXPECT_EQ(device.read<std::int32_t>(global(kAudioDevicePropertyTransportType), -5), -5);
  EXPECT_EQ(device.read<double>(global(kAudioDevicePropertyNominalSampleRate), 1.5), 1.5);
  EXPECT_EQ(device.read<StringRef>(global(kAudioDevicePropertyDeviceUID), nullptr), nullptr);
  AudioStreamBasicDescription fallback;
  fallback.mSampleRate = 9;
  EXPECT_EQ(device.read<AudioStreamBasicDescription>(
                {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0}, fallback),
            fallback);
  machine().clearFaults();

  // A partial fill: two bytes of 'bltn' arrive (little-endian), the rest stays default.
  machine().addFault(Fault::delivering(mic, kAudioDevicePropertyTransportType, 2));
  // With a default of 0xFFFFFFFF, the two delivered bytes replace only the low half on a
  // little-endian machine. The upper half keeps 0xFFFF from the default, giving 0xFFFF746E.
  EXPECT_EQ(device.read<std::uint32_t>(global(kAudioDevicePropertyTransportType), 0xFFFFFFFFu), 0xFFFF746Eu);
}

TEST_F(CoreAudioUtilsTest, TypedReadNeverOffersMoreThanItsStorage) {
  // The platform reports far more than the value's width; the read offers only the width
  // (AddressSanitizer would catch a write past the storage).
  machine().addFault(Fault::reportingSize(mic, kAudioDevicePropertyNominalSampleRate, 4096));
  // The read still returns the simulated 48 kHz rate, so an oversize report neither fails the read
  // nor widens what is written.
  EXPECT_EQ(AudioObject{mic}.read<double>(global(kAudioDevicePropertyNominalSampleRate), 0.0), 48000.0);
}

TEST_F(CoreAudioUtilsTest, TypedReadOfValues) {
  const AudioObject device{mic};
  // DeviceSpec::input without a transport argument yields a built-in device.
  EXPECT_EQ(device.read<std::uint32_t>(global(kAudioDevicePropertyTransportType), 0), kAudioDeviceTransportTypeBuiltIn);
  // A string read hands the caller an owned reference: the live count returns to its earlier value
  // only after stringRelease.
  const auto before = stringLiveCount();
  StringRef uid = device.read<StringRef>(global(kAudioDevicePropertyDeviceUID), nullptr);
  ASSERT_NE(uid, nullptr);
  EXPECT_EQ(stringToStd(uid), "mic-uid");
  stringRelease(uid);
  EXPECT_EQ(stringLiveCount(), before);
  // Input scope with element 0 gives the mic's stream format: one channel at the simulated 48000
  // Hz.
  const auto format = device.read<AudioStreamBasicDescription>(
      {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0}, AudioStreamBasicDescription{});
  EXPECT_EQ(format.mSampleRate, 48000.0);
  EXPECT_EQ(format.mChannelsPerFrame, 1u);
}

// ---- id lists ----

TEST_F(CoreAudioUtilsTest, IdListsKeepOnlyFilledNonZeroIds) {
  // Ids come back in the order the devices were added.
  EXPECT_THAT(AudioObject::readAllDeviceIDs(), ::testing::ElementsAre(mic, speakers));

  // Only 4 bytes, one id, are delivered, so the list holds just the first device, whatever size
  // was reported.
  machine().addFault(Fault::delivering(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 4, 1));
  EXPECT_THAT(AudioObject::readAllDeviceIDs(), ::testing::ElementsAre(mic));

  // A size that is not a multiple of 4 sizes the array in whole ids.
  machine().addFault(Fault::reportingSize(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 7, 1));
  // 7 bytes hold one whole 4-byte id, so one id remains. The 3 bytes below hold none, and the
  // result is an empty list rather than an error.
  EXPECT_THAT(AudioObject::readAllDeviceIDs(), ::testing::ElementsAre(mic));
  machine().addFault(Fault::reportingSize(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 3, 1));
  EXPECT_TRUE(AudioObject::readAllDeviceIDs().empty());
}

TEST_F(CoreAudioUtilsTest, IdListFailureTexts) {
  struct Case {
    AudioObjectPropertySelector selector;
    Operation operation;
    std::function<void()> call;
    std::string text;
  };
  // The device-list texts use a fixed phrase, while the process-list texts name the property; both
  // put the status in parentheses.
  const Case cases[] = {
      {kAudioHardwarePropertyDevices, Operation::size, [] { AudioObject::readAllDeviceIDs(); },
       "Failed to get size for audio device list (Error: -50)"},
      {kAudioHardwarePropertyDevices, Operation::get, [] { AudioObject::readAllDeviceIDs(); },
       "Failed to get audio device list (Error: -50)"},
      {kAudioHardwarePropertyProcessObjectList, Operation::size, [] { AudioObject::readProcessObjectIDs(); },
       "Failed to get size for kAudioHardwarePropertyProcessObjectList (Error: -50)"},
      {kAudioHardwarePropertyProcessObjectList, Operation::get, [] { AudioObject::readProcessObjectIDs(); },
       "Failed to get data for kAudioHardwarePropertyProcessObjectList (Error: -50)"},
  };
  for (const auto& c : cases) {
    // Clearing first means each case sees only its own fault.
    machine().clearFaults();
    machine().addFault(Fault::failing(c.operation, kAudioObjectSystemObject, c.selector, -50));
    EXPECT_EQ(thrownText(c.call), c.text);
  }
}

TEST_F(CoreAudioUtilsTest, ProcessObjectList) {
  const auto p = machine().addProcess(sim::ProcessSpec{123, "com.example.app", true, false, ""});
  // The added process is the only entry in the process list, and its PID and running-input
  // property read back through the generic typed read.
  EXPECT_THAT(AudioObject::readProcessObjectIDs(), ::testing::ElementsAre(p));
  EXPECT_EQ(AudioObject{p}.read<std::int32_t>(global(kAudioProcessPropertyPID), 0), 123);
  EXPECT_EQ(AudioObject{p}.read<std::uint32_t>(global(kAudioProcessPropertyIsRunningInput), 0), 1u);
}

// ---- channel counts ----

TEST_F(CoreAudioUtilsTest, ChannelCounts) {
  DeviceSpec multi = DeviceSpec::input("Interface", "iface", 0);
  // The input scope sums the channels of every input stream, 2 + 3 = 5. The output scope has one
  // stream of 4, and the output-only speakers count 0 input channels.
  multi.inputStreams = {2, 3};
  multi.outputStreams = {4};
  const auto iface = machine().addDevice(multi);
  EXPECT_EQ(detail::countChannels(iface, kAudioObjectPropertyScopeInput), 5);
  EXPECT_EQ(detail::countChannels(iface, kAudioObjectPropertyScopeOutput), 4);
  EXPECT_EQ(detail::countChannels(speakers, kAudioObjectPropertyScopeInput), 0);

  // Only whole buffer descriptions inside the delivered bytes are summed.
  machine().addFault(Fault::delivering(iface, kAudioDevicePropertyStreamConfiguration, static_cast<std::uint32_t>(audioBufferListSize(1)), 1).inScope(kAudioObjectPropertyScopeInput));
  // Delivering exactly audioBufferListSize(1) bytes leaves only the first stream description, so
  // just its 2 channels count.
  EXPECT_EQ(detail::countChannels(iface, kAudioObjectPropertyScopeInput), 2);
  machine().addFault(Fault::delivering(iface, kAudioDevicePropertyStreamConfiguration, 2, 1).inScope(kAudioObjectPropertyScopeInput));
  // Two bytes cannot hold even one buffer description, so the count is 0 rather than an error.
  EXPECT_EQ(detail::countChannels(iface, kAudioObjectPropertyScopeInput), 0);
  // A reported size larger than the data is fine too.
  machine().addFault(Fault::reportingSize(iface, kAudioDevicePropertyStreamConfiguration, 1000, 1).inScope(kAudioObjectPropertyScopeInput));
  // A reported size of 1000 bytes exceeds the data; the count still comes from the real streams,
  // 5.
  EXPECT_EQ(detail::countChannels(iface, kAudioObjectPropertyScopeInput), 5);

  // A failing size query gives 0; a failing data query throws.
  machine().addFault(Fault::failing(Operation::size, iface, kAudioDevicePropertyStreamConfiguration, -1).inScope(kAudioObjectPropertyScopeInput));
  EXPECT_EQ(detail::countChannels(iface, kAudioObjectPropertyScopeInput), 0);
  machine().addFault(Fault::failing(Operation::get, iface, kAudioDevicePropertyStreamConfiguration, -5).inScope(kAudioObjectPropertyScopeOutput));
  // The thrown text names the device id in decimal and the scope as its four-char code.
  EXPECT_EQ(thrownText([&] { detail::countChannels(iface, kAudioObjectPropertyScopeOutput); }),
            "Failed to get stream configuration for device ID " + std::to_string(iface) + ", scope outp (Error: -5)");
}

// ---- sizes no machine has ----

// A size query answering more than any machine has fails as a failed size query does (with
// the call's own status), without storage sized from it; the largest accepted size still reads.
TEST_F(CoreAudioUtilsTest, SizesNoMachineHasFailLikeAFailedSizeQuery) {
  struct Case {
    std::string name;
    AudioObjectPropertySelector selector;
    std::uint32_t reportedSize;
    std::function<std::string()> read;  // what the read gives, or the text it throws
    std::string expected;
  };
  // Space-joins ids so list results and thrown texts compare as strings in one case table.
  const auto ids = [](std::vector<AudioObjectID> list) {
    std::string text;
    for (auto id : list) text += std::to_string(id) + " ";
    return text;
  };
  const std::string allDevices = ids({mic, speakers});
  const auto devices = [&] { return ids(AudioObject::readAllDeviceIDs()); };
  const auto processes = [&] { return ids(AudioObject::readProcessObjectIDs()); };
  const auto outputs = [&] { return std::to_string(detail::countChannels(speakers, kAudioObjectPropertyScopeOutput)); };
  // Wraps a reader so that the case yields the text it throws instead of its value.
  const auto thrown = [](std::function<std::string()> read) {
    return [read] { return thrownText([&] { read(); }); };
  };
  // The device list accepts at most 65536 ids of 4 bytes. One more id fails like a failed size
  // query, with status 0 because the platform call itself succeeded. Stream configuration is
  // capped at 64 KiB: above the cap countChannels returns 0, and at the cap the speakers' 2
  // channels count.
  const Case cases[] = {
      {"DeviceListOf4GiB", kAudioHardwarePropertyDevices, 0xFFFFFFFFu, thrown(devices),
       "Failed to get size for audio device list (Error: 0)"},
      {"DeviceListOneIdTooMany", kAudioHardwarePropertyDevices, 65537 * 4, thrown(devices),
       "Failed to get size for audio device list (Error: 0)"},
      {"DeviceListAtTheLimit", kAudioHardwarePropertyDevices, 65536 * 4, devices, allDevices},
      {"ProcessListOf4GiB", kAudioHardwarePropertyProcessObjectList, 0xFFFFFFFFu, thrown(processes),
       "Failed to get size for kAudioHardwarePropertyProcessObjectList (Error: 0)"},
      {"StreamConfigurationOf4GiB", kAudioDevicePropertyStreamConfiguration, 0xFFFFFFFFu, outputs, "0"},
      {"StreamConfigurationOneByteTooMany", kAudioDevicePropertyStreamConfiguration, 64 * 1024 + 1, outputs, "0"},
      {"StreamConfigurationAtTheLimit", kAudioDevicePropertyStreamConfiguration, 64 * 1024, outputs, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine().clearFaults();
    // std::nullopt as the object applies the size report to every object queried for that
    // selector.
    machine().addFault(Fault::reportingSize(std::nullopt, c.selector, c.reportedSize));
    EXPECT_EQ(c.read(), c.expected);
  }
}

// ---- single reads ----

TEST_F(CoreAudioUtilsTest, SingleReads) {
  // Name and UID come from the DeviceSpec strings given in SetUp.
  EXPECT_EQ(AudioObject{mic}.readDeviceUID(), "mic-uid");
  EXPECT_EQ(AudioObject{mic}.readDeviceName(), "Built-in Microphone");
  EXPECT_EQ(AudioObject::readDefaultInputDevice(), mic);
  EXPECT_EQ(AudioObject::readDefaultSystemOutputDevice(), speakers);
}

TEST_F(CoreAudioUtilsTest, SingleReadFailureTexts) {
  // Taken before the failing reads, so the final check shows that neither failure leaves a string
  // reference alive.
  const auto before = stringLiveCount();
  machine().addFault(Fault::failing(Operation::get, mic, kAudioDevicePropertyDeviceUID, -10));
  EXPECT_EQ(thrownText([&] { AudioObject{mic}.readDeviceUID(); }), "Failed to read device UID (Error: -10)");
  // Status 0 with no string delivered.
  machine().addFault(Fault::delivering(mic, kAudioObjectPropertyName, 0, 1));
  EXPECT_EQ(thrownText([&] { AudioObject{mic}.readDeviceName(); }), "Failed to read device name (Error: 0)");
  EXPECT_EQ(stringLiveCount(), before);

  // With the defaults set to 0, the reads succeed at the platform but give no device, and each
  // helper throws with status 0.
  machine().setDefaultInput(0);
  machine().setDefaultSystemOutput(0);
  EXPECT_EQ(thrownText([] { AudioObject::readDefaultInputDevice(); }),
            "Failed to read default system input device ID (Error: 0)");
  EXPECT_EQ(thrownText([] { AudioObject::readDefaultSystemOutputDevice(); }),
            "Failed to read default system output device ID (Error: 0)");
  // A real failing status replaces the 0 in the same text.
  machine().addFault(Fault::failing(Operation::get, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, -3));
  EXPECT_EQ(thrownText([] { AudioObject::readDefaultInputDevice(); }),
            "Failed to read default system input device ID (Error: -3)");
}

TEST_F(CoreAudioUtilsTest, SetDefaultInputDevice) {
  const auto usb = machine().addDevice(DeviceSpec::input("USB Mic", "usb", 1, kAudioDeviceTransportTypeUSB));
  // Without defaultInputNeverTakesEffect, the simulated machine applies the change at once.
  AudioObject::setDefaultInputDevice(usb);
  EXPECT_EQ(machine().defaultInput(), usb);
  // Ids are rendered unsigned, statuses signed.
  EXPECT_EQ(thrownText([] { AudioObject::setDefaultInputDevice(0xFFFFFFFFu); }),
            "Failed to set default input device to 4294967295 (Error: " +
                std::to_string(kAudioHardwareBadDeviceError) + ").");
  // The set failure shows the illegal-operation status as its signed decimal value.
  machine().addFault(Fault::failing(Operation::set, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, kAudioHardwareIllegalOperationError));
  EXPECT_EQ(thrownText([&] { AudioObject::setDefaultInputDevice(mic); }),
            "Failed to set default input device to " + std::to_string(mic) + " (Error: 1852797029).");
}

// ---- nominal rate ----

TEST_F(CoreAudioUtilsTest, NominalRate) {
  struct Case {
    double rate;
    std::optional<double> expected;
  };
  // Only a positive, finite rate is returned; zero, negative and NaN give nullopt, and none of
  // them prints anything.
  const Case cases[] = {{44100.0, 44100.0}, {0.0, std::nullopt}, {-1.0, std::nullopt},
                        {std::numeric_limits<double>::quiet_NaN(), std::nullopt}};
  for (const auto& c : cases) {
    machine().setDeviceNominalRate(mic, c.rate);
    CapturedStream out(standardOutput());
    EXPECT_EQ(AudioObject{mic}.readNominalSampleRate(), c.expected) << c.rate;
    EXPECT_EQ(out.text(), "");
  }
  // A failing get also gives nullopt, and it prints a warning that embeds the typed read's own
  // error text.
  machine().addFault(Fault::failing(Operation::get, mic, kAudioDevicePropertyNominalSampleRate, -7));
  CapturedStream out(standardOutput());
  EXPECT_EQ(AudioObject{mic}.readNominalSampleRate(), std::nullopt);
  EXPECT_EQ(out.text(), "[CoreAudioUtils] Warning: Could not read device nominal sample rate for ID " +
                            std::to_string(mic) +
                            ". Error: Error reading data for nsrt/glob/main: -7. Trying stream format might be needed.\n");
}

// ---- waiting for the default input ----

std::uint64_t defaultInputReads() {
  // Counts get calls on the system object's default-input property, which is how the wait tests
  // see how often the default was polled.
  return sim::machine().callCount(
      CallCountFilter{Operation::get, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, {}});
}

TEST_F(CoreAudioUtilsTest, WaitReturnsAtOnceWhenAlreadyDefault) {
  // If the default already matches, a single read settles the wait.
  EXPECT_TRUE(AudioObject::waitForDefaultInputDevice(mic, 1.0));
  EXPECT_EQ(defaultInputReads(), 1u);
}

// A zero, negative, NaN or infinite timeout makes two reads and then gives up, so an infinite
// timeout does not hang. resetEmpty also zeroes the call count, which is why each timeout sees
// exactly 2.
TEST_F(CoreAudioUtilsTest, WaitWithZeroOrNonFiniteTimeoutReadsTwice) {
  const double timeouts[] = {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()};
  for (double timeout : timeouts) {
    machine().resetEmpty();
    mic = machine().addDevice(DeviceSpec::input("Mic", "mic", 1));
    const auto other = machine().addDevice(DeviceSpec::input("Other", "other", 1));
    machine().setDefaultInput(mic);
    EXPECT_FALSE(AudioObject::waitForDefaultInputDevice(other, timeout)) << timeout;
    EXPECT_EQ(defaultInputReads(), 2u) << timeout;
  }
}

TEST_F(CoreAudioUtilsTest, WaitSeesADelayedChange) {
  DeviceSpec slow = DeviceSpec::input("Slow", "slow", 1, kAudioDeviceTransportTypeUSB);
  // The set call then leaves the default on mic, which the next check confirms.
  slow.defaultInputNeverTakesEffect = true;  // the change comes from the thread below instead
  const auto id = machine().addDevice(slow);
  AudioObject::setDefaultInputDevice(id);
  EXPECT_EQ(machine().defaultInput(), mic);
  // The change takes effect once the wait has read the old default twice.
  std::thread change([&] {
    // The thread waits until the helper has made two reads of the old default before switching.
    // The wait must therefore keep polling beyond its first two reads to succeed.
    kestrix::testing::eventually([] { return defaultInputReads() >= 2; });
    machine().setDefaultInput(id);
  });
  // The time-out only matters if the change never comes.
  EXPECT_TRUE(AudioObject::waitForDefaultInputDevice(id, 60.0));
  change.join();
  // More than two reads proves that the change was seen by polling, not by the first checks.
  EXPECT_GT(defaultInputReads(), 2u);
}

TEST_F(CoreAudioUtilsTest, WaitGivesUpWhenTheChangeNeverComes) {
  machine().setClock(sim::ClockMode::accelerated, 20.0);
  DeviceSpec stubborn = DeviceSpec::input("Stubborn", "stubborn", 1);
  stubborn.defaultInputNeverTakesEffect = true;
  const auto id = machine().addDevice(stubborn);
  AudioObject::setDefaultInputDevice(id);
  const double start = monotonicNow();
  EXPECT_FALSE(AudioObject::waitForDefaultInputDevice(id, 1.0));
  // The wait runs for at least its whole timeout as measured by monotonicNow before it returns
  // false.
  EXPECT_GE(monotonicNow() - start, 1.0);
  // Failing reads during the wait are ignored; the final read decides.
  machine().addFault(Fault::failing(Operation::get, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, -1, -1));
  // The mic is still the default, but every read fails, so even a zero timeout returns false.
  EXPECT_FALSE(AudioObject::waitForDefaultInputDevice(mic, 0.0));
}

// ---- audio unit and UID search ----

TEST_F(CoreAudioUtilsTest, AudioUnitCurrentDevice) {
  CapturedStream out(standardOutput());
  // A unit created without a device reports the default input, and one bound to speakers reports
  // speakers. A unit bound to device 0 gives nullopt, and none of these prints anything.
  EXPECT_EQ(getAudioDeviceID(machine().createAudioUnit()), mic);
  EXPECT_EQ(getAudioDeviceID(machine().createAudioUnit(speakers)), speakers);
  EXPECT_EQ(getAudioDeviceID(machine().createAudioUnit(0u)), std::nullopt);
  EXPECT_EQ(out.text(), "");
  // A failing unit property read prints its OSStatus and gives nullopt.
  machine().addFault(Fault::failing(Operation::unitGet, std::nullopt, kAudioOutputUnitProperty_CurrentDevice, -10851));
  EXPECT_EQ(getAudioDeviceID(machine().createAudioUnit()), std::nullopt);
  EXPECT_EQ(out.text(), "[CoreAudioUtils] Error getting AudioDeviceID from AudioUnit: OSStatus -10851\n");
}

TEST_F(CoreAudioUtilsTest, FindInputDeviceByUID) {
  EXPECT_EQ(findInputDeviceByUID("mic-uid"), mic);
  // A matching UID alone is not enough; the device must also have input channels.
  EXPECT_EQ(findInputDeviceByUID("spk-uid"), std::nullopt);  // no input channels
  EXPECT_EQ(findInputDeviceByUID(""), std::nullopt);
  EXPECT_EQ(findInputDeviceByUID("nothing"), std::nullopt);
  // The twin shares the UID and comes after mic in system order.
  const auto twin = machine().addDevice(DeviceSpec::input("Twin", "mic-uid", 1));
  EXPECT_EQ(findInputDeviceByUID("mic-uid"), mic);  // the first in system order
  machine().addFault(Fault::failing(Operation::get, mic, kAudioDevicePropertyDeviceUID, -1));
  // When the first device's UID read fails, the search skips it and goes on to the twin rather
  // than throwing.
  EXPECT_EQ(findInputDeviceByUID("mic-uid"), twin);
  machine().addFault(Fault::failing(Operation::size, kAudioObjectSystemObject, kAudioHardwarePropertyDevices, -1));
  // A failing device-list size query makes the search return nullopt rather than throwing.
  EXPECT_EQ(findInputDeviceByUID("mic-uid"), std::nullopt);
}

}  // namespace
}  // namespace kestrix
