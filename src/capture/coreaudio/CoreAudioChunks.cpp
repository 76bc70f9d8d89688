// Runs on the processing queue and drains the two sample queues one chunk at a time, looping while
// each side holds at least 1023 samples. In mic-only runs the system side is first padded with
// zeros so chunks can still be formed. Before each chunk, drift that delivery timing does not
// explain is trimmed from whichever side is ahead. System silence is counted across chunks, and
// each finished chunk goes to the delegate.
#define KESTRIX_LOG_UNIT "CoreAudioCaptureService"
// Chunk assembly: pairs 1023 microphone samples with 1023 system samples into one 4092-byte
// stereo chunk (microphone left, system right, signed 16-bit little-endian).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "capture/coreaudio/CoreAudioCaptureService.h"
#include "devices/Helpers.h"
#include "capture/DecimalText.h"
#include "logging/Logger.h"

namespace kestrix {

namespace {

// The cast to uint16 keeps the two's-complement bits, and the low byte is written first: -2
// becomes 0xFFFE and is written as FE then FF.
void appendLittleEndian(AudioData& out, std::int16_t sample) {
  const auto bits = static_cast<std::uint16_t>(sample);
  out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
  out.push_back(static_cast<std::uint8_t>(bits >> 8));
}

// The oldest `drop` samples give way to 20 that cross-fade from the span's head into its tail.
void crossFadeFront(SampleQueue& queue, std::size_t drop) {
  // front() is a view into the queue, so it is copied before replaceFront rewrites those same
  // samples.
  const std::span<const std::int16_t> front = queue.front(drop);
  std::vector<std::int16_t> faded(front.begin(), front.end());
  crossFadeAndShrink(faded, 0, static_cast<std::int64_t>(drop), 20);
  queue.replaceFront(drop, faded);
}

}  // namespace

void CoreAudioCaptureService::processBuffers() {
  QueueState& q = queueState;
  constexpr auto chunk = static_cast<std::size_t>(bufferChunkSize);
  // In mic-only runs the system side has no source, so it is topped up with zeros to the mic's
  // length: mic 1500 and sys 200 appends 1300 zeros.
  if (q.micOnly && q.systemBuffer.size() < q.micBuffer.size()) {
    q.systemBuffer.appendZeros(q.micBuffer.size() - q.systemBuffer.size(), maxHeldSamples(q.targetSampleRate));
  }

  if (q.micBuffer.size() >= chunk && q.systemBuffer.size() >= chunk) {
    LOG_DEBUG("processBuffers: Interleaving data (mic=" + std::to_string(q.micBuffer.size()) +
              ", sys=" + std::to_string(q.systemBuffer.size()) + ", needed=" + std::to_string(chunk) + ")");
  } else {
    LOG_VERBOSE("processBuffers: Waiting for data (mic=" + std::to_string(q.micBuffer.size()) +
                ", sys=" + std::to_string(q.systemBuffer.size()) + ", needed=" + std::to_string(chunk) + ")");
  }

  while (q.micBuffer.size() >= chunk && q.systemBuffer.size() >= chunk) {
    ++q.framesSeen;
    const std::int64_t delta =
        static_cast<std::int64_t>(q.micBuffer.size()) - static_cast<std::int64_t>(q.systemBuffer.size());
    // Drift is the difference that the delivery timing does not explain: audio one side has
    // delivered ahead of its partner's next buffer is no drift.
    const std::int64_t drift = delta - std::llround(q.heal.aheadByDelivery());
    const std::int64_t magnitude = std::llabs(drift);
    // Correction starts at 4 × 1023 = 4092 samples of drift. A drift of 5000 drops 625 samples,
    // while 10000 would give 1250 but is capped at 1023. A positive drift means the mic is ahead,
    // so the mic side is shrunk.
    if (magnitude >= 4 * bufferChunkSize) {
      const std::int64_t drop = std::min<std::int64_t>(magnitude / 8, bufferChunkSize);
      if (drift > 0) {
        crossFadeFront(q.micBuffer, static_cast<std::size_t>(drop));
        LOG_WARNING("Drift fix: faded+shrunk " + std::to_string(drop) + " mic samples (mic ahead)");
      } else {
        crossFadeFront(q.systemBuffer, static_cast<std::size_t>(drop));
        LOG_WARNING("Drift fix: faded+shrunk " + std::to_string(drop) + " system samples (system ahead)");
      }
    }

    const std::span<const std::int16_t> micHalf = q.micBuffer.front(chunk);
    const std::span<const std::int16_t> systemHalf = q.systemBuffer.front(chunk);
    LOG_VERBOSE("processBuffers: Interleaving " + std::to_string(micHalf.size()) + " mic samples and " +
                std::to_string(systemHalf.size()) + " system samples.");

    const double sysAvg = avgAbsInt16(systemHalf);
    const double micAvg = avgAbsInt16(micHalf);

    if (!q.micOnly) {
      // The alert fires once, when the count reaches exactly 100; at 16 kHz that is 100 × 1023 /
      // 16000 ≈ 6.4 s. A recovery is reported only when that alert point was reached.
      if (sysAvg < systemSilenceThreshold) {
        ++q.systemSilentChunkCount;
        if (q.systemSilentChunkCount == systemSilenceAlertAfter) {
          const double seconds = static_cast<double>(q.systemSilentChunkCount * bufferChunkSize) / q.targetSampleRate;
          LOG_INFO("[SystemAudioHealth] System audio silent for " + std::to_string(q.systemSilentChunkCount) +
                   " chunks (~" + oneDecimal(seconds) + "s). Likely no system audio playing.");
        }
      } else {
        if (q.systemSilentChunkCount >= systemSilenceAlertAfter) {
          report("status", "[SystemAudioHealth] System audio recovered after " +
                               std::to_string(q.systemSilentChunkCount) + " silent chunks.");
        }
        q.systemSilentChunkCount = 0;
      }
    }

    // This logs the raw delta, not the drift, once every 100 chunks.
    if (q.framesSeen % 100 == 0) {
      LOG_DEBUG("\u0394samples mic-sys = " + std::to_string(delta) + "  sysAvg=" + noDecimals(sysAvg) +
                "  micAvg=" + noDecimals(micAvg) + "  sysSilent=" + std::to_string(q.systemSilentChunkCount));
    }

    AudioData interleaved;
    // 2 channels × 2046 bytes gives 4092 bytes, which is 1023 frames × 2 channels × 2 bytes.
    interleaved.reserve(static_cast<std::size_t>(outputChannels) * 2046);
    for (std::size_t k = 0; k < chunk; ++k) {
      appendLittleEndian(interleaved, micHalf[k]);
      appendLittleEndian(interleaved, systemHalf[k]);
    }
    // The halves are views on the queues: taken only now that the chunk holds their samples.
    q.micBuffer.dropFront(chunk);
    q.systemBuffer.dropFront(chunk);
    const std::size_t length = interleaved.size();
    // The length is read before the move. If the delegate is gone, the chunk is discarded, but its
    // samples have already left the queues.
    if (auto d = delegate.lock()) d->internalDidOutputStereo(std::move(interleaved));
    LOG_VERBOSE("interleavedData length: " + std::to_string(length) + " bytes");
  }
}

}  // namespace kestrix
