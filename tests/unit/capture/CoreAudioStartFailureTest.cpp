// What a failed start of the CoreAudio backend reports and throws: each error keeps its own
// domain and code, and a target sample rate outside what a format can be made with is refused
// before anything is built.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "CoreAudioTestSupport.h"
#include "devices/AudioCaptureError.h"
#include "platform/AggregateDevice.h"
#include "platform/AudioEngine.h"
#include "platform/AudioFormat.h"

namespace kestrix {
namespace {

using namespace coreaudio_testing;
using Access = CoreAudioCaptureServiceTestAccess;

// Checks what a failed start of the CoreAudio backend reports and throws, with a new
// RecordingFacade and CoreAudioCaptureService built for each case so that reports from one case
// never count toward another. Each case arranges a fault through a platform hook or the simulated
// machine, or picks a sample rate, then calls start. It checks the AudioCaptureError or TextError
// thrown and the facade's lines, and expectNothingLeft confirms that nothing built stays behind.
class CoreAudioStartFailureTest : public CoreAudioCaptureTest {};

TEST_F(CoreAudioStartFailureTest, TheErrorLineKeepsEachErrorsOwnDomainAndCode) {
  // Each case pairs one injected fault with the facade error line and the thrown description
  // expected from it.
  struct Case {
    const char* name;
    std::function<void(sim::Machine&, platform::AudioObjectID mic)> arrange;
    std::string errorLine;
    bool rethrownUnchanged;  // an AudioCaptureError goes on as it is
    std::string thrown;      // the description of what start() throws
  };
  const Case cases[] = {
      {"plain message",
       [](sim::Machine&, platform::AudioObjectID) {
         // Only aggregate-device creation fails, with status -50; a bare message like this has no
         // domain of its own, so the error line shows kestrix.TextError with code 1.
         platform::setCaptureObjectFaultHook([](platform::CaptureObjectCall call) -> std::optional<platform::OSStatus> {
           if (call == platform::CaptureObjectCall::createAggregateDevice) return -50;
           return std::nullopt;
         });
       },
       "CoreAudio start failed (Other Error, code=1, domain=kestrix.TextError): Failed to create aggregate device "
       "(Error: -50)",
       false, "Audio capture setup failed: CoreAudio start failed: Failed to create aggregate device (Error: -50)"},
      {"engine start error",
       [](sim::Machine&, platform::AudioObjectID) {
         // This fault carries its own domain and code, so the error line must show -10868 and that
         // domain unchanged.
         platform::setAudioEngineStartFaultHook([]() -> std::optional<platform::PlatformError> {
           return platform::PlatformError{"com.example.AudioEngine", -10868, "The engine is busy."};
         });
       },
       "CoreAudio start failed (Other Error, code=-10868, domain=com.example.AudioEngine): The engine is busy.", false,
       "Audio capture setup failed: CoreAudio start failed: The engine is busy."},
      {"capture error",
       [](sim::Machine& m, platform::AudioObjectID microphone) { m.setDeviceNominalRate(microphone, 0.0); },
       "CoreAudio start failed (AudioCaptureError): Audio capture setup failed: Mic input device reported an invalid "
       "format (sampleRate=0.0, channels=1); the device may be disconnecting.",
       true,
       "Audio capture setup failed: Mic input device reported an invalid format (sampleRate=0.0, channels=1); the "
       "device may be disconnecting."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facade = std::make_shared<RecordingFacade>();
    service = std::make_shared<CoreAudioCaptureService>(facade);
    // The arrange step runs after the new service exists and before its start, so the fault hits
    // only this case's start.
    c.arrange(sim::machine(), mic);
    try {
      service->start(config());
      // Reaching this line means no fault fired; ADD_FAILURE records that without leaving the
      // loop.
      ADD_FAILURE() << "start succeeded";
    } catch (const AudioCaptureError& error) {
      EXPECT_EQ(error.kind(), AudioCaptureError::Kind::setupFailed);
      EXPECT_EQ(error.what(), c.thrown);
      // Rethrown unchanged: the payload is not wrapped in a second "CoreAudio start failed".
      EXPECT_EQ(error.payload().rfind("CoreAudio start failed: ", 0) != 0, c.rethrownUnchanged);
    }
    // Exactly one error line is expected; a count of two would mean the same failure was reported
    // twice.
    EXPECT_EQ(facade->count("error", c.errorLine), 1);
    expectNothingLeft();
    // The hooks and the microphone rate belong to the shared simulation, so they are put back to a
    // working state (48000 Hz) before the next case.
    platform::setCaptureObjectFaultHook(nullptr);
    platform::setAudioEngineStartFaultHook(nullptr);
    sim::machine().setDeviceNominalRate(mic, 48000.0);
  }
}

// Both bounds are inclusive: 1000 Hz and 384000 Hz are accepted.
TEST_F(CoreAudioStartFailureTest, ATargetRateOutsideOneThousandTo384000HertzIsRefusedBeforeAnythingIsBuilt) {
  // NaN and infinity have no int64 form, so those cases have no configRate and test only
  // AudioFormat::make.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    double rate;                             // as the format is asked for it
    std::optional<std::int64_t> configRate;  // as a start command can carry it
    bool accepted;
  };
  // The cases sit one hertz on each side of both bounds, and 2^32 and 2^63-1 check that very large
  // integer rates are refused as well.
  const Case cases[] = {
      {"0", 0.0, 0, false},
      {"999", 999.0, 999, false},
      {"1000", 1000.0, 1000, true},
      {"384000", 384000.0, 384000, true},
      {"384001", 384001.0, 384001, false},
      {"NaN", nan, std::nullopt, false},
      {"infinity", inf, std::nullopt, false},
      {"2^32", 4294967296.0, std::int64_t{1} << 32, false},
      {"2^63-1", static_cast<double>(maxInt), maxInt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mono non-interleaved and stereo interleaved formats must follow the same limits.
    EXPECT_EQ(platform::AudioFormat::make(platform::AudioCommonFormat::pcmFormatInt16, c.rate, 1, false).has_value(),
              c.accepted);
    EXPECT_EQ(platform::AudioFormat::make(platform::AudioCommonFormat::pcmFormatInt16, c.rate, 2, true).has_value(),
              c.accepted);
    if (!c.configRate) continue;

    facade = std::make_shared<RecordingFacade>();
    service = std::make_shared<CoreAudioCaptureService>(facade);
    auto settings = config();
    settings.sampleRate = *c.configRate;
    if (c.accepted) {
      service->start(settings);
      // The case name is the rate itself, so for "1000" the expected line ends "-> 1 ch, 1000 Hz,
      // Int16).".
      EXPECT_TRUE(facade->has("status", "System audio converter created (1 ch, 48000 Hz, Float32 -> 1 ch, " +
                                            std::string(c.name) + " Hz, Int16)."));
      // Stopping releases this capture before the next case builds another service on the same
      // simulated machine.
      service->stop();
      continue;
    }
    // A refused rate must come out as the plain TextError of the format step, not wrapped in an
    // AudioCaptureError.
    try {
      service->start(settings);
      ADD_FAILURE() << "start succeeded";
    } catch (const AudioCaptureError& error) {
      ADD_FAILURE() << "wrapped: " << error.what();
    } catch (const TextError& error) {
      EXPECT_STREQ(error.what(), "Failed to create target mono audio format.");
    }
    // The backend itself reports nothing: the one error line is the facade's.
    for (const auto& r : facade->reports()) EXPECT_NE(r.kind, "error") << r.text;
    expectNothingLeft();
  }
  // A refused start leaves the backend free for the next one.
  service->start(config());
  // This start runs on the service from the last case, whose start with 2^63-1 was refused.
  EXPECT_TRUE(Access::isCapturing(*service));
}

}  // namespace
}  // namespace kestrix
