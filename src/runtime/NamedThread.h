#pragma once
// Threads with a name (visible in debuggers and in the OS's thread list).

#include <functional>
#include <string>
#include <thread>

namespace kestrix {

// Names the calling thread (the OS keeps at most 15 bytes of it).
void setCurrentThreadName(const std::string& name);
// The calling thread's name as set above ("" when none was set).
std::string currentThreadName();

// Starts a thread that names itself and runs `body`.
std::thread startNamedThread(std::string name, std::function<void()> body);

}  // namespace kestrix
