/*
 * Checks manual-reset and auto-reset events through Set, Reset, Pulse and the waits, and the
 * descriptor that lets poll watch an event. A wait with a zero timeout reads the present state at
 * once and, on an auto-reset event, also takes the signal. Two cases need other threads, because a
 * blocked waiter can only be woken from outside.
 */
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>

#include "platform/Thread.h"

using platform::CEvent;
using platform::WAIT_OBJECT_0;
using platform::WAIT_TIMEOUT;
using platform::WaitForAny;

TEST(Event, ManualResetStaysSetUntilReset) {
  CEvent event(true);
  EXPECT_FALSE(event.IsSet());
  event.Set();
  EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
  event.Reset();
  EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
}

TEST(Event, AutoResetIsConsumedByOneWait) {
  CEvent event(false);
  event.Set();
  EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
}

TEST(Event, TimedWaitTimesOutWhenNothingSignals) {
  CEvent event(true);
  EXPECT_EQ(event.Wait(20), WAIT_TIMEOUT);
}

TEST(Event, WaitAnyReportsLowestSignalledIndexAndConsumesOnlyThatOne) {
  CEvent failed(false), started(false), stop(true);
  started.Set();
  failed.Set();
  stop.Set();
  // All three are set and failed stands first, so the result is 0. That wait uses up failed, so
  // the next call finds stop at index 1.
  EXPECT_EQ(WaitForAny({&failed, &started, &stop}, 0), WAIT_OBJECT_0 + 0);
  EXPECT_TRUE(started.IsSet()) << "the auto-reset event not returned keeps its signal";
  EXPECT_EQ(WaitForAny({&failed, &stop}, 0), WAIT_OBJECT_0 + 1);
  EXPECT_TRUE(stop.IsSet());
}

TEST(Event, WaitAnyWakesWhenAnotherThreadSets) {
  CEvent a(false), b(true);
  platform::CThread setter;
  ASSERT_TRUE(setter.Start([&] { b.Set(); }));
  // The setter may run before or after this wait begins; b is manual-reset, so an early Set still
  // counts.
  EXPECT_EQ(WaitForAny({&a, &b}), WAIT_OBJECT_0 + 1);
  setter.Join();
}

TEST(Event, PulseReleasesWaitersAndLeavesEventReset) {
  // A pulse reaches only threads already waiting, so pulse until both waiters have returned;
  // their own fallback events end the test should the pulses never reach them.
  CEvent pulsed(true), fallbackA(true), fallbackB(true);
  std::atomic<int> resultA{-1}, resultB{-1};
  platform::CThread a, b;
  ASSERT_TRUE(a.Start([&] { resultA = WaitForAny({&pulsed, &fallbackA}); }));
  ASSERT_TRUE(b.Start([&] { resultB = WaitForAny({&pulsed, &fallbackB}); }));
  for (int i = 0; i < 1000000 && (resultA < 0 || resultB < 0); ++i) {
    pulsed.Pulse();
    std::this_thread::yield();
  }
  // Must come before the joins: a waiter that no pulse reached would block for ever. It then
  // returns index 1, which fails the checks below.
  fallbackA.Set();
  fallbackB.Set();
  a.Join();
  b.Join();
  EXPECT_EQ(resultA, WAIT_OBJECT_0);
  EXPECT_EQ(resultB, WAIT_OBJECT_0);
  EXPECT_FALSE(pulsed.IsSet());
}

TEST(Event, PulseWithNoWaiterLeavesNothingBehind) {
  CEvent manual(true), automatic(false);
  manual.Set();
  manual.Pulse();
  automatic.Pulse();
  EXPECT_EQ(WaitForAny({&manual, &automatic}, 0), WAIT_TIMEOUT);
}

TEST(Event, PollFdIsReadableExactlyWhileSet) {
  CEvent event(true);
  const int fd = event.GetPollFd();
  ASSERT_GE(fd, 0);
  auto readable = [fd] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  EXPECT_FALSE(readable());
  event.Set();
  // Set twice, so that one Reset must clear the descriptor however many Sets came before.
  event.Set();
  EXPECT_TRUE(readable());
  event.Reset();
  EXPECT_FALSE(readable());
  CEvent automatic(false);
  EXPECT_EQ(automatic.GetPollFd(), -1);
}
