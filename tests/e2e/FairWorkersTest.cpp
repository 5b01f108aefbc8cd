// Echo copies and recalls under load: recalls on workers of their own, users
// served in turn, and a send job kept as its fields.
#include <windows.h>

#include <chrono>
#include <string>

#include "PluginFixture.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until pred() holds; false on timeout.
template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < until) {
    if (pred()) return true;
    SleepMs(20);
  }
  return pred();
}

std::size_t CountSends(const std::vector<Sent>& sends, const std::string& target, const std::string& content) {
  std::size_t count = 0;
  for (const Sent& sent : sends) {
    if (sent.target == target && sent.content == content) ++count;
  }
  return count;
}

// The time of the first recorded call of function to target with content, or -1.
double FirstCallAt(const HostSimulator& host, const std::string& function, const std::string& target,
                   const std::string& content = {}) {
  for (const HostCall& call : host.CallsTo(function)) {
    if (call.args.size() > 1 && call.args[0] == target && (content.empty() || call.args[1] == content)) {
      return call.atMs;
    }
  }
  return -1;
}

double LastCallAt(const HostSimulator& host, const std::string& function, const std::string& target) {
  double last = -1;
  for (const HostCall& call : host.CallsTo(function)) {
    if (!call.args.empty() && call.args[0] == target) last = call.atMs;
  }
  return last;
}

class FairWorkers : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    BindMaster("M1");
    // A reply to a forwarded private message gives the master something to recall.
    Group("G1", "M1", "m1", "监控");
    Friend("F1", "p1", "hi");
    Group("G1", "M1", "m2", "回复1 ok");
    ASSERT_EQ(ReadIni("撤回ID.ini", "msgid", "1").substr(0, 3), "F1:");
    host->ClearCalls();
  }
};

TEST_F(FairWorkers, AFloodHoldsUpNeitherTheMastersRecallNorAnotherUsersEcho) {
  for (const bool rateLimited : {true, false}) {
    SCOPED_TRACE(rateLimited ? "rate-limited" : "not rate-limited");
    host->ClearCalls();
    host->RateLimitForever(rateLimited);
    Group("G7", "U1", "spam-cmd", "复读spam 300");
    ASSERT_TRUE(host->WaitForCalls(kSendGroup, 8, 5000));

    Group("G1", "M1", "m3", "撤回1");
    ASSERT_TRUE(host->WaitForCalls(kRecallPrivate, 1, 5000));
    const HostCall recall = host->CallsTo(kRecallPrivate)[0];
    EXPECT_EQ(recall.args[0], "F1");
    Group("G8", "U2", "hello-cmd", "复读hello 1");
    ASSERT_TRUE(WaitUntil([&] { return CountSends(GroupSends(), "G8", "hello") > 0; }, 5000));
    const double helloAt = FirstCallAt(*host, kSendGroup, "G8", "hello");

    // Both went out while the flood was still being sent.
    EXPECT_TRUE(WaitUntil([&] { return LastCallAt(*host, kSendGroup, "G7") > helloAt; }, 5000));

    if (!rateLimited) {
      // One user's share: 256 copies of the 300 asked for.
      ASSERT_TRUE(WaitUntil([&] { return CountSends(GroupSends(), "G7", "spam") >= 256; }, 30000));
      SleepMs(400);
      EXPECT_EQ(CountSends(GroupSends(), "G7", "spam"), 256u);
      EXPECT_EQ(CountSends(GroupSends(), "G8", "hello"), 1u);
    }
    // The flood ends with Uninit; the plugin is started again for the next case.
    host->Uninit();
    ASSERT_EQ(host->Init(), 1);
    host->Enable();
  }
}

// Sends to target that the host accepted (not refused for the rate limit).
std::size_t AcceptedSends(const HostSimulator& host, const std::string& function, const std::string& target,
                          const std::string& content) {
  std::size_t count = 0;
  for (const HostCall& call : host.CallsTo(function)) {
    if (call.args.size() > 1 && call.args[0] == target && call.args[1] == content &&
        call.result.find("\"id\"") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

TEST_F(FairWorkers, AUsersCopiesIntoALimitedTargetHoldBackNoneOfThatUsersOtherCopies) {
  struct Case {
    const char* what;
    bool limitedIsPrivate;  // the limited echo asked for in the user's private chat
  };
  const Case cases[] = {{"limited group", false}, {"limited private chat", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host->ClearCalls();
    const std::string limited = c.limitedIsPrivate ? "U9" : "GB";
    const char* limitedSend = c.limitedIsPrivate ? kSendPrivate : kSendGroup;
    host->RateLimitTarget(limited, true);
    if (c.limitedIsPrivate) {
      Friend("U9", "x-cmd", "复读x 4");
    } else {
      Group("GB", "U9", "x-cmd", "复读x 4");
    }
    // Every copy has been refused at least twice: each is in its retry loop.
    ASSERT_TRUE(host->WaitForCalls(limitedSend, 8, 5000));

    const auto askedAt = Clock::now();
    Group("GC", "U9", "y-cmd", "复读y 1");
    ASSERT_TRUE(WaitUntil([&] { return AcceptedSends(*host, kSendGroup, "GC", "y") == 1; }, 5000));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - askedAt).count();
    // A few attempts of 100 ms each at most, not as long as the other target's limit lasts.
    EXPECT_LT(waited, 1500);
    EXPECT_EQ(AcceptedSends(*host, limitedSend, limited, "x"), 0u);

    // Once the limit lifts, all four copies go out, each once.
    host->RateLimitTarget(limited, false);
    ASSERT_TRUE(WaitUntil([&] { return AcceptedSends(*host, limitedSend, limited, "x") == 4; }, 5000));
    SleepMs(400);
    EXPECT_EQ(AcceptedSends(*host, limitedSend, limited, "x"), 4u);
    EXPECT_EQ(AcceptedSends(*host, kSendGroup, "GC", "y"), 1u);
  }
}

TEST_F(FairWorkers, WithEveryPlaceInTheLineTakenANewUsersEchoIsStillSent) {
  host->RateLimitForever(true);
  // More users than there are places: each keeps its copy retrying.
  for (int i = 0; i < 80; ++i) {
    Group("G7", "U" + std::to_string(i), "c" + std::to_string(i), "复读from" + std::to_string(i) + " 1");
  }
  // Wait until the ones let in have all had a turn.
  ASSERT_TRUE(host->WaitForCalls(kSendGroup, 100, 10000));
  Group("G8", "late-user", "late-cmd", "复读late 1");
  EXPECT_TRUE(WaitUntil([&] { return CountSends(GroupSends(), "G8", "late") > 0; }, 10000));
}

TEST_F(FairWorkers, AJobKeepsItsFieldsWhateverTheyHold) {
  struct Case {
    std::string group, messageId, command, copy;
    std::size_t copies;
  };
  const Case cases[] = {
      {"", "m1", "复读abc 2", "abc", 2},           // no group ID
      {"G1", ":m1", "复读abc 2", "abc", 2},        // a reply-to ID that starts with ":"
      {"G1", "::", "复读abc: 1", "abc:", 1},       // separators on both sides
      {"G:::1", "m:::1", "复读a:::b 1", "a:::b", 1},  // the old separator in every field
      {"", "", "复读::: 1", ":::", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " in [" + c.group + "] replying to [" + c.messageId + "]");
    host->ClearCalls();
    Group(c.group, "U5", c.messageId, c.command);
    ASSERT_TRUE(host->WaitForCalls(kSendGroup, c.copies, 5000));
    SleepMs(150);
    const auto sends = GroupSends();
    ASSERT_EQ(sends.size(), c.copies);
    for (const Sent& sent : sends) {
      EXPECT_EQ(sent.target, c.group);
      EXPECT_EQ(sent.content, c.copy);
      EXPECT_EQ(sent.replyTo, c.messageId);
    }
  }
  host->ClearCalls();
  Friend("", ":p", "复读x::: 1");
  ASSERT_TRUE(host->WaitForCalls(kSendPrivate, 1, 5000));
  EXPECT_EQ(PrivateSends()[0].target, "");
  EXPECT_EQ(PrivateSends()[0].content, "x:::");
  EXPECT_EQ(PrivateSends()[0].replyTo, ":p");
}

}  // namespace
}  // namespace e2e
