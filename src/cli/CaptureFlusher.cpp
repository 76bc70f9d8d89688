#define KESTRIX_LOG_UNIT "Kestrix"
// The chunk queue of the capture command and its flusher thread, the only writer of audio
// lines: chunks are appended under the condition lock by the backends' threads and written
// in order, one audio line each, by the flusher thread. While the host does not read, the
// flusher thread waits for room on standard output, so the backlog stays here as raw chunks
// (nothing is dropped) instead of as rendered lines.

#include <string>
#include <utility>

#include "cli/Capture.h"
#include "logging/Logger.h"
#include "protocol/Json.h"
#include "runtime/LineWriter.h"
#include "runtime/NamedThread.h"

namespace kestrix::cli {

void Capture::didOutputStereo(AudioData audioData) {
  {
    std::lock_guard<std::mutex> lock(ringBufferMutex_);
    audioDataRingBuffer.push_back(std::move(audioData));
  }
  ringBufferCondition.notify_one();
}

void Capture::startFlusherThread() {
  {
    std::lock_guard<std::mutex> lock(ringBufferMutex_);
    flusherThreadShouldStop = false;
    flusherThreadRunning_ = true;
  }
  std::weak_ptr<Capture> weakSelf = weak_from_this();
  flusherThread = startNamedThread("Kestrix.FlusherThread", [weakSelf] {
    if (std::shared_ptr<Capture> self = weakSelf.lock()) self->flusherThreadLoop();
  });
  LOG_DEBUG("FlusherThread started.");
}

void Capture::stopFlusherThread() {
  LOG_DEBUG("Attempting to stop FlusherThread...");
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(ringBufferMutex_);
    flusherThreadShouldStop = true;
    running = flusherThreadRunning_;
  }
  ringBufferCondition.notify_all();
  if (running) {
    LOG_DEBUG(
        "FlusherThread stop signaled. It will exit on its next loop iteration if buffer is empty or when buffer is "
        "processed.");
  } else {
    LOG_DEBUG("FlusherThread was not executing or already nil when stop was called.");
  }
}

bool Capture::waitForFlusherThread(std::chrono::milliseconds timeout) {
  return waitForFlusherThread(std::chrono::steady_clock::now() + timeout);
}

bool Capture::waitForFlusherThread(std::chrono::steady_clock::time_point deadline) {
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(ringBufferMutex_);
    ended = flusherThreadEnded_.wait_until(lock, deadline, [this] { return !flusherThreadRunning_; });
  }
  if (flusherThread.joinable()) {
    // Past its loop the thread only releases the command; a thread still writing (its reader
    // does not read) is left to the end of the process, which never cuts a line in half.
    if (ended) {
      flusherThread.join();
    } else {
      flusherThread.detach();
    }
  }
  return ended;
}

bool Capture::render(const AudioData& chunk, std::string& out) const {
  if (options_.renderAudioLine) return options_.renderAudioLine(chunk, out);
  renderAudioLine(chunk.data(), chunk.size(), out);
  return true;
}

std::optional<AudioData> Capture::takeNextChunk() {
  std::unique_lock<std::mutex> lock(ringBufferMutex_);
  // The stop flag counts only once the queue is empty: every chunk queued before the stop
  // request, or appended while draining, is written.
  while (audioDataRingBuffer.empty()) {
    if (flusherThreadShouldStop) return std::nullopt;
    ringBufferCondition.wait(lock);
  }
  AudioData chunk = std::move(audioDataRingBuffer.front());
  audioDataRingBuffer.pop_front();
  return chunk;
}

void Capture::flusherThreadLoop() {
  KESTRIX_LOG_FUNCTION("flusherThreadLoop()");
  LOG_DEBUG("FlusherThreadLoop entered.");
  std::string line;  // reused for every chunk
  while (std::optional<AudioData> chunk = takeNextChunk()) {
    LOG_VERBOSE("FlusherThread processing data. Original length: " + std::to_string(chunk->size()));
    if (render(*chunk, line)) {
      standardOutput().waitForRoom(kOutputBacklogLimit);
      standardOutput().flush();
      standardOutput().writeLine(line);
      standardOutput().flush();
      LOG_VERBOSE("FlusherThread: Successfully printed JSON audio data to stdout.");
    } else {
      standardError().writeLine("ERROR in FlusherThread: Failed to encode AudioDataMessage to JSON. Chunk dropped.");
      writeOutputLine(encodeToJson(StatusMessage{
          "error", std::string("CLI_ERROR in FlusherThread: Failed to encode audio data chunk to JSON. Data lost.")}));
      LOG_ERROR(std::string("ERROR in FlusherThread: Failed to encode AudioDataMessage to JSON. Chunk dropped.") +
                " - AudioDataMessage dropped.");
    }
  }
  LOG_DEBUG("FlusherThreadLoop exited.");
  {
    std::lock_guard<std::mutex> lock(ringBufferMutex_);
    flusherThreadRunning_ = false;
  }
  flusherThreadEnded_.notify_all();
}

}  // namespace kestrix::cli
