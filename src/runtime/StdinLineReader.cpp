#include "runtime/StdinLineReader.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrix {

namespace {

constexpr size_t kReadSize = 64 * 1024;

std::string describeReadFailure(int fd, int error) {
  const std::string what =
      fd == STDIN_FILENO ? "standard input" : "input (descriptor " + std::to_string(fd) + ")";
  return "Failed to read " + what + ": " + std::system_category().message(error);
}

}  // namespace

LineReader::LineReader(int fd) : fd_(fd) {}

InputLine LineReader::take(size_t end, size_t resume) {
  size_t length = end - start_;
  if (length > 0 && buffer_[start_ + length - 1] == '\r') --length;
  InputLine line;
  line.text.assign(buffer_, start_, length);
  line.validUtf8 = isValidUtf8(line.text);
  start_ = resume;
  scanned_ = resume;
  return line;
}

std::optional<InputLine> LineReader::next() {
  for (;;) {
    const size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos) return take(newline, newline + 1);
    scanned_ = buffer_.size();

    if (eof_) {
      if (start_ < buffer_.size()) return take(buffer_.size(), buffer_.size());
      return std::nullopt;
    }

    // Every whole line in the buffer has been handed out: drop them before reading more, so
    // the buffer only ever holds the unfinished line plus one read.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }

    const size_t used = buffer_.size();
    buffer_.resize(used + kReadSize);
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data() + used, kReadSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int error = errno;
      buffer_.resize(used);
      throw ReadError(describeReadFailure(fd_, error));
    }
    buffer_.resize(used + static_cast<size_t>(n));
    if (n == 0) eof_ = true;
  }
}

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = p + bytes.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    size_t extra;
    // The allowed range of the second byte excludes overlong forms, surrogates
    // (U+D800..U+DFFF) and code points above U+10FFFF.
    unsigned char secondMin = 0x80;
    unsigned char secondMax = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) secondMin = 0xA0;
      if (lead == 0xED) secondMax = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) secondMin = 0x90;
      if (lead == 0xF4) secondMax = 0x8F;
    } else {
      return false;  // continuation byte, overlong lead (C0, C1) or F5..FF
    }
    if (static_cast<size_t>(end - p) <= extra) return false;  // truncated
    if (p[1] < secondMin || p[1] > secondMax) return false;
    for (size_t i = 2; i <= extra; ++i) {
      if ((p[i] & 0xC0U) != 0x80U) return false;
    }
    p += extra + 1;
  }
  return true;
}

}  // namespace kestrix
