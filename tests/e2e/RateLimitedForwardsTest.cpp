// Forwards the platform refuses for its rate limit: resent until they pass, in
// the order they arrived, on a thread of their own beside the echo copies.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "PluginFixture.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

const std::string kMaster = "MASTER0000000000001";
const std::string kHome = "GROUPHOME000000000000000000001";   // the monitored group
const std::string kNoisy = "GROUPNOISY00000000000000000002";  // where the echo flood goes
const std::string kOther = "GROUPOTHER00000000000000000003";

bool IsRateLimitReply(const std::string& reply) { return reply.find("接口调用超过频率限制") != std::string::npos; }

// The sends to a target that the host let through, in the order they were made.
std::vector<HostCall> PassedSendsTo(const HostSimulator& host, const std::string& target) {
  std::vector<HostCall> passed;
  for (const HostCall& call : host.Calls()) {
    if (call.function != kSendGroup && call.function != kSendPrivate) continue;
    if (!call.args.empty() && call.args[0] == target && !IsRateLimitReply(call.result)) passed.push_back(call);
  }
  return passed;
}

std::size_t SendsTo(const HostSimulator& host, const std::string& target, const std::string& containing) {
  std::size_t count = 0;
  for (const HostCall& call : host.CallsTo(kSendGroup)) {
    if (call.args[0] == target && call.args[1].find(containing) != std::string::npos) ++count;
  }
  return count;
}

// What the rule of a test refuses, changed by the test while the plugin runs.
struct Limits {
  std::atomic<bool> noisy{false};      // every send to the noisy group
  std::atomic<bool> home{false};       // every forwarded frame into the home group
  std::atomic<int> firstRefusals{0};   // the next sends into home of a frame holding "first"
};

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto start = Clock::now();
  while (!done()) {
    if (MsSince(start) > timeoutMs) return false;
    SleepMs(20);
  }
  return true;
}

class RateLimitedForwards : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    BindMaster(kMaster);
    limits = std::make_shared<Limits>();
    std::shared_ptr<Limits> shared = limits;
    host->SetSendReplyRule([shared](const HostCall& call) -> std::optional<std::string> {
      const std::string& target = call.args[0];
      const std::string& content = call.args[1];
      if (target == kNoisy && shared->noisy) return HostSimulator::RateLimitReplyText();
      const bool frame = content.find("┃消息内容：") != std::string::npos;
      if (target == kHome && frame && shared->home) return HostSimulator::RateLimitReplyText();
      if (target == kHome && frame && content.find("first") != std::string::npos && shared->firstRefusals > 0) {
        --shared->firstRefusals;
        return HostSimulator::RateLimitReplyText();
      }
      return std::nullopt;
    });
    Group(kHome, kMaster, "m-start", "监控");
    host->ClearCalls();
  }
  void TearDown() override {
    if (host) host->SetSendReplyRule({});
    PluginTest::TearDown();
  }
  std::shared_ptr<Limits> limits;
};

// The host may call on any thread. Host thread A's forward is held inside the
// send and then refused for the rate limit; host thread B's forward arrives
// while A's send is under way. B's must wait behind A's, not overtake it.
TEST_F(RateLimitedForwards, AForwardArrivingOnAnotherHostThreadWaitsBehindTheOneBeingSent) {
  limits->firstRefusals = 1;
  host->BlockSends(true);
  std::thread threadA([&] { Group(kOther, "USER-1", "u1", "first"); });
  ASSERT_TRUE(WaitUntil([&] { return host->BlockedSendCount() == 1; }, 3000));
  std::atomic<bool> returnedB{false};
  std::thread threadB([&] {
    Group(kOther, "USER-2", "u2", "second");
    returnedB = true;
  });
  // B's callback returns at once: its frame waits behind A's (a send of its
  // own would block here beside A's).
  const bool bReturned = WaitUntil([&] { return returnedB || host->BlockedSendCount() > 1; }, 3000);
  const int blockedWhileAWaits = host->BlockedSendCount();
  host->BlockSends(false);
  threadA.join();
  threadB.join();
  ASSERT_TRUE(bReturned);
  EXPECT_EQ(blockedWhileAWaits, 1);

  ASSERT_TRUE(WaitUntil([&] { return PassedSendsTo(*host, kHome).size() >= 2; }, 3000));
  SleepMs(200);
  const std::vector<HostCall> passed = PassedSendsTo(*host, kHome);
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_NE(passed[0].args[1].find("┃消息内容：first"), std::string::npos);
  EXPECT_NE(passed[1].args[1].find("┃消息内容：second"), std::string::npos);
  EXPECT_EQ(SendsTo(*host, kHome, "first"), 2u);   // refused once, then resent
  EXPECT_EQ(SendsTo(*host, kHome, "second"), 1u);  // never sent ahead of it
}

// Order is kept per target: a conversation that stays rate-limited holds back
// only its own posts, not those of a period opened elsewhere afterwards.
TEST_F(RateLimitedForwards, ATargetThatStaysLimitedDoesNotHoldBackAnotherOne) {
  limits->home = true;
  Group(kOther, "USER-1", "u1", "for the group");
  Group(kHome, kMaster, "m-end", "监控");
  Friend(kMaster, "p-start", "监控");
  Group(kOther, "USER-2", "u2", "for the master");
  Group(kOther, "USER-3", "u3", "and more");
  ASSERT_TRUE(WaitUntil([&] { return PassedSendsTo(*host, kMaster).size() >= 3; }, 3000));
  const std::vector<HostCall> privately = PassedSendsTo(*host, kMaster);
  ASSERT_EQ(privately.size(), 3u);
  EXPECT_EQ(privately[0].args[1], "开始");
  EXPECT_NE(privately[1].args[1].find("┃消息内容：for the master"), std::string::npos);
  EXPECT_NE(privately[2].args[1].find("┃消息内容：and more"), std::string::npos);
  EXPECT_EQ(privately[1].args[3], "p-start");
  EXPECT_EQ(privately[1].function, kSendPrivate);
  EXPECT_TRUE(PassedSendsTo(*host, kHome).size() == 1 && PassedSendsTo(*host, kHome)[0].args[1] == "结束");

  limits->home = false;  // the group's line goes on where it stood
  ASSERT_TRUE(WaitUntil([&] { return PassedSendsTo(*host, kHome).size() >= 2; }, 3000));
  const std::vector<HostCall> inGroup = PassedSendsTo(*host, kHome);
  EXPECT_NE(inGroup[1].args[1].find("┃消息内容：for the group"), std::string::npos);
  EXPECT_EQ(inGroup[1].args[3], "m-start");
}

TEST_F(RateLimitedForwards, ARefusedForwardArrivesOnceInOrderAndAheadOfAnEchoFlood) {
  limits->noisy = true;
  Group(kNoisy, "USER-ECHO", "e1", "复读 flood 200");
  ASSERT_TRUE(host->WaitForCalls(kSendGroup, 4, 5000));  // the flood is under way

  limits->firstRefusals = 2;
  const auto start = Clock::now();
  Group(kOther, "USER-1", "u1", "first");
  Group(kOther, "USER-2", "u2", "second");
  Group(kOther, "USER-3", "u3", "third");
  ASSERT_TRUE(WaitUntil([&] { return PassedSendsTo(*host, kHome).size() >= 3; }, 3000));
  const long long deliveredAfter = MsSince(start);

  const std::vector<HostCall> passed = PassedSendsTo(*host, kHome);
  ASSERT_EQ(passed.size(), 3u);
  const char* const order[] = {"first", "second", "third"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(passed[i].args[1].find(std::string("┃消息内容：") + order[i]), std::string::npos) << i;
    EXPECT_NE(passed[i].args[1].find("可用「回复" + std::to_string(i + 1) + "  xxx」"), std::string::npos) << i;
    EXPECT_EQ(passed[i].args[3], "m-start") << i;
  }
  EXPECT_EQ(SendsTo(*host, kHome, "first"), 3u);   // two refusals, one pass
  EXPECT_EQ(SendsTo(*host, kHome, "second"), 1u);  // each waited behind it and went once
  EXPECT_EQ(SendsTo(*host, kHome, "third"), 1u);
  // Resent every 100 ms, and not held up by the 200 waiting copies.
  const std::vector<HostCall> firsts = [&] {
    std::vector<HostCall> calls;
    for (const HostCall& call : host->CallsTo(kSendGroup)) {
      if (call.args[0] == kHome && call.args[1].find("first") != std::string::npos) calls.push_back(call);
    }
    return calls;
  }();
  ASSERT_EQ(firsts.size(), 3u);
  EXPECT_GE(firsts[1].atMs - firsts[0].atMs, 90.0);
  EXPECT_GE(firsts[2].atMs - firsts[1].atMs, 90.0);
  EXPECT_LT(deliveredAfter, 1500);
  EXPECT_TRUE(PassedSendsTo(*host, kNoisy).empty());  // every echo copy still waits
  // The records were stored at arrival: the IDs work while their frames wait.
  EXPECT_EQ(ReadIni("回复ID.ini", "msgid", "3"), kOther + ":u3:2");
}

TEST_F(RateLimitedForwards, AFullQueueCountsWhatItLostAndSaysSoOnceItHasDrained) {
  limits->home = true;
  constexpr int kForwards = 1001;
  for (int i = 1; i <= kForwards; ++i) Group(kOther, "USER-" + std::to_string(i), "u" + std::to_string(i), "msg");

  // The master asks in private, which neither restarts the period nor goes into home.
  Friend(kMaster, "p-status", "状态");
  ASSERT_FALSE(PrivateSends().empty());
  EXPECT_NE(PrivateSends().back().content.find("待发：转发 1000 条，复读 0 条"), std::string::npos)
      << PrivateSends().back().content;
  SleepMs(300);
  EXPECT_TRUE(PassedSendsTo(*host, kHome).empty());

  limits->home = false;
  ASSERT_TRUE(WaitUntil([&] { return PassedSendsTo(*host, kHome).size() >= 1001; }, 20000));
  SleepMs(300);
  const std::vector<HostCall> passed = PassedSendsTo(*host, kHome);
  ASSERT_EQ(passed.size(), 1001u);  // 1,000 forwards, then the notice
  for (std::size_t i = 0; i < 1000; ++i) {
    ASSERT_NE(passed[i].args[1].find("可用「回复" + std::to_string(i + 1) + "  xxx」"), std::string::npos) << i;
  }
  EXPECT_EQ(passed[1000].args[1], "┃限流期间有 1 条消息未能转发");
  EXPECT_EQ(passed[1000].args[3], "m-start");
  EXPECT_EQ(passed[1000].function, kSendGroup);
  // The lost one's record is stored all the same.
  EXPECT_EQ(ReadIni("回复ID.ini", "msgid", "1001"), kOther + ":u1001:2");
}

TEST_F(RateLimitedForwards, TheQueueHoldsAtMostAMebibyteOfForwards) {
  limits->home = true;
  const std::string big(400 * 1024, 'x');
  for (int i = 1; i <= 4; ++i) Group(kOther, "USER", "u" + std::to_string(i), big + std::to_string(i));
  SleepMs(150);
  limits->home = false;
  ASSERT_TRUE(WaitUntil([&] { return PassedSendsTo(*host, kHome).size() >= 3; }, 5000));
  SleepMs(300);
  const std::vector<HostCall> passed = PassedSendsTo(*host, kHome);
  ASSERT_EQ(passed.size(), 3u);  // two frames of 400 KiB fit, the third and fourth do not
  EXPECT_NE(passed[0].args[1].find(big + "1"), std::string::npos);
  EXPECT_NE(passed[1].args[1].find(big + "2"), std::string::npos);
  EXPECT_EQ(passed[2].args[1], "┃限流期间有 2 条消息未能转发");
}

TEST_F(RateLimitedForwards, AWaitingForwardKeepsItsTargetWhenThePeriodEnds) {
  limits->home = true;
  Group(kOther, "USER-1", "u1", "before the end");
  Group(kHome, kMaster, "m-end", "监控");
  EXPECT_EQ(GroupSends().back().content, "结束");
  Friend(kMaster, "p-start", "监控");  // a new period elsewhere does not redirect it
  limits->home = false;
  ASSERT_TRUE(WaitUntil([&] { return PassedSendsTo(*host, kHome).size() >= 2; }, 3000));
  const std::vector<HostCall> passed = PassedSendsTo(*host, kHome);
  EXPECT_EQ(passed[0].args[1], "结束");
  EXPECT_NE(passed[1].args[1].find("before the end"), std::string::npos);
  EXPECT_EQ(passed[1].args[3], "m-start");
  EXPECT_EQ(passed[1].function, kSendGroup);
}

TEST_F(RateLimitedForwards, ARefusalForAnotherReasonEndsTheRetries) {
  limits->firstRefusals = 1;
  Group(kOther, "USER-1", "u1", "first");
  host->FailNextSends(1, "消息被拒绝", "304");
  ASSERT_TRUE(WaitUntil([&] { return SendsTo(*host, kHome, "first") >= 2; }, 3000));
  Group(kOther, "USER-2", "u2", "second");
  ASSERT_TRUE(WaitUntil([&] { return SendsTo(*host, kHome, "second") >= 1; }, 3000));
  SleepMs(300);
  EXPECT_EQ(SendsTo(*host, kHome, "first"), 2u);
  EXPECT_EQ(SendsTo(*host, kHome, "second"), 1u);
}

TEST_F(RateLimitedForwards, UninitDropsTheQueueWithinTheTeardownDeadline) {
  const int baseline = HostSimulator::ThreadCount();
  limits->home = true;
  for (int i = 0; i < 50; ++i) Group(kOther, "USER", "u" + std::to_string(i), "waits");
  SleepMs(250);
  const auto start = Clock::now();
  host->Uninit();
  EXPECT_LT(MsSince(start), 2500);
  limits->home = false;
  const std::size_t after = host->Calls().size();
  SleepMs(400);
  EXPECT_EQ(host->Calls().size(), after);  // nothing that waited goes out after Uninit
  EXPECT_TRUE(WaitUntil([&] { return HostSimulator::ThreadCount() <= baseline; }, 3000));
}

// The plugin's own threads stuck in host calls (the queue's resend), and a
// host thread stuck in a send between a record's look-up and the store of
// the sent reply: Uninit waits for none of them past its deadline, and the
// stuck calls may return afterwards without harm.
TEST_F(RateLimitedForwards, UninitKeepsItsDeadlineWhileSendsBetweenRecordCallsAreStuck) {
  const int baseline = HostSimulator::ThreadCount();
  Group(kOther, "USER-1", "u1", "to reply to");
  ASSERT_EQ(PassedSendsTo(*host, kHome).size(), 1u);
  limits->home = true;
  Group(kOther, "USER-2", "u2", "waits");
  host->BlockSends(true);
  ASSERT_TRUE(WaitUntil([&] { return host->BlockedSendCount() == 1; }, 3000));  // the queue's resend
  std::thread reply([&] { Group(kHome, kMaster, "m-reply", "回复1 hi"); });
  ASSERT_TRUE(WaitUntil([&] { return host->BlockedSendCount() == 2; }, 3000));  // the reply's send

  const auto start = Clock::now();
  host->Uninit();
  EXPECT_LT(MsSince(start), 3000);  // the teardown's 2 s, and no more

  limits->home = false;
  host->BlockSends(false);
  reply.join();
  host->Unload();
  EXPECT_TRUE(WaitUntil([&] { return GetModuleHandleA("Lumaret.dll") == nullptr; }, 5000));
  EXPECT_TRUE(WaitUntil([&] { return HostSimulator::ThreadCount() <= baseline; }, 3000));
}

}  // namespace
}  // namespace e2e
