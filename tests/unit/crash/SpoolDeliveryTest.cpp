// Crash events left in the spool by earlier processes are sent by the next start of the
// client with an http endpoint, and removed only once the endpoint took them.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crash/CrashReporter.h"
#include "platform/crash/CrashSpool.h"
#include "unit/crash/CrashTestSupport.h"
#include "unit/crash/LoopbackReceiver.h"

namespace kestrix::crash {
namespace {

using testsupport::crashSpool;
using testsupport::fileNames;
using testsupport::LoopbackReceiver;
using testsupport::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kCrashEvent = R"({"event_id":"e1","kind":"crash","message":"Fatal signal SIGSEGV"})";

// Leaves `json` in the spool of `state` as a crashing process does; returns the file name.
std::string leaveCrash(const TempDir& state, const std::string& json, unsigned long long random) {
  std::string error;
  auto spool = SpoolDirectory::open(state.path(), ::geteuid(), error);
  EXPECT_NE(spool, nullptr) << error;
  const SpoolFileNames names = newSpoolFileNames(random);
  const std::string line = json + "\n";
  EXPECT_TRUE(writeSpoolFile(spool->fd(), names, line.data(), line.size()));
  return names.final;
}

struct DeliveryCase {
  const char* name;
  int status;          // the endpoint's answer
  bool fileRemains;    // kept as pending for a later start
};

void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }

class SpoolDelivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(SpoolDelivery, TheNextStartSendsPendingCrashesAndKeepsThoseNotDelivered) {
  const auto& c = GetParam();
  TempDir state;
  const std::string file = leaveCrash(state, kCrashEvent, 1);
  LoopbackReceiver receiver(c.status);
  start([&](Options& o) {
    o.endpoint = receiver.url();
    o.stateDirectory = state.path();
  });
  ASSERT_TRUE(flush(60.0));
  EXPECT_THAT(receiver.bodies(), ElementsAre(kCrashEvent));  // sent as it was written
  if (c.fileRemains) {
    EXPECT_THAT(fileNames(crashSpool(state.path())), ElementsAre(file));
  } else {
    EXPECT_THAT(fileNames(crashSpool(state.path())), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, SpoolDelivery,
                         ::testing::Values(DeliveryCase{"Accepted", 200, false},
                                           DeliveryCase{"ServerError", 503, true},
                                           DeliveryCase{"TooManyRequests", 429, true},
                                           DeliveryCase{"RequestTimeout", 408, true},
                                           // The endpoint, its key or its route is wrong: a later
                                           // start may reach the right one.
                                           DeliveryCase{"Unauthorized", 401, true},
                                           DeliveryCase{"Forbidden", 403, true},
                                           DeliveryCase{"NotFound", 404, true},
                                           // Refused for good: sending it again would be refused too.
                                           DeliveryCase{"BadRequest", 400, false}),
                         [](const ::testing::TestParamInfo<DeliveryCase>& p) { return std::string(p.param.name); });

TEST(SpoolDeliveryRetry, ACrashNotDeliveredIsSentByALaterStart) {
  TempDir state;
  leaveCrash(state, kCrashEvent, 1);
  LoopbackReceiver receiver(503);
  auto startClient = [&] {
    start([&](Options& o) {
      o.endpoint = receiver.url();
      o.stateDirectory = state.path();
    });
  };
  startClient();
  ASSERT_TRUE(flush(60.0));
  receiver.setStatus(200);
  startClient();
  ASSERT_TRUE(flush(60.0));
  EXPECT_THAT(receiver.bodies(), ElementsAre(kCrashEvent, kCrashEvent));
  EXPECT_THAT(fileNames(crashSpool(state.path())), IsEmpty());
  // And not a third time.
  startClient();
  ASSERT_TRUE(flush(60.0));
  EXPECT_EQ(receiver.requests().size(), 2u);
}

TEST(SpoolDeliveryRetry, TheSpoolKeepsTheNewestFiftyCrashes) {
  TempDir state;
  constexpr int kLeft = 53;
  std::vector<std::string> names;
  for (int i = 0; i < kLeft; ++i) {
    names.push_back(leaveCrash(state, R"({"n":)" + std::to_string(i) + "}", static_cast<unsigned long long>(i + 1)));
    // Each one later than the one before.
    const timespec times[2] = {{static_cast<time_t>(1000 + i), 0}, {static_cast<time_t>(1000 + i), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (crashSpool(state.path()) / names.back()).c_str(), times, 0), 0);
  }
  LoopbackReceiver receiver(503);  // an endpoint that keeps failing
  start([&](Options& o) {
    o.endpoint = receiver.url();
    o.stateDirectory = state.path();
  });
  ASSERT_TRUE(flush(60.0));
  // The three oldest are gone; what is sent (and kept) begins with the fourth.
  std::vector<std::string> kept(names.begin() + 3, names.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(fileNames(crashSpool(state.path())), kept);
  ASSERT_FALSE(receiver.bodies().empty());
  EXPECT_EQ(receiver.bodies()[0], R"({"n":3})");
}

TEST(SpoolDeliveryRetry, OnlyAnHttpEndpointTakesEventsFromTheSpool) {
  TempDir state;
  TempDir files;
  const std::string file = leaveCrash(state, kCrashEvent, 1);
  for (const std::string& endpoint : {std::string(), "file://" + files.path().string()}) {
    start([&](Options& o) {
      o.endpoint = endpoint;
      o.stateDirectory = state.path();
    });
    ASSERT_TRUE(flush(60.0));
    EXPECT_THAT(fileNames(crashSpool(state.path())), ElementsAre(file)) << endpoint;
  }
  EXPECT_THAT(fileNames(files.path()), ElementsAre("events-" + std::to_string(::getpid()) + ".jsonl"));
  EXPECT_EQ(testsupport::readFile(files.path() / fileNames(files.path())[0]), "");
}

}  // namespace
}  // namespace kestrix::crash
