// The one-shot timer on a thread of its own: re-arming, ending and stopping
// it during its wait, and the time it says is left.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "workers/TrackedTimer.h"

namespace {

std::atomic<int> firings{0};
std::atomic<int> lastTag{0};
std::atomic<int> busyMs{0};  // how long an action keeps running

void Count(int tag) {
  lastTag = tag;
  if (busyMs > 0) Sleep(static_cast<DWORD>(busyMs.load()));
  ++firings;
}

class TrackedTimerTest : public ::testing::Test {
protected:
  void SetUp() override {
    firings = 0;
    lastTag = 0;
    busyMs = 0;
  }
  void TearDown() override { timer.Stop(5000); }

  // Waits until the count is reached or the time is up; the count then.
  static int WaitForFirings(int count, DWORD timeoutMs) {
    const ULONGLONG until = GetTickCount64() + timeoutMs;
    while (firings < count && GetTickCount64() < until) Sleep(5);
    return firings;
  }

  TrackedTimer timer;
};

TEST_F(TrackedTimerTest, FiresOnceWithItsTagWhenTheWaitRunsOut) {
  timer.Restart(50, Count, 7);
  EXPECT_EQ(WaitForFirings(1, 3000), 1);
  EXPECT_EQ(lastTag, 7);
  Sleep(150);
  EXPECT_EQ(firings, 1);  // one-shot
  EXPECT_EQ(timer.TimeLeftMs(), -1);
}

TEST_F(TrackedTimerTest, ARestartDuringTheWaitReplacesItAndPushesTheEndOut) {
  timer.Restart(200, Count, 1);
  Sleep(100);
  const ULONGLONG rearmed = GetTickCount64();
  timer.Restart(300, Count, 2);
  EXPECT_EQ(WaitForFirings(1, 3000), 1);
  EXPECT_GE(GetTickCount64() - rearmed, 280u);  // not at the first wait's end
  EXPECT_EQ(lastTag, 2);
  Sleep(250);
  EXPECT_EQ(firings, 1);  // the replaced wait never fires
}

TEST_F(TrackedTimerTest, ManyRestartsInARowFireOnlyTheLastOne) {
  for (int tag = 1; tag <= 200; ++tag) timer.Restart(100, Count, tag);
  EXPECT_EQ(WaitForFirings(1, 3000), 1);
  Sleep(200);
  EXPECT_EQ(firings, 1);
  EXPECT_EQ(lastTag, 200);
}

TEST_F(TrackedTimerTest, EndingOrStoppingDuringTheWaitFiresNothing) {
  timer.Restart(200, Count, 1);
  Sleep(50);
  timer.End();
  EXPECT_EQ(timer.TimeLeftMs(), -1);

  timer.Restart(200, Count, 2);
  Sleep(50);
  const ULONGLONG before = GetTickCount64();
  timer.Stop(5000);
  EXPECT_LT(GetTickCount64() - before, 150u);  // the waiting thread leaves at once
  Sleep(300);
  EXPECT_EQ(firings, 0);
}

TEST_F(TrackedTimerTest, ItCanBeArmedAgainAfterFiringAndAfterAStop) {
  timer.Restart(20, Count, 1);
  ASSERT_EQ(WaitForFirings(1, 3000), 1);
  Sleep(50);  // its thread has left
  timer.Restart(20, Count, 2);
  ASSERT_EQ(WaitForFirings(2, 3000), 2);
  timer.Stop(1000);
  timer.Restart(20, Count, 3);
  EXPECT_EQ(WaitForFirings(3, 3000), 3);
  EXPECT_EQ(lastTag, 3);
}

TEST_F(TrackedTimerTest, StopWaitsForAnActionThatHasBegunAtMostTheTimeout) {
  busyMs = 300;
  timer.Restart(10, Count, 1);
  Sleep(100);  // firing now
  ULONGLONG before = GetTickCount64();
  timer.Stop(50);
  EXPECT_LT(GetTickCount64() - before, 250u);  // gave up waiting
  EXPECT_EQ(firings, 0);

  // Armed again while the first action still runs: the same thread takes the
  // new wait, and the next Stop still waits for that thread.
  timer.Restart(10, Count, 2);
  Sleep(30);
  timer.Stop(5000);
  EXPECT_EQ(firings, 1);  // the begun action completed; the new wait was ended before its turn
  Sleep(100);
  EXPECT_EQ(firings, 1);
  EXPECT_EQ(lastTag, 1);
}

TEST_F(TrackedTimerTest, TimeLeftCountsDownAndIsMinusOneWhenNothingIsPending) {
  EXPECT_EQ(timer.TimeLeftMs(), -1);
  timer.Restart(1000, Count, 1);
  const long long first = timer.TimeLeftMs();
  EXPECT_LE(first, 1000);
  EXPECT_GT(first, 900);
  Sleep(200);
  const long long later = timer.TimeLeftMs();
  EXPECT_LE(later, first - 150);
  EXPECT_GT(later, 600);
  timer.Restart(5000, Count, 1);
  EXPECT_GT(timer.TimeLeftMs(), 4900);  // a restart starts the count afresh
  timer.End();
  EXPECT_EQ(timer.TimeLeftMs(), -1);
  EXPECT_EQ(firings, 0);
}

TEST_F(TrackedTimerTest, AWaitLongerThanAnyOneSleepIsStillPending) {
  // Beyond INFINITE (0xFFFFFFFF ms) the wait is slept in pieces.
  timer.Restart(0xFFFFFFF0u, Count, 1);
  Sleep(50);
  EXPECT_GT(timer.TimeLeftMs(), 0xFFFFFF00ll);
  EXPECT_EQ(firings, 0);
}

}  // namespace
