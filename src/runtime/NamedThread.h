#pragma once
// Threads with a name (visible in debuggers and in the OS's thread list). Every thread the
// tool starts is started here, so that each one has an alternate signal stack: the crash
// handler can then run even after a stack overflow on that thread.

#include <functional>
#include <string>
#include <thread>

namespace kestrix {

// Names the calling thread (the OS keeps at most 15 bytes of it).
void setCurrentThreadName(const std::string& name);
// The calling thread's name as set above ("" when none was set).
std::string currentThreadName();

// Starts a thread that names itself, gets an alternate signal stack (freed when `body`
// returns) and runs `body`.
std::thread startNamedThread(std::string name, std::function<void()> body);

}  // namespace kestrix
