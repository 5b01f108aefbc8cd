// Echo sends with retry, the worker pool's bounds, unloading while work is
// pending, and the monitoring-period timer (on the build with short waits:
// 600 ms for a group period, 1200 ms for a private one).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "PluginFixture.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits until the plugin's threads have ended: the count is back to the baseline.
bool WaitForThreadCount(int atMost, int timeoutMs) {
  const auto start = Clock::now();
  while (MsSince(start) < timeoutMs) {
    if (HostSimulator::ThreadCount() <= atMost) return true;
    SleepMs(50);
  }
  return HostSimulator::ThreadCount() <= atMost;
}

bool PluginModuleLoaded() { return GetModuleHandleA("Lumaret.dll") != nullptr; }

class Background : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    BindMaster("M1");
    baselineThreads = HostSimulator::ThreadCount();
  }
  int baselineThreads = 0;
};

TEST_F(Background, RateLimitedCopiesAreResentUntilTheyPass) {
  struct Case {
    int rateLimited;
  };
  for (const Case c : {Case{0}, Case{1}, Case{4}}) {
    host->ClearCalls();
    host->RateLimitNextSends(c.rateLimited);
    Group("G1", "U1", "cmd", "复读hello 1");
    const std::size_t expected = 1 + static_cast<std::size_t>(c.rateLimited);
    ASSERT_TRUE(host->WaitForCalls(kSendGroup, expected, 5000)) << c.rateLimited;
    SleepMs(300);
    const auto sends = GroupSends();
    ASSERT_EQ(sends.size(), expected) << c.rateLimited;
    for (const Sent& sent : sends) {
      EXPECT_EQ(sent.target, "G1");
      EXPECT_EQ(sent.content, "hello");
      EXPECT_EQ(sent.replyTo, "cmd");
      EXPECT_EQ(sent.third, "");
    }
    // Every attempt is followed by a 100 ms pause.
    const auto calls = host->CallsTo(kSendGroup);
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].atMs - calls[i - 1].atMs, 90.0);
  }
}

TEST_F(Background, AFloodOfCopiesStaysWithinTheThreadBoundAndUninitDropsTheRest) {
  host->RateLimitForever(true);
  Group("G1", "U1", "cmd", "复读 flood 2147483647");
  Friend("U1", "p1", "复读 flood 2147483647");
  ASSERT_TRUE(host->WaitForCalls(kSendGroup, 4, 5000));
  int peak = 0;
  for (int i = 0; i < 10; ++i) {
    peak = std::max(peak, HostSimulator::ThreadCount());
    SleepMs(30);
  }
  EXPECT_LE(peak - baselineThreads, 4 + 2);  // the echo threads, and at most the two timers

  const auto start = Clock::now();
  host->Uninit();
  EXPECT_LT(MsSince(start), 2500);
  const std::size_t after = host->Calls().size();
  EXPECT_TRUE(WaitForThreadCount(baselineThreads, 3000));
  SleepMs(300);
  EXPECT_EQ(host->Calls().size(), after);  // no copy goes out after Uninit
}

TEST_F(Background, HugeRecallCountsStayBounded) {
  Group("G1", "M1", "m1", "监控");
  Friend("F1", "p1", "hi");
  Group("G1", "M1", "m2", "回复1 ok");
  Group("G1", "M1", "m3", "撤回1 2147483647");
  SleepMs(200);
  EXPECT_LE(HostSimulator::ThreadCount() - baselineThreads, 2 + 2);  // the recall threads, and the timers
  // A message's attempts are capped at 256.
  ASSERT_TRUE(host->WaitForCalls(kRecallPrivate, 256, 10000));
  SleepMs(300);
  EXPECT_EQ(host->CallsTo(kRecallPrivate).size(), 256u);
}

TEST_F(Background, UninitDoesNotHangOnAHostCallThatNeverReturns) {
  host->BlockSends(true);
  Group("G1", "U1", "cmd", "复读 stuck 1");
  const auto waitStart = Clock::now();
  while (host->BlockedSendCount() < 1 && MsSince(waitStart) < 5000) SleepMs(10);
  ASSERT_EQ(host->BlockedSendCount(), 1);

  const auto start = Clock::now();
  host->Uninit();
  EXPECT_LT(MsSince(start), 3000);
  host->Unload();
  // The stuck thread keeps the module loaded; it goes once the call returns.
  EXPECT_TRUE(PluginModuleLoaded());
  host->BlockSends(false);
  host->ReleaseBlockedSends();
  const auto unloadStart = Clock::now();
  while (PluginModuleLoaded() && MsSince(unloadStart) < 5000) SleepMs(20);
  EXPECT_FALSE(PluginModuleLoaded());
  EXPECT_TRUE(WaitForThreadCount(baselineThreads, 3000));
}

TEST_F(Background, FreeLibraryWithoutUninitDoesNotCrashTheHost) {
  host->RateLimitNextSends(3);
  Group("G1", "U1", "cmd", "复读 bye 2");
  host->Unload();
  ASSERT_TRUE(host->WaitForCalls(kSendGroup, 5, 5000));
  // The pool's threads end when idle, and with them the last hold on the module.
  const auto start = Clock::now();
  while (PluginModuleLoaded() && MsSince(start) < 8000) SleepMs(50);
  EXPECT_FALSE(PluginModuleLoaded());
  EXPECT_EQ(host->CallsTo(kSendGroup).size(), 5u);
}

class PeriodTimer : public ShortWaitsTest {
protected:
  void SetUp() override {
    ShortWaitsTest::SetUp();
    BindMaster("M1");
  }
  // Sends of "结束" so far.
  std::vector<Sent> Ends(const std::string& function) const {
    std::vector<Sent> ends;
    for (const Sent& sent : SentBy(*host, function)) {
      if (sent.content == "结束") ends.push_back(sent);
    }
    return ends;
  }
};

TEST_F(PeriodTimer, AGroupPeriodEndsAfterTheMastersSilence) {
  const auto start = Clock::now();
  Group("GA", "M1", "m1", "监控");
  SleepMs(400);
  EXPECT_TRUE(Ends(kSendGroup).empty());
  ASSERT_TRUE(host->WaitForCalls(kSendGroup, 2, 3000));
  EXPECT_GE(MsSince(start), 550);
  ASSERT_EQ(Ends(kSendGroup).size(), 1u);
  EXPECT_EQ(Ends(kSendGroup)[0].target, "GA");
  EXPECT_EQ(Ends(kSendGroup)[0].replyTo, "m1");
  SleepMs(100);
  EXPECT_FALSE(FileExists(DataFilePath("config.ini")));
}

TEST_F(PeriodTimer, TheMastersMessagesPushTheEndOut) {
  const auto start = Clock::now();
  Group("GA", "M1", "m1", "监控");
  SleepMs(400);
  Group("GB", "M1", "m2", "still here");  // in another group: counts all the same
  SleepMs(400);
  EXPECT_TRUE(Ends(kSendGroup).empty());
  const auto waitStart = Clock::now();
  while (Ends(kSendGroup).empty() && MsSince(waitStart) < 3000) SleepMs(10);
  ASSERT_EQ(Ends(kSendGroup).size(), 1u);
  EXPECT_GE(MsSince(start), 950);
  EXPECT_EQ(Ends(kSendGroup)[0].replyTo, "m2");
  SleepMs(900);
  EXPECT_EQ(Ends(kSendGroup).size(), 1u);
}

TEST_F(PeriodTimer, EndingThePeriodDuringTheWaitSendsNothingLater) {
  Group("GA", "M1", "m1", "监控");
  SleepMs(100);
  Group("GA", "M1", "m2", "监控");
  ASSERT_EQ(Ends(kSendGroup).size(), 1u);  // the command's own answer
  SleepMs(1000);
  EXPECT_EQ(Ends(kSendGroup).size(), 1u);
  EXPECT_FALSE(FileExists(DataFilePath("config.ini")));
}

TEST_F(PeriodTimer, APrivatePeriodWaitsLongerAndEndsPrivately) {
  const auto start = Clock::now();
  Friend("M1", "p1", "监控");
  Group("GA", "M1", "m2", "group words do not keep a private period alive");
  SleepMs(800);
  EXPECT_TRUE(Ends(kSendPrivate).empty());
  const auto waitStart = Clock::now();
  while (Ends(kSendPrivate).empty() && MsSince(waitStart) < 3000) SleepMs(10);
  ASSERT_EQ(Ends(kSendPrivate).size(), 1u);
  EXPECT_GE(MsSince(start), 1150);
  EXPECT_EQ(Ends(kSendPrivate)[0].target, "M1");
  EXPECT_EQ(Ends(kSendPrivate)[0].replyTo, "p1");
  EXPECT_TRUE(Ends(kSendGroup).empty());
}

TEST_F(PeriodTimer, AnUnknownKindTimesLikeAGroupPeriod) {
  Group("GA", "M1", "m1", "监控");
  WriteIni("config.ini", "状态", "是否为群组", "");
  Group("GA", "M1", "m2", "x");  // an empty kind is no group period for the keep-alive check
  ASSERT_TRUE(host->WaitForCalls(kSendGroup, 3, 3000));
  EXPECT_EQ(Ends(kSendGroup).size(), 1u);
  EXPECT_EQ(Ends(kSendGroup)[0].replyTo, "m1");
}

TEST_F(PeriodTimer, KeepAliveRacingTheToggleLeavesAtMostOneTimer) {
  std::atomic<bool> go{true};
  std::thread keepAlive([&] {
    for (int i = 0; go; ++i) host->GroupMessage("GA", "M1", "k" + std::to_string(i), "x");
  });
  for (int i = 0; i < 40; ++i) Group("GA", "M1", "t" + std::to_string(i), "监控");
  go = false;
  keepAlive.join();
  const bool periodOn = FileExists(DataFilePath("config.ini"));
  const std::size_t endsBefore = Ends(kSendGroup).size();
  SleepMs(1500);
  const std::size_t timerEnds = Ends(kSendGroup).size() - endsBefore;
  // A keep-alive that saw the period just before it ended may leave one timer behind.
  EXPECT_LE(timerEnds, 1u);
  if (periodOn) {
    EXPECT_EQ(timerEnds, 1u);
  }
}

}  // namespace
}  // namespace e2e
