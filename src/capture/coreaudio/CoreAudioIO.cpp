// Builds the system-audio I/O path in this order: setupSystemCaptureIO picks a converter and
// creates the I/O proc, startSystemIO starts it, and stopSystemIO stops and destroys it. The epoch
// read in setup travels with each cycle's copy, and the queue drops any buffer whose run is no
// longer current. The converter reaches the processing queue only through a queued task, and the
// queue alone reads it. On the queue, processSystemAudioBuffer checks that the buffer is Int16
// mono, passes the samples through the heal's deliver, and then calls processBuffers.
#define KESTRIX_LOG_UNIT "CoreAudioCaptureService"
// The system-audio I/O path: the I/O block on the aggregate device copies each device buffer on
// the I/O thread and hands the copy to the processing queue, which converts it to signed
// 16-bit mono at the target rate and appends it to the system buffer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/coreaudio/CoreAudioCaptureService.h"
#include "devices/AudioCaptureError.h"
#include "devices/Helpers.h"
#include "logging/Logger.h"
#include "platform/Clock.h"
#include "platform/SystemLog.h"

namespace kestrix {

namespace {

// Created on first use and never deleted, so the I/O thread can log through it at any time.
const platform::SystemLog& ioLog() {
  static const auto* log = new platform::SystemLog("com.orvane.kestrix", "CoreAudioIO");
  return *log;
}

// Mean magnitude of channel 0 of a Float32 buffer; -1 when it is not Float32 or has no
// channels; 0 for no frames.
float floatLevel(const platform::PcmBuffer& buffer) {
  // The stride steps through interleaved data to reach channel 0's samples. For example, samples
  // 0.5 and -0.25 give 0.375.
  if (buffer.format().commonFormat() != platform::AudioCommonFormat::pcmFormatFloat32 ||
      buffer.floatChannelData() == nullptr || buffer.format().channelCount() == 0) {
    return -1.0F;
  }
  const std::uint32_t frames = buffer.frameLength();
  if (frames == 0) return 0.0F;
  const float* data = buffer.floatChannelData()[0];
  const std::uint32_t stride = buffer.stride();
  double sum = 0;
  for (std::uint32_t i = 0; i < frames; ++i) sum += static_cast<double>(std::abs(data[i * stride]));
  return static_cast<float>(sum / frames);
}

// The shortest decimal text that reads back as the same float, with ".0" on a whole number.
std::string floatText(float value) {
  char text[64];
  // Nine significant digits are always enough for a float to read back exactly. For example, 0.1f
  // stops at "%.1g" as "0.1", and 2.0f gives "2", which becomes "2.0".
  for (int precision = 1; precision <= 9; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) break;
  }
  std::string result = text;
  // The 'n' leaves "nan" and "inf" unchanged. For NaN the loop runs all nine precisions, because
  // NaN never compares equal.
  if (result.find_first_of(".eEn") == std::string::npos) result += ".0";
  return result;
}

// Writes `value` into every channel of frame `i` of a Float32 copy, so no channel is left
// unwritten whatever the copy's layout.
void writeFrame(platform::PcmBuffer& copy, std::uint32_t i, float value) {
  // In interleaved layout the whole frame sits in channel 0's storage, count values per frame.
  float* const* channels = copy.floatChannelData();
  const std::uint32_t count = copy.format().channelCount();
  if (copy.format().isInterleaved()) {
    for (std::uint32_t c = 0; c < count; ++c) channels[0][i * count + c] = value;
  } else {
    for (std::uint32_t c = 0; c < count; ++c) channels[c][i] = value;
  }
}

}  // namespace

void CoreAudioCaptureService::setupSystemCaptureIO(const platform::AudioFormat& nativeTapFormat,
                                                   const platform::AudioFormat& targetFormat) {
  std::shared_ptr<platform::AudioConverter> converter;
  // With equal formats the converter stays null, and processSystemAudioBuffer then appends the
  // copy unconverted.
  if (nativeTapFormat == targetFormat) {
    report("status", "System audio converter NOT NEEDED (input format: " + nativeTapFormat.description() +
                         " matches target: " + targetFormat.description() + ").");
  } else {
    converter = platform::AudioConverter::create(nativeTapFormat, targetFormat);
    if (!converter) {
      report("warning", "System audio conversion (" + nativeTapFormat.description() + " -> " +
                            targetFormat.description() +
                            ") required but failed to create converter. Audio might be incorrect.");
    } else {
      report("status", "System audio converter created (" + nativeTapFormat.description() + " -> " +
                           targetFormat.description() + ").");
    }
  }
  // The converter belongs to the processing queue; it takes it ahead of any buffer of this run.
  processingQueue.async([weak = weak_from_this(), converter] {
    if (auto self = weak.lock()) self->queueState.systemAudioConverter = converter;
  });

  // The epoch is taken once per setup and checked again on the queue, so cycles of a replaced run
  // are discarded.
  const std::uint64_t epoch = captureEpoch.load();
  platform::AudioDeviceIOProcID procID = nullptr;
  const platform::OSStatus status = platform::AudioDeviceCreateIOProcIDWithBlock(
      &procID, systemAggregateDeviceID, nullptr,
      [weak = weak_from_this(), nativeTapFormat, targetFormat, epoch](
          const platform::AudioTimeStamp* inNow, const platform::AudioBufferList* inputData,
          const platform::AudioTimeStamp*, platform::AudioBufferList*, const platform::AudioTimeStamp*) {
        LOG_VERBOSE("[System IOProc] Entered callback. ByteSize=" +
                    std::to_string(inputData != nullptr && inputData->mNumberBuffers > 0
                                       ? inputData->mBuffers[0].mDataByteSize
                                       : 0U));
        auto self = weak.lock();
        if (!self) return;
        // The cycle's own time stamp, when the device gives one: a stall is measured on it.
        const double cycleTime = inNow != nullptr ? inNow->mHostTime : platform::monotonicNow();
        self->handleIOCycle(inputData, nativeTapFormat, targetFormat, epoch, cycleTime);
      });
  // Success needs both a noErr status and a non-null proc ID; otherwise nothing is stored and the
  // setup throws.
  if (status == platform::noErr && procID != nullptr) {
    systemDeviceIOProcID = procID;
    report("status", "System audio IO proc created for Aggregate Device ID " + std::to_string(systemAggregateDeviceID) +
                         ".");
  } else {
    throw TextError("Failed to create system device IO proc ID (Error: " + std::to_string(status) + ")");
  }
}

void CoreAudioCaptureService::handleIOCycle(const platform::AudioBufferList* inputData,
                                            const platform::AudioFormat& nativeTapFormat,
                                            const platform::AudioFormat& targetFormat, std::uint64_t epoch,
                                            double cycleTime) {
  // A zero frame size would make the frame count below a division by zero.
  const std::uint32_t bytesPerFrame = nativeTapFormat.streamDescription().mBytesPerFrame;
  if (bytesPerFrame == 0) return;
  // A cycle without source buffers (or without a list) has no frame count to size a copy by.
  if (inputData == nullptr || inputData->mNumberBuffers == 0) {
    LOG_WARNING("System IOProc: Unexpected srcBuffers.count: 0. Dropping frame.");
    return;
  }
  const std::uint32_t byteSize = inputData->mBuffers[0].mDataByteSize;
  // Whole frames by floor division. For example, 4096 bytes at 8 bytes per frame (two interleaved
  // floats) gives 512 frames.
  const std::uint32_t frames = byteSize / bytesPerFrame;

  std::shared_ptr<platform::PcmBuffer> copy = platform::PcmBuffer::create(nativeTapFormat, frames);
  if (!copy) {
    ioLog().error("System IOProc: Failed to allocate safe copy buffer.");
    reportError(coreAudioBufferError);
    return;
  }
  copy->setFrameLength(frames);
  // A missing float channel pointer means the tap format is not Float32, and the copying below
  // writes floats.
  if (copy->floatChannelData() == nullptr) {
    ioLog().error("System IOProc: copiedBuffer is not in Float32 format as expected.");
    reportError("System IOProc: copiedBuffer format error.");
    return;
  }

  const std::uint32_t count = inputData->mNumberBuffers;
  if (count == 1) {
    const platform::AudioBuffer& source = inputData->mBuffers[0];
    if (source.mData == nullptr || source.mDataByteSize == 0) {
      LOG_WARNING("System IOProc: Source buffer mData is nil or mDataByteSize is 0 for single buffer case.");
      return;
    }
    // Whole frames only: never more than the source gave or the copy holds.
    const std::size_t bytes = static_cast<std::size_t>(frames) * bytesPerFrame;
    std::memcpy(copy->floatChannelData()[0], source.mData, bytes);
    // A non-interleaved copy of several channels gets the same samples in every channel.
    if (!nativeTapFormat.isInterleaved()) {
      // Channel 0 already holds the source. Each other channel gets the same byte count copied
      // from it.
      for (std::uint32_t c = 1; c < nativeTapFormat.channelCount(); ++c) {
        std::memcpy(copy->floatChannelData()[c], copy->floatChannelData()[0], bytes);
      }
    }
  } else if (count == 2) {
    const platform::AudioBuffer& left = inputData->mBuffers[0];
    const platform::AudioBuffer& right = inputData->mBuffers[1];
    if (left.mDataByteSize != right.mDataByteSize) {
      LOG_WARNING("System IOProc: Planar buffers have different sizes, cannot mix.");
      return;
    }
    if (left.mData == nullptr || right.mData == nullptr) {
      LOG_WARNING("System IOProc: mData is nil for one or both planar buffers.");
      return;
    }
    // Frames both planes hold in full (each plane carries one float per frame).
    const std::uint32_t planeFrames = std::min<std::uint32_t>(frames, left.mDataByteSize / sizeof(float));
    const auto* l = static_cast<const float*>(left.mData);
    const auto* r = static_cast<const float*>(right.mData);
    for (std::uint32_t i = 0; i < planeFrames; ++i) writeFrame(*copy, i, (l[i] + r[i]) * 0.5F);
    // Shrinks the copy to the frames actually written, in case planeFrames is below frames.
    copy->setFrameLength(planeFrames);
  } else {
    LOG_WARNING("System IOProc: Unexpected srcBuffers.count: " + std::to_string(count) + ". Dropping frame.");
    return;
  }

  LOG_VERBOSE("[System IO Block Dispatch] Received buffer (deep copy), format=" + copy->format().description() +
              ", frameLength=" + std::to_string(copy->frameLength()));
  // The span is worked out from the cycle time, the frame count and the native rate, so it stays
  // in native-rate units.
  const CaptureSpan captured = spanEndingAt(cycleTime, copy->frameLength(), nativeTapFormat.sampleRate());
  // The shared pointer keeps the copy alive until the queue runs. The epoch check drops buffers
  // from a run that has since been replaced.
  processingQueue.async([weak = weak_from_this(), copy, nativeTapFormat, targetFormat, epoch, captured] {
    auto self = weak.lock();
    if (!self || !self->runIsCurrent(epoch)) return;
    self->processSystemAudioBuffer(copy, nativeTapFormat, targetFormat, captured);
  });
}

// Runs on the processing queue, which is the only place that reads queueState. Without a converter
// the input is taken as it is; otherwise it is converted into a fresh buffer. The buffer must then
// be Int16 mono before it is appended.
void CoreAudioCaptureService::processSystemAudioBuffer(const std::shared_ptr<platform::PcmBuffer>& inputBuffer,
                                                       const platform::AudioFormat& nativeFormat,
                                                       const platform::AudioFormat& processingFormat,
                                                       const CaptureSpan& captured) {
  LOG_VERBOSE("PRE-CONVERSION buffer avgAbs=" + floatText(floatLevel(*inputBuffer)) +
              ", format=" + inputBuffer->format().description() +
              ", inputNativeParamFormat=" + nativeFormat.description());
  std::shared_ptr<platform::PcmBuffer> buffer = inputBuffer;
  if (queueState.systemAudioConverter) {
    const double capacityValue =
        static_cast<double>(inputBuffer->frameLength()) * processingFormat.sampleRate() / nativeFormat.sampleRate() + 0.5;
    const auto capacity =
        capacityValue >= 0 && capacityValue < 4294967296.0 ? static_cast<std::uint32_t>(capacityValue) : 0U;
    if (capacity == 0) {
      reportError("System buffer conversion: Calculated output frame capacity is 0. Input frames: " +
                  std::to_string(inputBuffer->frameLength()) +
                  ", input rate: " + platform::shortestDecimal(nativeFormat.sampleRate()) +
                  ", output rate: " + platform::shortestDecimal(processingFormat.sampleRate()) + ".");
      return;
    }
    // One frame of room beyond the rounded count: when the ratio rounds down, what the
    // converter holds back is delivered with a later buffer instead of piling up inside it.
    auto output = platform::PcmBuffer::create(processingFormat, capacity + 1);
    if (!output) {
      reportError("Failed to create converted buffer for system.");
      return;
    }
    // The input is handed over once; asked again within the same call, there is no more data
    // now, so no sample is converted twice.
    bool handedOver = false;
    std::optional<platform::AudioConverterError> error;
    const platform::AudioConverterOutputStatus status = queueState.systemAudioConverter->convert(
        *output, &error, [&](std::uint32_t, platform::AudioConverterInputStatus* outStatus) -> const platform::PcmBuffer* {
          if (handedOver) {
            *outStatus = platform::AudioConverterInputStatus::noDataNow;
            return nullptr;
          }
          handedOver = true;
          *outStatus = platform::AudioConverterInputStatus::haveData;
          return inputBuffer.get();
        });
    // A failure counts if the status says error or if the error was filled in, whichever status
    // came back.
    if (status == platform::AudioConverterOutputStatus::error || error) {
      reportError("System buffer conversion failed: Status=" + std::to_string(static_cast<std::int64_t>(status)) +
                  ", Error=" + (error ? error->localizedDescription : std::string("Unknown error")));
      return;
    }
    if (status == platform::AudioConverterOutputStatus::endOfStream) {
      report("debug", "System buffer conversion: End of stream.");
      return;
    }
    // Running dry is only logged, and whatever the output already holds is still used.
    if (status == platform::AudioConverterOutputStatus::inputRanDry) {
      report("debug", "System buffer conversion: Input ran dry.");
    }
    LOG_VERBOSE("POST-CONVERSION buffer avgAbs=" + platform::shortestDecimal(avgAbsInt16FirstChannel(*output)));
    buffer = output;
  }

  const platform::AudioFormat& format = buffer->format();
  // Without a converter, also when creating one failed in setup, the copy reaches these checks in
  // the tap's own format.
  if (format.commonFormat() != platform::AudioCommonFormat::pcmFormatInt16) {
    reportError("System buffer format after processing is not Int16 (" + format.description() +
                "). Conversion might have failed or wasn't needed when it should have been.");
    return;
  }
  if (buffer->int16ChannelData() == nullptr) {
    reportError("Failed to get Int16 channel data from system buffer (Format: " + format.description() + ").");
    return;
  }
  if (format.channelCount() != 1) {
    reportError("System buffer has " + std::to_string(format.channelCount()) + " channels, expected 1 (Format: " +
                format.description() + ").");
    return;
  }
  QueueState& q = queueState;
  const std::uint32_t frames = buffer->frameLength();
  const std::int16_t* samples = buffer->int16ChannelData()[0];
  if (frames > 0) {
    LOG_VERBOSE("Appended " + std::to_string(frames) + " \u2192 systemBuffer.count = " +
                std::to_string(q.systemBuffer.size() + frames));
  }
  // Each append is capped by this limit. Its return value tells whether dropping has just begun,
  // and |= collects that flag across all chunks.
  const std::size_t limit = maxHeldSamples(q.targetSampleRate);
  bool startedDropping = false;
  // A delivery also when the converter hands out nothing yet: it has taken the audio in.
  const std::vector<std::string> healed =
      q.heal.deliver(CaptureSide::system, captured, q.targetSampleRate, frames, /*converted=*/true,
                     [&](std::size_t offset, std::size_t count) {
                       startedDropping |= q.systemBuffer.append({samples + offset, count}, limit);
                     });
  for (const std::string& line : healed) LOG_WARNING(line);
  if (startedDropping) LOG_WARNING(systemDroppingWarning());
  // An empty delivery still went through the heal above, but it does not run processBuffers.
  if (frames == 0) return;
  processBuffers();
}

// Requires setupSystemCaptureIO to have succeeded. The listeners are registered last, once the
// aggregate device is running, because addSystemFormatListeners reads this run's tap and aggregate
// IDs.
void CoreAudioCaptureService::startSystemIO() {
  if (!systemDeviceIOProcID || systemAggregateDeviceID == 0) {
    throw TextError("Cannot start system IO: Invalid aggregate device ID or IO proc ID.");
  }
  const platform::OSStatus status = platform::AudioDeviceStart(systemAggregateDeviceID, *systemDeviceIOProcID);
  if (status != platform::noErr) {
    // A failed start also destroys the proc ID and clears it, so stopSystemIO later returns early
    // instead of stopping an I/O proc that never ran.
    platform::AudioDeviceDestroyIOProcID(systemAggregateDeviceID, *systemDeviceIOProcID);
    systemDeviceIOProcID.reset();
    throw TextError("Failed to start system audio device IO (Error: " + std::to_string(status) + ")");
  }
  report("status", "System audio IO started on Aggregate Device ID " + std::to_string(systemAggregateDeviceID) + ".");

  const platform::AudioObjectPropertyAddress running{platform::kAudioDevicePropertyDeviceIsRunning,
                                                     platform::kAudioObjectPropertyScopeGlobal,
                                                     platform::kAudioObjectPropertyElementMain};
  std::uint32_t isRunning = 0;
  std::uint32_t size = sizeof isRunning;
  // The isRunning value is only logged; a failed read does not stop the start.
  const platform::OSStatus readStatus =
      platform::AudioObjectGetPropertyData(systemAggregateDeviceID, &running, 0, nullptr, &size, &isRunning);
  if (readStatus == platform::noErr) {
    LOG_DEBUG("Aggregate Device (ID: " + std::to_string(systemAggregateDeviceID) +
              ") reports isRunning=" + std::to_string(isRunning));
  } else {
    LOG_WARNING("Failed to query kAudioDevicePropertyDeviceIsRunning for aggregate device: " +
                std::to_string(readStatus));
  }
  addDeviceChangeListener();
}

void CoreAudioCaptureService::stopSystemIO() {
  // With no proc ID this does nothing, so repeated or early calls are harmless.
  if (!systemDeviceIOProcID || systemAggregateDeviceID == 0) return;
  const platform::OSStatus stopStatus = platform::AudioDeviceStop(systemAggregateDeviceID, *systemDeviceIOProcID);
  if (stopStatus != platform::noErr) {
    report("warning", "Failed to stop system audio IO (Error: " + std::to_string(stopStatus) + ")");
  }
  // The proc is destroyed and the ID cleared even when stopping it failed.
  const platform::OSStatus destroyStatus =
      platform::AudioDeviceDestroyIOProcID(systemAggregateDeviceID, *systemDeviceIOProcID);
  if (destroyStatus != platform::noErr) {
    report("warning", "Failed to destroy system audio IOProcID (Error: " + std::to_string(destroyStatus) + ")");
  }
  systemDeviceIOProcID.reset();
}

}  // namespace kestrix
