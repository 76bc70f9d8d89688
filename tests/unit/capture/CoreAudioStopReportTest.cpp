// The CoreAudio backend's stop and a start that comes while it runs: the host reads the stop's
// final status line before anything the start reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "CoreAudioTestSupport.h"

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using namespace coreaudio_testing;

const std::string kStopping = "Stopping CoreAudio capture...";
const std::string kStopped = "CoreAudio capture stopped.";
const std::string kInitializing = "Initializing CoreAudio capture...";

// Records status reports in the order they are written out. Writing out the stop's final line
// takes a moment (a host reading slowly, say): the line is recorded after that moment, as a
// writer would put it after whatever another thread wrote meanwhile. The moment ends early
// when a start reports, so it costs a full second only when nothing races the line.
class SlowStopLineFacade : public InternalAudioCaptureDelegate {
 public:
  std::function<void()> onStopping;  // set before use

  void internalDidOutputStereo(AudioData) override {}
  void internalDidUpdate(const std::string& status, const std::optional<std::string>& message) override {
    const std::string text = message.value_or("");
    if (status == "status" && text == kStopping && onStopping) onStopping();
    std::unique_lock lock(mutex_);
    if (status == "status" && text == kStopped) {
      const auto starts = [&] { return std::count(texts_.begin(), texts_.end(), kInitializing); };
      const auto before = starts();
      changed_.wait_for(lock, 1s, [&] { return starts() > before; });
    }
    texts_.push_back(text);
    changed_.notify_all();
  }
  void internalDidEncounterError(const std::string& error) override {
    std::lock_guard lock(mutex_);
    texts_.push_back("error: " + error);
    changed_.notify_all();
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

class CoreAudioStopReport : public CoreAudioCaptureTest {};

TEST_F(CoreAudioStopReport, TheStopsFinalLineComesBeforeTheReportsOfAStartWaitingForIt) {
  auto slow = std::make_shared<SlowStopLineFacade>();
  service = std::make_shared<CoreAudioCaptureService>(slow);
  service->start(config());
  // A start issued while the stop tears capture down waits for the stop to finish.
  std::future<void> start;
  slow->onStopping = [&] { start = std::async(std::launch::async, [s = service] { s->start(config()); }); };
  service->stop();
  ASSERT_EQ(start.wait_for(60s), std::future_status::ready);
  start.get();

  const std::vector<std::string> texts = slow->texts();
  const auto stopped = std::find(texts.begin(), texts.end(), kStopped);
  ASSERT_NE(stopped, texts.end());
  // The first start's report comes before the stop's line, the second start's after it.
  EXPECT_EQ(std::count(texts.begin(), stopped, kInitializing), 1) << ::testing::PrintToString(texts);
  EXPECT_EQ(std::count(stopped, texts.end(), kInitializing), 1) << ::testing::PrintToString(texts);
}

}  // namespace
}  // namespace kestrix
