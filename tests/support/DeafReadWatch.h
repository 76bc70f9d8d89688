#pragma once
// Test support: inotify watches that never fire, as a pipe reader that raises no event leaves
// them (splice(2) readers before Linux 6.5). See DeafReadWatch.cpp.

namespace kestrix::testing {

// From now on, watches set by inotify_add_watch() in this process are deaf (true) or real.
void setDeafReadWatches(bool deaf);

}  // namespace kestrix::testing
