#pragma once
// Standard input, output and error that a parent closed before starting us.

namespace kestrix {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file the tool
// opens later takes a standard descriptor's place (and a closed standard input reads as the
// end of input). Call first thing in main(), before anything opens a file.
void openClosedStandardDescriptors();

}  // namespace kestrix
