// Logs under the label "MicTapProcessing" instead of this file's own name. It checks that both the
// written line and the event's file use that label, and that fileLabel strips directories and
// every extension. The define comes before any include so the logger header sees it.
#define KESTRIX_LOG_UNIT "MicTapProcessing"
// A file that logs under another unit's label.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "logging/Logger.h"

namespace kestrix {
namespace {

TEST(LoggerUnitLabel, LineAndEventCarryTheUnitName) {
  testing::LevelGuard level(LogLevel::debug);
  testing::SpooledClient client;
  testing::StderrCapture capture;
  LOG_DEBUG("[MicGate] open");
  LOG_ERROR("bad");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[DEBUG][MicTapProcessing] [MicGate] open");
  // Only the prefix is checked, because the line number follows it.
  EXPECT_EQ(lines[1].rfind("[ERROR][MicTapProcessing] bad in: TestBody:", 0), 0u) << lines[1];
  auto events = client.events();
  ASSERT_EQ(events.size(), 1u);
  // The event's file is built from the unit label, not from this file's path.
  EXPECT_EQ(events[0]["contexts"]["debug_info"]["file"], "Kestrix/MicTapProcessing.cpp");
}

TEST(LoggerUnitLabel, FileLabelDropsDirectoryAndEveryExtension) {
  EXPECT_EQ(Logger::fileLabel("Kestrix/CoreAudioUtils.cpp"), "CoreAudioUtils");
  EXPECT_EQ(Logger::fileLabel("/work/src/capture/MicTapProcessing.cpp"), "MicTapProcessing");
  EXPECT_EQ(Logger::fileLabel("Kestrix.cpp"), "Kestrix");
  // Every extension is stripped, not just the last one.
  EXPECT_EQ(Logger::fileLabel("A.cpp.cpp"), "A");
}

}  // namespace
}  // namespace kestrix
