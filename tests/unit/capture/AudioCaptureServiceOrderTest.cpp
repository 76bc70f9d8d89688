// The capture facade against fake backends, where starts and stops meet: starts reach the
// backend in the order they were read, and a host stop during a fallback ends the new
// backend's start even when it came while the facade held no backend.

#include "capture/AudioCaptureService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeCaptureBackends.h"
#include "support/Eventually.h"

namespace kestrix {
namespace {

using testing::Counter;
using testing::FakeBackend;
using testing::FakeCaptureWorld;
using testing::FakeKind;
using testing::RecordingDelegate;
using Report = RecordingDelegate::Report;

const Report kAlreadyInProgress = RecordingDelegate::status("warning", "Fake capture already in progress.");

CaptureConfig configAt(std::int64_t rate) {
  CaptureConfig c;
  c.sampleRate = rate;
  c.channels = 2;
  return c;
}

class FacadeOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    world = FakeCaptureWorld::make({14, 5, 0});
    delegate = std::make_shared<RecordingDelegate>();
    service = AudioCaptureService::create(delegate, false, world->environment());
    backend = world->backends().at(0);
  }
  void TearDown() override {
    service->stop();
    EXPECT_FALSE(world->anyCapturing());
  }

  std::shared_ptr<FakeCaptureWorld> world;
  std::shared_ptr<RecordingDelegate> delegate;
  std::shared_ptr<AudioCaptureService> service;
  std::shared_ptr<FakeBackend> backend;
};

// Two starts read one after the other run on two threads. The later one gets to the backend
// first, while the earlier one is still on its way to claiming it.
TEST_F(FacadeOrder, TheStartReadFirstClaimsTheBackendAndTheLaterOneIsAnsweredAtOnce) {
  backend->firstClaimGate.close();  // the first start to arrive takes a moment before it claims
  backend->startGate.close();       // and then waits (for a permission, say)
  AudioCaptureService::StartTicket first = service->announceStart();
  AudioCaptureService::StartTicket second = service->announceStart();
  Counter firstReturned;
  Counter secondReturned;
  std::thread a([&] {
    service->start(configAt(16000), std::move(first));
    firstReturned.add();
  });
  ASSERT_TRUE(backend->startArrived.waitFor(1));
  std::thread b([&] {
    service->start(configAt(48000), std::move(second));
    secondReturned.add();
  });
  // The later start has either reached the backend or is looking whether the earlier one has
  // claimed it.
  ASSERT_TRUE(testing::eventually(
      [&] { return backend->startArrived.value() >= 2 || backend->claimQueries.value() >= 1; }));
  backend->firstClaimGate.open();
  ASSERT_TRUE(delegate->waitFor(kAlreadyInProgress));
  ASSERT_TRUE(testing::eventually([&] { return firstReturned.value() + secondReturned.value() >= 1; }));
  // The later start was answered while the earlier one still waits at its gate.
  EXPECT_EQ(secondReturned.value(), 1);
  EXPECT_EQ(firstReturned.value(), 0);
  backend->startGate.open();
  a.join();
  b.join();
  ASSERT_EQ(backend->capturedConfigs().size(), 1u);
  EXPECT_EQ(backend->capturedConfigs()[0].sampleRate, 16000);
  EXPECT_EQ(delegate->count(kAlreadyInProgress), 1);
}

// A later start waits for the earlier one's claim (held back, as by a stop still under way)
// without asking the backend over and over: it asks once, then again only when the backend
// tells that its claim changed. Asking in a loop would show as many queries in the pause below;
// a correct facade makes exactly one whatever the pause lasts.
TEST_F(FacadeOrder, ALaterStartAsksForTheClaimAgainOnlyWhenTheBackendTellsItChanged) {
  backend->firstClaimGate.close();
  backend->startGate.close();
  AudioCaptureService::StartTicket first = service->announceStart();
  AudioCaptureService::StartTicket second = service->announceStart();
  std::thread a([&] { service->start(configAt(16000), std::move(first)); });
  ASSERT_TRUE(backend->startArrived.waitFor(1));
  std::thread b([&] { service->start(configAt(48000), std::move(second)); });
  ASSERT_TRUE(backend->claimQueries.waitFor(1));
  EXPECT_FALSE(backend->claimQueries.waitFor(2, std::chrono::milliseconds(300)))
      << backend->claimQueries.value() << " queries while nothing changed";
  backend->firstClaimGate.open();
  ASSERT_TRUE(delegate->waitFor(kAlreadyInProgress));
  EXPECT_EQ(backend->claimQueries.value(), 2) << "one more query, after the claim";
  backend->startGate.open();
  a.join();
  b.join();
  ASSERT_EQ(backend->capturedConfigs().size(), 1u);
  EXPECT_EQ(backend->capturedConfigs()[0].sampleRate, 16000);
}

// A host stop that comes after the fallback dropped the CoreAudio backend and before it stored
// the ScreenCaptureKit one finds no backend to stop; the new backend's start, waiting (for a
// permission, say), must still be ended by it.
TEST_F(FacadeOrder, AStopWhileTheFallbackHoldsNoBackendEndsTheNewBackendsStart) {
  world->onCreate([](FakeBackend& b) {
    if (b.kind != FakeKind::screenCaptureKit) return;
    b.startGate.close();
    b.givesUpOnStop = true;
  });
  service->start(configAt(48000));
  backend->stopGate.close();
  backend->reportError(AudioCaptureService::coreAudioBufferError);
  // The fallback has taken the old backend and waits for its stop: the facade holds none.
  ASSERT_TRUE(backend->stopEntered.waitFor(1));
  std::atomic<bool> stopping{false};
  Counter stopped;
  std::thread stopper([&] {
    stopping.store(true);
    service->stop();
    stopped.add();
  });
  ASSERT_TRUE(testing::eventually([&] { return stopping.load(); }));
  backend->stopGate.open();
  ASSERT_TRUE(world->created.waitFor(2));
  auto sck = world->backendsOf(FakeKind::screenCaptureKit).at(0);
  // The new backend's gate stays closed: only a stop can end its start.
  const bool stopReturned = stopped.waitFor(1);
  sck->startGate.open();  // lets a broken facade go on, so the test ends either way
  stopper.join();
  ASSERT_TRUE(stopReturned) << "the stop was held until the new backend's start ended by itself";
  EXPECT_GE(sck->stopsDuringStart(), 1);
  EXPECT_EQ(sck->capturesBegun(), 0);
  for (const Report& r : delegate->reports()) EXPECT_NE(r.kind, "error") << *r.message;
}

}  // namespace
}  // namespace kestrix
