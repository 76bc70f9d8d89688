#pragma once
// The two kinds of error thrown inside the components. Every error's what() is its
// localized description, the text that catchers show.

#include <stdexcept>
#include <string>

namespace kestrix {

// A plain message used as an error: its description is the message itself.
class TextError : public std::runtime_error {
 public:
  explicit TextError(const std::string& message) : std::runtime_error(message) {}
};

// A start that gave up because the host stopped capture while it was still running; a plain
// message that says where it gave up.
class CaptureStoppedError : public TextError {
 public:
  using TextError::TextError;
};

inline constexpr const char* kStoppedWhileWaitingForPermission = "Capture stopped while waiting for permission.";
inline constexpr const char* kStoppedWhileStarting = "Capture stopped while starting.";

class AudioCaptureError : public std::exception {
 public:
  enum class Kind { setupFailed, permissionDenied, deviceReadError, noInputDevice };

  static AudioCaptureError setupFailed(std::string text) { return {Kind::setupFailed, std::move(text)}; }
  static AudioCaptureError permissionDenied(std::string permission) {
    return {Kind::permissionDenied, std::move(permission)};
  }
  static AudioCaptureError deviceReadError(std::string text) { return {Kind::deviceReadError, std::move(text)}; }
  static AudioCaptureError noInputDevice() { return {Kind::noInputDevice, {}}; }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const AudioCaptureError& other) const {
    return kind_ == other.kind_ && payload_ == other.payload_;
  }

 private:
  AudioCaptureError(Kind kind, std::string payload);

  Kind kind_;
  std::string payload_;
  std::string description_;
};

inline AudioCaptureError::AudioCaptureError(Kind kind, std::string payload)
    : kind_(kind), payload_(std::move(payload)) {
  switch (kind_) {
    case Kind::setupFailed: description_ = "Audio capture setup failed: " + payload_; break;
    case Kind::permissionDenied: description_ = payload_ + " permission was denied or restricted."; break;
    case Kind::deviceReadError: description_ = "Failed to read audio device property: " + payload_; break;
    case Kind::noInputDevice:
      description_ = "No default audio input device found. Please connect a microphone or select one in System Settings.";
      break;
  }
}

}  // namespace kestrix
