#pragma once
// Lines into a regular file (or anything that is no pipe, socket or device). A file takes every
// write whole, except where it would cross the file-size limit the host set (RLIMIT_FSIZE): the
// kernel then takes the part below the limit and refuses the rest with EFBIG. So before each
// write the room below the limit is looked at, and only whole lines that fit are written: a
// line that would cross the limit is not begun, the file ends with whole lines, and the output
// counts as full for good (limitReached), as a closed one does. SIGXFSZ is ignored (see
// ignoreOutputSignals()), so a limit reached some other way shows as EFBIG, which means the
// same.

#include <sys/stat.h>

#include <cstddef>

#include "runtime/OutputDescriptor.h"

namespace kestrix {

class FileOutput final : public OutputDescriptor {
 public:
  // `info`: what fstat() said of `fd` (zeroes when it failed).
  FileOutput(int fd, const struct stat& info);

  Attempt write(PendingLines& lines, bool mayBegin) override;
  Now writeNow(std::string_view line) override;

 private:
  FileOutput(int copy, int fd, const struct stat& info);

  // Bytes that may still be written before the file-size limit (SIZE_MAX: no limit, or the
  // file's position is unknown and the write will tell).
  std::size_t roomBelowLimit() const;

  const bool regular_;
  bool appends_ = false;  // every write goes to the end (O_APPEND)
};

}  // namespace kestrix
