#pragma once
// Standard input, output and error that a parent closed before starting us, and the signals
// that writing an output may raise.

namespace kestrix {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file the tool
// opens later takes a standard descriptor's place (and a closed standard input reads as the
// end of input). Call first thing in main(), before anything opens a file.
void openClosedStandardDescriptors();

// Ignores SIGPIPE (a reader that went away) and SIGXFSZ (a file at the size limit the host
// set): a write then fails with EPIPE or EFBIG, which the writers handle like an output that
// takes no more lines, instead of the signal killing the process in the middle of a line with
// nothing torn down. Call before anything is written; later calls do nothing.
void ignoreOutputSignals();

}  // namespace kestrix
