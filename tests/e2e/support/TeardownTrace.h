#pragma once
// What a finished teardown leaves in the simulated machine's trace: as many removals as
// creations (process taps, aggregate devices, IO procs, listeners), every device and stream
// started also stopped, and the user's default input the one it was when the tool started.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "HeadsetScenario.h"
#include "RunKestrix.h"

namespace kestrix::e2e {

// `userInput`: the default input when the tool started (the headset machine's by default).
inline void expectTheTeardownFinished(const std::string& tracePath, const std::string& userInput = kHeadsetInput) {
  std::map<std::string, int> count;
  std::string defaultInput = userInput;
  for (const auto& line : readJsonLines(tracePath)) {
    const std::string event = line.value("event", "");
    ++count[event];
    if (event == "defaultDeviceChanged" && line.value("which", "") == "input") defaultInput = line.value("uid", "");
  }
  EXPECT_EQ(count["tapCreated"], count["tapDestroyed"]) << "a process tap was left";
  EXPECT_EQ(count["aggregateCreated"], count["aggregateDestroyed"]) << "an aggregate device was left";
  EXPECT_EQ(count["ioProcCreated"], count["ioProcDestroyed"]) << "an IO proc was left";
  EXPECT_EQ(count["listenerAdded"], count["listenerRemoved"]) << "listeners were left";
  EXPECT_EQ(count["deviceStarted"], count["deviceStopped"]) << "a device was left running";
  EXPECT_EQ(count["streamStarted"], count["streamStopped"]) << "a capture stream was left running";
  EXPECT_EQ(defaultInput, userInput) << "the user's default input was not put back";
}

}  // namespace kestrix::e2e
