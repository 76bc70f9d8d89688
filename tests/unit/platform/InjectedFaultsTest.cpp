// Faults a scenario injects into calls other than property access: each fault point counts the
// calls that match and fails from the k-th call on, N times; filters narrow what matches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/AggregateDevice.h"
#include "platform/AudioConverter.h"
#include "platform/AudioEngine.h"
#include "platform/AudioFormat.h"
#include "platform/EventTap.h"
#include "platform/PcmBuffer.h"
#include "platform/ProcessTap.h"
#include "platform/SampleBuffer.h"
#include "platform/ScreenCapture.h"
#include "platform/sim/Machine.h"
#include "platform/sim/SimScreenCapture.h"
#include "runtime/NamedThread.h"
#include "support/Eventually.h"

namespace kestrix {
namespace {

using namespace kestrix::platform;
using ::testing::ElementsAre;

// Test formats at a chosen rate; make's result is dereferenced directly, so these helpers are only
// given rates the fault tests expect make to accept.
AudioFormat floatFormat(double rate) { return *AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, rate, 1, false); }
AudioFormat int16Format(double rate) { return *AudioFormat::make(AudioCommonFormat::pcmFormatInt16, rate, 1, false); }

// Each call reports whether it failed.
using Call = std::function<bool()>;

// Builds a fresh engine on each call, so no state carries over from one counted call to the next.
// The input node is fetched before start, as the engine test in SimMachineTest also does. Only an
// AudioEngineError from start counts as a failure.
bool engineStartFails() {
  auto engine = AudioEngine::create();
  engine->inputNode();
  try {
    engine->start();
  } catch (const AudioEngineError& e) {
    // The EngineStart case names no status, so this is the code the thrown error carries when a
    // startEngine fault gives none.
    EXPECT_EQ(e.error().code, -10875);
    return true;
  }
  // A start that succeeded is stopped, so the engine's input device is not still counted as
  // running when the next call begins.
  engine->stop();
  return false;
}

// A null result from create is the only sign of a failed creation; the 48 kHz float to 16 kHz
// int16 pair is the same one conversionFails uses.
bool converterCreationFails() { return AudioConverter::create(floatFormat(48000), int16Format(16000)) == nullptr; }

// 480 input frames at 48 kHz make 480 × 16000 / 48000 = 160 frames at 16 kHz, and the output is
// given room for 161. Only an error status counts as a failure.
bool conversionFails() {
  auto converter = AudioConverter::create(floatFormat(48000), int16Format(16000));
  auto input = PcmBuffer::create(floatFormat(48000), 480);
  input->setFrameLength(480);
  auto output = PcmBuffer::create(int16Format(16000), 161);
  std::optional<AudioConverterError> error;
  bool given = false;
  // The input block hands over the one input buffer with haveData on its first request, and null
  // with noDataNow on every later request, so the converter cannot pull the same frames twice.
  const auto status = converter->convert(*output, &error, [&](std::uint32_t, AudioConverterInputStatus* s) {
    *s = given ? AudioConverterInputStatus::noDataNow : AudioConverterInputStatus::haveData;
    // The buffer is chosen before given flips, so the first request gets the input and not null.
    const PcmBuffer* b = given ? nullptr : input.get();
    given = true;
    return b;
  });
  return status == AudioConverterOutputStatus::error;
}

// A null result from create is the only failure signal for an allocation.
bool allocationFails() { return PcmBuffer::create(floatFormat(48000), 16) == nullptr; }

// A tap that was created is destroyed again, so none is left over when the next counted call
// starts. A failed create returns at once because there is no tap to destroy.
bool tapCreationFails() {
  AudioObjectID tap = 0;
  if (AudioHardwareCreateProcessTap(CATapDescription::monoGlobalTapButExcludeProcesses({}), &tap) != noErr) return true;
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
  return false;
}

// Each call asks for an aggregate under a new UID from makeUUIDString and destroys it again on
// success, so successive calls never share a device.
bool aggregateCreationFails() {
  AudioObjectID device = 0;
  if (AudioHardwareCreateAggregateDevice({{kAudioAggregateDeviceUIDKey, makeUUIDString()}}, &device) != noErr) {
    return true;
  }
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(device), noErr);
  return false;
}

// An aggregate device with an I/O block; `body` gets both and answers whether its call failed.
bool withIOProc(const std::function<bool(AudioObjectID, AudioDeviceIOProcID)>& body) {
  // The device is created under EXPECT rather than as part of the result, so only the I/O block
  // creation or body's answer decides what the function returns.
  AudioObjectID device = 0;
  EXPECT_EQ(AudioHardwareCreateAggregateDevice({{kAudioAggregateDeviceUIDKey, makeUUIDString()}}, &device), noErr);
  AudioDeviceIOProcID proc = nullptr;
  // The block does nothing: these checks count calls and never need the audio it would receive.
  const auto block = [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                        const AudioTimeStamp*) {};
  const bool created = AudioDeviceCreateIOProcIDWithBlock(&proc, device, nullptr, block) == noErr;
  // When the block could not be made, body never runs and the call counts as failed.
  const bool failed = created ? body(device, proc) : true;
  // The block is destroyed before its device, and only when it exists; the device is destroyed in
  // every case.
  if (created) AudioDeviceDestroyIOProcID(device, proc);
  AudioHardwareDestroyAggregateDevice(device);
  return failed;
}

// Creation is expected to succeed because only the destroy call is faulted in this case; the
// result is the destroy status alone.
bool tapDestructionFails() {
  AudioObjectID tap = 0;
  EXPECT_EQ(AudioHardwareCreateProcessTap(CATapDescription::monoGlobalTapButExcludeProcesses({}), &tap), noErr);
  return AudioHardwareDestroyProcessTap(tap) != noErr;
}

// Same pattern as tapDestructionFails, applied to aggregate devices.
bool aggregateDestructionFails() {
  AudioObjectID device = 0;
  EXPECT_EQ(AudioHardwareCreateAggregateDevice({{kAudioAggregateDeviceUIDKey, makeUUIDString()}}, &device), noErr);
  return AudioHardwareDestroyAggregateDevice(device) != noErr;
}

// The body never fails, so a true result can only come from the I/O block creation inside
// withIOProc.
bool ioProcCreationFails() {
  return withIOProc([](AudioObjectID, AudioDeviceIOProcID) { return false; });
}

// Stop is called even when start failed, so a device that did start is never left running into the
// next call.
bool deviceStartFails() {
  return withIOProc([](AudioObjectID device, AudioDeviceIOProcID proc) {
    const bool failed = AudioDeviceStart(device, proc) != noErr;
    AudioDeviceStop(device, proc);
    return failed;
  });
}

// Builds the device and block here instead of using withIOProc. withIOProc calls
// AudioDeviceDestroyIOProcID itself, which would add a second matching call per round and shift
// which calls the fault counts.
bool ioProcDestructionFails() {
  AudioObjectID device = 0;
  EXPECT_EQ(AudioHardwareCreateAggregateDevice({{kAudioAggregateDeviceUIDKey, makeUUIDString()}}, &device), noErr);
  AudioDeviceIOProcID proc = nullptr;
  EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, device, nullptr,
                                               [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                                  AudioBufferList*, const AudioTimeStamp*) {}),
            noErr);
  const bool failed = AudioDeviceDestroyIOProcID(device, proc) != noErr;
  AudioHardwareDestroyAggregateDevice(device);  // takes a block still registered with it
  return failed;
}

// Start must succeed here, since only stop is faulted; the stop status alone is the result.
bool deviceStopFails() {
  return withIOProc([](AudioObjectID device, AudioDeviceIOProcID proc) {
    EXPECT_EQ(AudioDeviceStart(device, proc), noErr);
    return AudioDeviceStop(device, proc) != noErr;
  });
}

// An audio-capturing stream over a 100 × 100 display with no delegate. A null result means
// creation failed, which is what streamCreationFails checks.
std::shared_ptr<Stream> audioStream() {
  StreamConfiguration configuration;
  configuration.capturesAudio = true;
  return Stream::create(ContentFilter::initWithDisplay(Display{1, 100, 100}, {}, {}), configuration, {});
}

bool streamCreationFails() { return audioStream() == nullptr; }

// Start reports its outcome through a completion handler, so the answer is awaited on a promise. A
// stream that did start is stopped, and that stop is awaited too, so no capture is still running
// when the next round begins.
bool streamStartFails() {
  auto stream = audioStream();
  std::promise<bool> failed;
  stream->startCapture([&](std::optional<PlatformError> error) { failed.set_value(error.has_value()); });
  // The handler captures this local promise by reference, so the result must be awaited before the
  // function returns.
  const bool result = failed.get_future().get();
  if (!result) {
    std::promise<void> stopped;
    stream->stopCapture([&](std::optional<PlatformError>) { stopped.set_value(); });
    stopped.get_future().wait();
  }
  return result;
}

// The output is an empty weak pointer and the handler queue drops its work, because only the add
// call itself is under test. The error out-parameter must be set exactly when the add is refused.
bool streamOutputFails() {
  auto stream = audioStream();
  std::optional<PlatformError> error;
  const bool added = stream->addStreamOutput(std::weak_ptr<StreamOutput>(), StreamOutputType::audio,
                                             [](std::function<void()>) {}, &error);
  EXPECT_EQ(added, !error.has_value());
  return !added;
}

// The start outcome is ignored; only the error, if any, from stop decides the result.
bool streamStopFails() {
  auto stream = audioStream();
  std::promise<void> started;
  stream->startCapture([&](std::optional<PlatformError>) { started.set_value(); });
  started.get_future().wait();
  std::promise<bool> failed;
  stream->stopCapture([&](std::optional<PlatformError> error) { failed.set_value(error.has_value()); });
  return failed.get_future().get();
}

// One 64-byte buffer holds the 16 float samples the sample buffer claims (16 × 4 = 64 bytes). The
// buffer is therefore well formed, and only an injected status can make the call return non-zero.
bool bufferListFails() {
  AudioStreamBasicDescription asbd = floatFormat(16000).streamDescription();
  auto block = std::make_shared<BlockBuffer>();
  block->buffers.assign(1, std::vector<std::byte>(64));
  auto sample = SampleBuffer::makeAudio(std::make_shared<const AudioFormatDescription>(AudioFormatDescription{asbd}),
                                        16, block);
  // The list storage is sized by audioBufferListSize for one buffer, the same count the block
  // holds.
  std::vector<std::byte> storage(audioBufferListSize(1));
  BlockBufferRef retained;
  return CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
             *sample, nullptr, reinterpret_cast<AudioBufferList*>(storage.data()), storage.size(), 0, &retained) != 0;
}

// Passes every event through unchanged; the taps made with it only need to exist.
CGEventRef ignoreEvent(CGEventTapProxy, CGEventType, CGEventRef event, void*) { return event; }

// A null tap is the failure; a listen-only key-down tap is all it takes to reach the creation
// call.
bool eventTapCreationFails() {
  return !CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly,
                           CGEventMaskBit(kCGEventKeyDown), ignoreEvent, nullptr);
}

// One fault point: the test name, the JSON fields that select the fault, and a call that exercises
// it.
struct PointCase {
  std::string name;
  std::string fault;  // the fault's fields besides "from" and "times"
  Call call;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const PointCase& c, std::ostream* os) { *os << c.name; }

// Resetting in both SetUp and TearDown keeps a loaded scenario and its call counts from reaching
// the next test, including after a failed assertion.
class InjectedFaults : public ::testing::TestWithParam<PointCase> {
 protected:
  void SetUp() override { sim::machine().resetDefault(); }
  void TearDown() override { sim::machine().resetDefault(); }
};

// Fired from the second matching call, twice: the first and the fourth calls succeed.
TEST_P(InjectedFaults, FireFromTheKthMatchingCallNTimes) {
  const auto& c = GetParam();
  // For the EngineStart case this builds {"faults": [{"operation": "startEngine", "from": 2,
  // "times": 2}]}.
  const std::string scenario = R"({"faults": [{)" + c.fault + R"(, "from": 2, "times": 2}]})";
  // loadScenarioJson returns nullopt on success and a message otherwise; the scenario text is
  // printed beside any refusal.
  ASSERT_EQ(sim::machine().loadScenarioJson(scenario), std::nullopt) << scenario;
  std::vector<bool> failed;
  // Call 1 comes before from, calls 2 and 3 are the two firings, and call 4 is past times, giving
  // false, true, true, false.
  for (int i = 0; i < 4; ++i) failed.push_back(c.call());
  EXPECT_THAT(failed, ElementsAre(false, true, true, false));
}

// Each case runs under its own name, for example
// Points/InjectedFaults.FireFromTheKthMatchingCallNTimes/EngineStart.
INSTANTIATE_TEST_SUITE_P(
    Points, InjectedFaults,
    ::testing::Values(
        PointCase{"EngineStart", R"("operation": "startEngine")", engineStartFails},
        PointCase{"ConverterCreation", R"("operation": "createConverter")", converterCreationFails},
        PointCase{"Conversion", R"("operation": "convert", "description": "no")", conversionFails},
        PointCase{"BufferAllocation", R"("operation": "allocateBuffer")", allocationFails},
        PointCase{"ProcessTapCreation", R"("operation": "createProcessTap", "status": -50)", tapCreationFails},
        PointCase{"AggregateCreation", R"("operation": "createAggregateDevice", "status": "!dev")",
                  aggregateCreationFails},
        PointCase{"ProcessTapDestruction", R"("operation": "destroyProcessTap", "status": -50)", tapDestructionFails},
        PointCase{"AggregateDestruction", R"("operation": "destroyAggregateDevice", "status": -1)",
                  aggregateDestructionFails},
        PointCase{"IOProcCreation", R"("operation": "createIOProc", "status": -1)", ioProcCreationFails},
        PointCase{"IOProcDestruction", R"("operation": "destroyIOProc", "status": -1)", ioProcDestructionFails},
        PointCase{"DeviceStart", R"("operation": "startDevice", "status": -1)", deviceStartFails},
        PointCase{"DeviceStop", R"("operation": "stopDevice", "status": -1)", deviceStopFails},
        PointCase{"StreamCreation", R"("operation": "createStream")", streamCreationFails},
        PointCase{"StreamOutput", R"("operation": "addStreamOutput")", streamOutputFails},
        PointCase{"StreamStart", R"("operation": "startStream")", streamStartFails},
        PointCase{"StreamStop", R"("operation": "stopStream")", streamStopFails},
        PointCase{"SampleBufferList", R"("operation": "sampleBufferList", "status": -12731)", bufferListFails},
        PointCase{"EventTapCreation", R"("operation": "createEventTap")", eventTapCreationFails}),
    [](const ::testing::TestParamInfo<PointCase>& p) { return p.param.name; });

// Same reset before and after each test as InjectedFaults.
class InjectedFaultFilters : public ::testing::Test {
 protected:
  void SetUp() override { sim::machine().resetDefault(); }
  void TearDown() override { sim::machine().resetDefault(); }
};

// The createConverter fault matches only a 44100 Hz input, so the 48000 Hz converter is made. The
// convert fault matches that 48000 Hz input and answers with endOfStream, which is not an error
// status, so no error is set.
TEST_F(InjectedFaultFilters, ConvertersMatchByFormatAndAFaultGivesItsStatus) {
  ASSERT_EQ(sim::machine().loadScenarioJson(R"({"faults": [
      {"operation": "createConverter", "inputRate": 44100},
      {"operation": "convert", "inputRate": 48000, "status": "endOfStream"}]})"),
            std::nullopt);
  EXPECT_EQ(AudioConverter::create(floatFormat(44100), int16Format(16000)), nullptr);
  auto converter = AudioConverter::create(floatFormat(48000), int16Format(16000));
  ASSERT_NE(converter, nullptr);
  auto output = PcmBuffer::create(int16Format(16000), 16);
  std::optional<AudioConverterError> error;
  // No input block is given: the fault's status is expected back without any input being
  // requested.
  EXPECT_EQ(converter->convert(*output, &error, nullptr), AudioConverterOutputStatus::endOfStream);
  EXPECT_FALSE(error.has_value());
}

// The fault matches only int16 allocations on the device's I/O thread, and a thread started under
// the name AggregateDeviceIO counts as that thread. Int16 on the test thread and float on the I/O
// thread both go through.
TEST_F(InjectedFaultFilters, AllocationsMatchBySampleFormatAndThread) {
  ASSERT_EQ(sim::machine().loadScenarioJson(
                R"({"faults": [{"operation": "allocateBuffer", "format": "int16", "thread": "deviceIO"}]})"),
            std::nullopt);
  EXPECT_NE(PcmBuffer::create(int16Format(16000), 8), nullptr) << "not on the device's I/O thread";
  // Each flag starts at the opposite of its expected value, so the checks fail if the thread never
  // ran its body.
  bool floatFailed = true;
  bool int16Failed = false;
  startNamedThread("AggregateDeviceIO", [&] {
    floatFailed = PcmBuffer::create(floatFormat(48000), 8) == nullptr;
    int16Failed = PcmBuffer::create(int16Format(16000), 8) == nullptr;
  }).join();
  EXPECT_FALSE(floatFailed);
  EXPECT_TRUE(int16Failed);
}

// captureFaults takes faults keyed by point name. createProcessTap fails once with status -7.
// ioBufferAllocation, which matches allocations on the I/O thread, fires from its second call on,
// here for both later calls.
TEST_F(InjectedFaultFilters, CaptureFaultsCountWhenGivenAsObjects) {
  ASSERT_EQ(sim::machine().loadScenarioJson(
                R"({"captureFaults": {"createProcessTap": {"status": -7, "times": 1}, "ioBufferAllocation": {"from": 2}}})"),
            std::nullopt);
  EXPECT_TRUE(tapCreationFails());
  EXPECT_FALSE(tapCreationFails());
  std::vector<bool> failed;
  startNamedThread("AggregateDeviceIO", [&] {
    for (int i = 0; i < 3; ++i) failed.push_back(allocationFails());
  }).join();
  EXPECT_THAT(failed, ElementsAre(false, true, true));
}

// resetDefault drops every loaded fault, so the unfiltered allocateBuffer fault that failed the
// first call no longer applies.
TEST_F(InjectedFaultFilters, AResetForgetsTheFaults) {
  ASSERT_EQ(sim::machine().loadScenarioJson(R"({"faults": [{"operation": "allocateBuffer"}]})"), std::nullopt);
  EXPECT_TRUE(allocationFails());
  sim::machine().resetDefault();
  EXPECT_FALSE(allocationFails());
}

// A stream's sample buffers: the second one delivered is malformed as the fault says.
class SampleBufferDefects : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { sim::machine().resetDefault(); }
  void TearDown() override { sim::machine().resetDefault(); }
};

// Deliveries may arrive on a thread other than the test's, so the list is guarded by a mutex.
// taken returns a copy, which the caller can read without holding the lock while delivery goes on.
struct Recorder : StreamOutput {
  std::mutex mutex;
  std::vector<SampleBufferRef> buffers;
  void streamDidOutputSampleBuffer(Stream&, const SampleBufferRef& sample, StreamOutputType) override {
    std::lock_guard lock(mutex);
    buffers.push_back(sample);
  }
  std::vector<SampleBufferRef> taken() {
    std::lock_guard lock(mutex);
    return buffers;
  }
};

TEST_P(SampleBufferDefects, MakeTheKthBufferMalformed) {
  const std::string defect = GetParam();
  // The accelerated clock runs machine time 20 times faster, so buffers come sooner. from 2 and
  // times 1 spoil only the second buffer delivered, so buffers 0 and 2 must be well formed.
  ASSERT_EQ(sim::machine().loadScenarioJson(R"({"clock": {"mode": "accelerated", "factor": 20}, "faults": [
      {"operation": "sampleBuffer", "defect": ")" + defect + R"(", "from": 2, "times": 1}]})"),
            std::nullopt);
  auto stream = audioStream();
  auto recorder = std::make_shared<Recorder>();
  // The handler queue runs each delivery at once on the delivering thread. A null error pointer is
  // passed because success is asserted.
  ASSERT_TRUE(stream->addStreamOutput(recorder, StreamOutputType::audio, [](std::function<void()> f) { f(); }, nullptr));
  std::promise<void> started;
  stream->startCapture([&](std::optional<PlatformError>) { started.set_value(); });
  started.get_future().wait();
  // Three buffers are enough to see a good buffer on each side of the spoiled one; more may arrive
  // before the stop completes.
  ASSERT_TRUE(testing::eventually([&] { return recorder->taken().size() >= 3; }));
  std::promise<void> stopped;
  stream->stopCapture([&](std::optional<PlatformError>) { stopped.set_value(); });
  stopped.get_future().wait();

  const auto buffers = recorder->taken();
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& b = *buffers[i];
    // A well-formed buffer is valid and described, has a positive sample count, and has a first
    // buffer of exactly numSamples × sizeof(float) bytes. The count is checked positive before the
    // cast to size_t, so a negative count cannot wrap into a false match.
    const bool bad = !b.isValid() || !b.formatDescription() || b.numSamples() <= 0 || b.blockBuffer()->buffers[0].empty() ||
                     static_cast<std::size_t>(b.numSamples()) * sizeof(float) != b.blockBuffer()->buffers[0].size();
    EXPECT_EQ(bad, i == 1) << "buffer " << i;
  }
  const auto& second = *buffers[1];
  // Frames the bytes actually hold. This line and the map below read the block for every defect,
  // so each defect must keep a block with a first buffer.
  const std::size_t frames = second.blockBuffer()->buffers[0].size() / sizeof(float);
  // Each defect name maps to how it shows in the buffer. For example, overstated means numSamples
  // is one more than the bytes hold (161 samples over 160 frames), and empty means no bytes behind
  // a positive count. at throws if a defect has no entry.
  const std::map<std::string, bool> shows = {
      {"invalid", !second.isValid()},
      {"undescribed", !second.formatDescription()},
      {"zeroSamples", second.numSamples() == 0},
      {"empty", frames == 0 && second.numSamples() > 0},
      {"overstated", static_cast<std::size_t>(second.numSamples()) == frames + 1},
  };
  EXPECT_TRUE(shows.at(defect));
}

// Records the single stop error. set_value on a std::promise throws if called twice, so a second
// stop notice would surface as an exception.
struct StopRecorder : StreamDelegate {
  std::promise<PlatformError> stopped;
  void streamDidStopWithError(Stream&, const PlatformError& error) override { stopped.set_value(error); }
};

// The streamError fault fires at the third buffer (from 3, times 1) and stops the stream in its
// place. Exactly two buffers are delivered, and the delegate gets the fault's description.
TEST_F(InjectedFaultFilters, AStreamErrorStopsTheStreamInsteadOfItsKthBuffer) {
  ASSERT_EQ(sim::machine().loadScenarioJson(R"({"clock": {"mode": "accelerated", "factor": 20}, "faults": [
      {"operation": "streamError", "from": 3, "times": 1, "description": "The display went away."}]})"),
            std::nullopt);
  auto delegate = std::make_shared<StopRecorder>();
  StreamConfiguration configuration;
  configuration.capturesAudio = true;
  auto stream = Stream::create(ContentFilter::initWithDisplay(Display{1, 100, 100}, {}, {}), configuration, delegate);
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(stream->addStreamOutput(recorder, StreamOutputType::audio, [](std::function<void()> f) { f(); }, nullptr));
  stream->startCapture([](std::optional<PlatformError>) {});
  // Blocks until the delegate is told of the stop; the start handler is ignored because the error
  // arrives through the delegate.
  const PlatformError error = delegate->stopped.get_future().get();
  EXPECT_EQ(error.code, -3821);
  EXPECT_EQ(error.localizedDescription, "The display went away.");
  // The two buffers before the faulted third one.
  EXPECT_EQ(recorder->taken().size(), 2U);
}

// Every defect listed here needs an entry in the shows map of MakeTheKthBufferMalformed.
INSTANTIATE_TEST_SUITE_P(Defects, SampleBufferDefects,
                         ::testing::Values("invalid", "zeroSamples", "undescribed", "empty", "overstated"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace kestrix
