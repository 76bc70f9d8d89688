// Drains the microphone and system sample queues in lockstep. Each pass takes an equal-length
// front slice of both queues, updates the system-silence run and a periodic level log, interleaves
// the two slices into bytes, drops the consumed samples and hands the bytes to the delegate. In
// mic-only mode the system queue is first padded with zeros, so chunks then depend on microphone
// samples alone. Both the mic tap and the system path call this from inside processingQueue work.
#define KESTRIX_LOG_UNIT "ScreenCaptureKitAudioService"
// Chunk assembly: pairs 1023 microphone samples with 1023 system samples into one 4092-byte
// stereo chunk (microphone left, system right, signed 16-bit little-endian), with the system
// silence watch (processingQueue).
#include <span>

#include "capture/DecimalText.h"
#include "capture/screencapture/ScreenCaptureKitAudioService.h"
#include "devices/Helpers.h"
#include "logging/Logger.h"

namespace kestrix {

void ScreenCaptureKitAudioService::processBuffers() {
  // Zeros fill the system queue up to the mic queue's length, capped by maxHeldSamples, so the
  // loop below is gated only by microphone data.
  if (micOnly && systemBuffer.size() < micBuffer.size()) {
    systemBuffer.appendZeros(micBuffer.size() - systemBuffer.size(), maxHeldSamples(targetSampleRate));
  }
  constexpr auto chunk = static_cast<std::size_t>(bufferChunkSize);
  // Samples short of a full chunk stay queued for a later call.
  while (micBuffer.size() >= chunk && systemBuffer.size() >= chunk) {
    const std::span<const std::int16_t> mic = micBuffer.front(chunk);
    const std::span<const std::int16_t> system = systemBuffer.front(chunk);
    ++framesSeen;
    const double sysAvg = avgAbsInt16(system);
    const double micAvg = avgAbsInt16(mic);
    if (!micOnly) {
      if (sysAvg < systemSilenceThreshold) {
        ++systemSilentChunkCount;
        // Equality rather than >= logs the notice once per silent run, not on every later silent
        // chunk.
        if (systemSilentChunkCount == systemSilenceAlertAfter) {
          LOG_INFO("[SystemAudioHealth] System audio silent for " + std::to_string(systemSilentChunkCount) +
                   " chunks (~" +
                   oneDecimal(static_cast<double>(systemSilentChunkCount) * 1023.0 / targetSampleRate) +
                   "s). Likely no system audio playing.");
        }
      } else {
        // Recovery is reported only when the run had reached the alert count; shorter dips reset
        // the counter quietly.
        if (systemSilentChunkCount >= systemSilenceAlertAfter) {
          reportStatus("status", "[SystemAudioHealth] System audio recovered after " +
                                     std::to_string(systemSilentChunkCount) + " silent chunks.");
        }
        systemSilentChunkCount = 0;
      }
    }
    if (framesSeen % 100 == 0) {
      LOG_DEBUG("[SCK] chunk#" + std::to_string(framesSeen) + "  sysAvg=" + noDecimals(sysAvg) +
                "  micAvg=" + noDecimals(micAvg) + "  sysSilent=" + std::to_string(systemSilentChunkCount));
    }
    AudioData bytes;
    bytes.reserve(std::size_t{outputChannels} * 2046);
    for (std::size_t i = 0; i < chunk; ++i) {
      // The cast to uint16 keeps the two's-complement bits, so writing the low byte and then the
      // high byte gives little-endian signed 16-bit.
      const auto m = static_cast<std::uint16_t>(mic[i]);
      const auto s = static_cast<std::uint16_t>(system[i]);
      bytes.push_back(static_cast<std::uint8_t>(m & 0xFFU));
      bytes.push_back(static_cast<std::uint8_t>(m >> 8U));
      bytes.push_back(static_cast<std::uint8_t>(s & 0xFFU));
      bytes.push_back(static_cast<std::uint8_t>(s >> 8U));
    }
    // The halves are views on the queues: taken only now that the chunk holds their samples.
    micBuffer.dropFront(chunk);
    systemBuffer.dropFront(chunk);
    // With no delegate alive, the chunk is discarded but its samples are still consumed.
    if (auto d = delegate_.lock()) d->internalDidOutputStereo(std::move(bytes));
  }
}

}  // namespace kestrix
