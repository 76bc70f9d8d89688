#pragma once
// The generated signals of the simulated machine (the sources described by "kind" other than
// files): each is a function of its position, rendered at any instants a device samples.

#include <cstdint>
#include <memory>

#include "platform/sim/SimAudioSources.h"

namespace kestrix::sim {

std::shared_ptr<AudioSource> sineSource(double frequency, double amplitude);
std::shared_ptr<AudioSource> noiseSource(double amplitude, std::uint64_t seed);
// A linear sweep from `from` to `to` Hz over `duration` seconds, repeated.
std::shared_ptr<AudioSource> chirpSource(double from, double to, double duration, double amplitude);
// A burst of `length` seconds every `interval` seconds.
std::shared_ptr<AudioSource> clicksSource(double interval, double amplitude, double length);

// A deterministic value in [-1, 1] for a whole position (and seed).
float noiseAt(std::uint64_t position, std::uint64_t seed);

}  // namespace kestrix::sim
