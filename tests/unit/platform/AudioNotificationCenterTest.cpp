/*
 * Checks a notification center that calls observer blocks registered by notification name and by
 * sender address, where a null sender matches any sender. It checks that delivery runs
 * synchronously on whichever thread posts and that observer counts fall as tokens are removed. It
 * also checks that removal blocks until a running block returns, and that a block may remove its
 * own token while it runs.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kestrix::platform {
namespace {

TEST(AudioNotificationCenter, DeliversMatchingNotificationsOnThePostingThread) {
  NotificationCenter center;
  int a = 0, b = 0;
  // Both senders hold 0, so matching must go by address, not value: a post from senderA never
  // reaches the senderB observer.
  const int senderA = 0, senderB = 0;
  std::thread::id where;
  int anyCount = 0;
  auto t1 = center.addObserver("change", &senderA, [&](const Notification& n) {
    EXPECT_EQ(n.object, &senderA);
    ++a;
    where = std::this_thread::get_id();
  });
  auto t2 = center.addObserver("change", &senderB, [&](const Notification&) { ++b; });
  auto t3 = center.addObserver("change", nullptr, [&](const Notification&) { ++anyCount; });
  std::thread poster([&] { center.post("change", &senderA); });
  const auto posterId = poster.get_id();
  poster.join();
  EXPECT_EQ(where, posterId);
  center.post("other", &senderA);
  center.post("change", &senderB);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  // The nullptr-sender observer saw both "change" posts, from senderA and from senderB; the
  // "other" post matched nobody.
  EXPECT_EQ(anyCount, 2);
  center.removeObserver(t1);
  center.post("change", &senderA);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(center.observerCount(), 2U);
  center.removeObserver(t2);
  center.removeObserver(t3);
  center.removeObserver(t3);  // twice is harmless
  EXPECT_EQ(center.observerCount(), 0U);
}

TEST(AudioNotificationCenter, RemovalWaitsForARunningBlock) {
  NotificationCenter center;
  std::atomic<bool> entered{false}, finished{false};
  auto token = center.addObserver("n", nullptr, [&](const Notification&) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  std::thread poster([&] { center.post("n", nullptr); });
  while (!entered) std::this_thread::yield();
  // This returns only after the block, already entered on the poster thread, has slept and set
  // finished.
  center.removeObserver(token);
  EXPECT_TRUE(finished.load());
  poster.join();
}

TEST(AudioNotificationCenter, ABlockMayRemoveItself) {
  NotificationCenter center;
  int calls = 0;
  // Declared before addObserver so the block, capturing by reference, reads the token assigned on
  // the next line when it later runs.
  NotificationCenter::ObserverToken token;
  token = center.addObserver("n", nullptr, [&](const Notification&) {
    ++calls;
    center.removeObserver(token);
  });
  center.post("n", nullptr);
  center.post("n", nullptr);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kestrix::platform
