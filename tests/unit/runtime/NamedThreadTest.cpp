/*
 * Checks that startNamedThread gives a thread a name that both currentThreadName and the OS
 * report. The OS copy is cut to at most 15 bytes, never inside a UTF-8 character, while our own
 * copy stays whole. A thread started plainly has an empty name.
 */
#include "runtime/NamedThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

namespace kestrix {
namespace {

std::string osThreadName() {
  // Zero-filled and larger than the OS limit, so the name returned always ends in a NUL.
  char name[64] = {};
  EXPECT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
  return name;
}

TEST(NamedThread, StartedThreadCarriesItsNameForUsAndTheOs) {
  std::string ours;
  std::string os;
  std::thread thread = startNamedThread("Kestrix.Worker", [&] {
    ours = currentThreadName();
    os = osThreadName();
  });
  thread.join();
  EXPECT_EQ(ours, "Kestrix.Worker");
  EXPECT_EQ(os, "Kestrix.Worker");
}

TEST(NamedThread, LongNamesAreCutForTheOsOnlyAndNeverMidCharacter) {
  struct Case { std::string name; std::string os; };
  // In the third case the 14 digits fill bytes 1 to 14, and 'é' takes bytes 15 and 16. Keeping 15
  // bytes would leave its lead byte alone, so the OS name stops at 14.
  const Case cases[] = {
      {"Kestrix.FlusherThread", "Kestrix.Flusher"},       // 21 bytes -> first 15
      {"123456789012345", "123456789012345"},             // exactly the limit
      {"12345678901234\xC3\xA9xyz", "12345678901234"},    // 'é' would straddle byte 15
  };
  for (const auto& c : cases) {
    std::string ours;
    std::string os;
    startNamedThread(c.name, [&] {
      ours = currentThreadName();
      os = osThreadName();
    }).join();
    EXPECT_EQ(ours, c.name);
    EXPECT_EQ(os, c.os) << c.name;
  }
}

TEST(NamedThread, UnnamedThreadHasEmptyName) {
  // Starts non-empty, so an empty result shows the thread really assigned it.
  std::string ours = "unset";
  std::thread([&] { ours = currentThreadName(); }).join();
  EXPECT_EQ(ours, "");
}

}  // namespace
}  // namespace kestrix
