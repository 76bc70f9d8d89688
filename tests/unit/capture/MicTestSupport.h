/*
 * Builds the audio formats and PCM buffers that the microphone tests feed to the code under test,
 * and LogCapture, which points the process's standard-error writer at a temporary file and sets
 * the logger level for its lifetime. Construction saves the previous descriptor and level,
 * destruction puts both back, and lines() rereads the whole file on each call.
 */
#pragma once
// Helpers shared by the microphone tests: buffers with chosen contents and a capture of the
// log lines written on standard error.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "logging/Logger.h"
#include "platform/PcmBuffer.h"
#include "runtime/LineWriter.h"

namespace kestrix::testing_support {

inline platform::AudioFormat floatFormat(double rate, std::uint32_t channels = 1) {
  // The result of make is dereferenced without a check, so only valid format parameters may be
  // passed.
  return *platform::AudioFormat::make(platform::AudioCommonFormat::pcmFormatFloat32, rate, channels, false);
}
inline platform::AudioFormat int16Format(double rate, std::uint32_t channels = 1, bool interleaved = false) {
  return *platform::AudioFormat::make(platform::AudioCommonFormat::pcmFormatInt16, rate, channels, interleaved);
}

// A Float32 buffer whose channel 0 holds `value` in every frame.
inline std::shared_ptr<platform::PcmBuffer> steadyBuffer(float value, std::uint32_t frames = 2046,
                                                         double rate = 48000) {
  auto b = platform::PcmBuffer::create(floatFormat(rate), frames);
  // Only channel 0 is written, and the frame length then covers every frame written.
  for (std::uint32_t i = 0; i < frames; ++i) b->floatChannelData()[0][i] = value;
  b->setFrameLength(frames);
  return b;
}

inline std::shared_ptr<platform::PcmBuffer> floatBuffer(const std::vector<float>& samples, double rate) {
  auto b = platform::PcmBuffer::create(floatFormat(rate), static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), b->floatChannelData()[0]);
  b->setFrameLength(static_cast<std::uint32_t>(samples.size()));
  return b;
}

// Captures what is written on standard error (into a temporary file) at the given level.
class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::debug) : file_(std::tmpfile()), previousLevel_(Logger::currentLevel()) {
    // redirectForTesting returns the descriptor it replaced, which the destructor hands back.
    previousFd_ = standardError().redirectForTesting(fileno(file_));
    Logger::setLevel(level);
  }
  ~LogCapture() {
    // Setup is undone in reverse order before the file the writer pointed at is closed.
    Logger::setLevel(previousLevel_);
    standardError().redirectForTesting(previousFd_);
    std::fclose(file_);
  }
  // Copying is deleted because each copy's destructor would restore the state and close the same
  // FILE again.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::string text;
    char chunk[4096];
    off_t at = 0;
    ssize_t n;
    // pread reads at an explicit offset and leaves the file offset unchanged, so reading does not
    // disturb later writes.
    while ((n = pread(fileno(file_), chunk, sizeof chunk, at)) > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline splits on newlines; a last line without a newline is still kept.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> linesContaining(const std::string& part) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::FILE* file_;
  int previousFd_ = -1;
  LogLevel previousLevel_;
};

}  // namespace kestrix::testing_support
