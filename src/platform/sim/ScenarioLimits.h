#pragma once
// The values a scenario may give: what real machines span, with margin. A scenario with a
// value outside is refused when it loads, so the simulated machine never runs with rates,
// sizes or times that no machine has (it sizes buffers and schedules cycles from them).

#include <cstdint>

#include "platform/AudioFormat.h"

namespace kestrix::sim::limits {

// Sample rates of devices and stream formats, in Hz: the rates a format can be made with.
inline constexpr double kMinRate = platform::kMinimumSampleRate;
inline constexpr double kMaxRate = platform::kMaximumSampleRate;

// Channels of a device in each direction, all its streams together.
inline constexpr std::uint32_t kMaxChannels = 64;

// Frames of one device cycle, tap buffer or screen-capture buffer. Sizes taken in turn may
// include short ones, but average at least kMinMeanFrames, which bounds how many callbacks a
// second a device makes.
inline constexpr std::int64_t kMinFrames = 1;
inline constexpr std::int64_t kMaxFrames = 65536;
inline constexpr double kMinMeanFrames = 16;

// A device clock's deviation, in parts per million either way (10 %).
inline constexpr double kMaxSkewPpm = 100000;

// Timeline times and every delay, in seconds of machine time (one day).
inline constexpr double kMaxSeconds = 86400;

// How much faster than real time an accelerated clock runs.
inline constexpr double kMaxClockFactor = 1000;

// Signals and sounds: frequencies up to half the highest rate; amplitudes and gain factors up
// to 1000 either way (60 dB); gains in dB from -200 to +60; click intervals, click lengths and
// chirp durations from 1 ms to kMaxSeconds.
inline constexpr double kMaxFrequency = kMaxRate / 2;
inline constexpr double kMaxGain = 1000;
inline constexpr double kMinGainDb = -200;
inline constexpr double kMaxGainDb = 60;
inline constexpr double kMinPeriod = 0.001;

}  // namespace kestrix::sim::limits
