// The client against a loopback HTTP endpoint: what it posts, how it waits for an endpoint
// that does not answer, and how its queue stays bounded.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crash/CrashReporter.h"
#include "unit/crash/CrashTestSupport.h"
#include "unit/crash/LoopbackReceiver.h"

namespace kestrix::crash {
namespace {

using nlohmann::json;
using testsupport::LoopbackReceiver;
using testsupport::TempDir;

// Each test starts the client on its own receiver, with its own state directory so that no
// crash spool of the machine is read.
class HttpClient : public ::testing::Test {
 protected:
  void startOn(const std::string& url, const std::function<void(Options&)>& more = {}) {
    start([&](Options& o) {
      o.endpoint = url;
      o.stateDirectory = state.path();
      o.releaseName = "Test@2";
      if (more) more(o);
    });
  }

  static std::vector<std::string> messages(const std::vector<LoopbackReceiver::Request>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(json::parse(r.body)["message"]);
    return out;
  }

  TempDir state;
  LoopbackReceiver receiver;
};

TEST_F(HttpClient, PostsEachEventAsJson) {
  startOn(receiver.url());
  configureScope([](Scope& s) { s.setTag("source", "front-end"); });
  captureMessage("over http");
  captureError(ErrorInfo{"D", 2, "desc"});
  ASSERT_TRUE(flush(60.0));
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].head, ::testing::StartsWith("POST /api/events HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0].head, ::testing::HasSubstr("Content-Type: application/json"));
  json first = json::parse(requests[0].body);
  EXPECT_EQ(first["message"], "over http");
  EXPECT_EQ(first["tags"], (json{{"source", "front-end"}}));
  EXPECT_EQ(first["release"], "Test@2");
  EXPECT_EQ(json::parse(requests[1].body)["exception"]["code"], 2);
}

TEST_F(HttpClient, FlushGivesUpWhileTheServerDoesNotAnswer) {
  receiver.hold();
  startOn(receiver.url(), [](Options& o) { o.sendTimeoutSeconds = 600; });
  captureMessage("slow");
  receiver.waitForRequests(1);
  EXPECT_FALSE(flush(0.2));
  receiver.release();
  EXPECT_TRUE(flush(60.0));
  EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST_F(HttpClient, AServerThatNeverAnswersIsLeftAfterTheSendTimeOut) {
  receiver.hold();  // answers nothing until the end of the test
  startOn(receiver.url(), [](Options& o) { o.sendTimeoutSeconds = 0.2; });
  captureMessage("never answered");
  captureMessage("next");
  // Both deliveries ended (failed) although the server never answered either of them.
  EXPECT_TRUE(flush(120.0));
  // The client has given up on the second request; the receiver's connection thread may
  // still be recording it.
  EXPECT_EQ(messages(receiver.waitForRequests(2)), (std::vector<std::string>{"never answered", "next"}));
}

TEST_F(HttpClient, UnreachableServerDoesNotBlockForever) {
  unsigned short port;
  {
    LoopbackReceiver gone;  // take a free port, then close it
    port = gone.port();
  }
  startOn("http://127.0.0.1:" + std::to_string(port) + "/x");
  captureMessage("lost");
  EXPECT_TRUE(flush(60.0));  // the failed delivery still ends the event's turn
}

TEST_F(HttpClient, AFullQueueDropsTheOldestAndReportsTheCountOnceItDrained) {
  receiver.hold();
  startOn(receiver.url(), [](Options& o) {
    o.maxQueuedEvents = 3;
    o.sendTimeoutSeconds = 600;
  });
  configureScope([](Scope& s) { s.setTag("source", "front-end"); });
  captureMessage("e0");
  receiver.waitForRequests(1);  // e0 is in flight; the rest waits in the queue
  for (int i = 1; i <= 9; ++i) captureMessage("e" + std::to_string(i));
  receiver.release();
  ASSERT_TRUE(flush(60.0));
  auto requests = receiver.requests();
  EXPECT_EQ(messages(requests), (std::vector<std::string>{"e0", "e7", "e8", "e9",
                                                          "Dropped 6 events: the reporting queue was full"}));
  ASSERT_EQ(requests.size(), 5u);
  json report = json::parse(requests[4].body);
  EXPECT_EQ(report["kind"], "message");
  EXPECT_EQ(report["level"], "warning");
  EXPECT_EQ(report["contexts"]["reporting"], (json{{"dropped_events", 6}}));
  EXPECT_EQ(report["tags"], (json{{"source", "front-end"}}));  // the global scope travels with it

  // Reported once: later events come without another report.
  captureMessage("later");
  ASSERT_TRUE(flush(60.0));
  EXPECT_EQ(messages(receiver.requests()).back(), "later");
  EXPECT_EQ(receiver.requests().size(), 6u);
}

TEST_F(HttpClient, TheQueueIsBoundedInBytesToo) {
  receiver.hold();
  startOn(receiver.url(), [](Options& o) {
    o.maxQueuedBytes = 64 * 1024;
    o.sendTimeoutSeconds = 600;
  });
  captureMessage("first");
  receiver.waitForRequests(1);
  const std::string big(20 * 1024, 'x');
  for (int i = 0; i < 10; ++i) captureMessage(std::to_string(i) + big);
  receiver.release();
  ASSERT_TRUE(flush(60.0));
  auto got = messages(receiver.requests());
  // 64 KB hold three of the 20 KB events: the newest three.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1], "7" + big);
  EXPECT_EQ(got[3], "9" + big);
  EXPECT_EQ(got[4], "Dropped 7 events: the reporting queue was full");
}

}  // namespace
}  // namespace kestrix::crash
