// The forward queue: the bare lines (who goes next, per target, the bounds,
// the marks of posts in flight), then the threaded queue on the standard
// library's threads with a fake host that several threads send through at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "StdPoolPlatform.h"
#include "workers/ForwardLines.h"
#include "workers/ForwardQueue.h"

namespace {

std::shared_ptr<const SendJob> Post(const std::string& target, const std::string& content, bool privateChat = false) {
  return std::make_shared<const SendJob>(SendJob{privateChat, target, content, "reply-to"});
}

using Arrival = ForwardLines::Arrival;

TEST(ForwardLines, APostWaitsBehindItsTargetsPostInFlightAndGoesWhenThatPassed) {
  ForwardLines lines;
  ForwardLines::Ticket first, second, other, next;
  ASSERT_EQ(lines.Add(Post("G", "first"), first), Arrival::SendNow);
  EXPECT_EQ(lines.Add(Post("G", "second"), second), Arrival::Waits);
  EXPECT_FALSE(lines.TakeDue(0, next));  // the front is in flight: nobody else sends it or what is behind it
  EXPECT_EQ(lines.Add(Post("G", "other", true), other), Arrival::SendNow);  // a private chat is a target of its own
  EXPECT_EQ(lines.Posts(), 3u);
  EXPECT_EQ(lines.NextDue(0), UINT64_MAX);

  lines.Finish(first, false, 0);
  ASSERT_TRUE(lines.TakeDue(0, next));
  EXPECT_EQ(next.Post().content, "second");
  lines.Finish(next, false, 0);
  lines.Finish(other, false, 0);
  EXPECT_TRUE(lines.Empty());
  EXPECT_EQ(lines.Posts(), 0u);
  EXPECT_EQ(lines.Bytes(), 0u);
}

TEST(ForwardLines, ARateLimitedFrontPausesOnlyItsOwnLine) {
  ForwardLines lines;
  ForwardLines::Ticket old, behind, fresh, next;
  ASSERT_EQ(lines.Add(Post("OLD", "a"), old), Arrival::SendNow);
  lines.Add(Post("OLD", "b"), behind);
  lines.Finish(old, true, 100);
  EXPECT_FALSE(lines.TakeDue(99, next));
  EXPECT_EQ(lines.NextDue(50), 100u);
  // Another target's post is not held back by the paused line.
  ASSERT_EQ(lines.Add(Post("NEW", "c"), fresh), Arrival::SendNow);
  lines.Finish(fresh, false, 0);

  ASSERT_TRUE(lines.TakeDue(100, next));
  EXPECT_EQ(next.Post().content, "a");  // the refused one again, still ahead of its line
  lines.Finish(next, false, 0);
  ASSERT_TRUE(lines.TakeDue(100, next));
  EXPECT_EQ(next.Post().content, "b");
  lines.Finish(next, false, 0);
  EXPECT_TRUE(lines.Empty());
}

TEST(ForwardLines, LinesTakeTurns) {
  ForwardLines lines;
  ForwardLines::Ticket ticket;
  for (const char* target : {"A", "B"}) {
    lines.Add(Post(target, std::string(target) + "1"), ticket);
    lines.Add(Post(target, std::string(target) + "2"), ticket);
    lines.Finish(ticket, true, 0);  // the ticket of the first: refused, due again at once
  }
  std::vector<std::string> order;
  while (lines.TakeDue(0, ticket)) {
    order.push_back(ticket.Post().content);
    lines.Finish(ticket, false, 0);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"A1", "B1", "A2", "B2"}));
}

TEST(ForwardLines, ClearForgetsTheMarksOfPostsInFlight) {
  ForwardLines lines;
  ForwardLines::Ticket stale, fresh;
  ASSERT_EQ(lines.Add(Post("G", "before"), stale), Arrival::SendNow);
  lines.Clear();
  // The send under way at the clear is never finished; the next post goes at once.
  EXPECT_EQ(lines.Add(Post("G", "after"), fresh), Arrival::SendNow);
  lines.Finish(fresh, false, 0);
  EXPECT_TRUE(lines.Empty());
}

TEST(ForwardLines, WaitingPostsAreBoundedAndTheLostOnesCounted) {
  ForwardLines lines;
  ForwardLines::Ticket front, ticket;
  ASSERT_EQ(lines.Add(Post("G", "front"), front), Arrival::SendNow);
  for (std::size_t i = 1; i < ForwardLines::kItems; ++i) ASSERT_EQ(lines.Add(Post("G", "w"), ticket), Arrival::Waits);
  EXPECT_EQ(lines.Add(Post("G", "lost"), ticket), Arrival::Lost);
  EXPECT_EQ(lines.Add(Post("H", "alone", true), ticket), Arrival::SendNow);  // goes out at once: needs no room
  EXPECT_EQ(lines.Lost(), 1u);
  EXPECT_EQ(lines.LatestLost().target, "G");
  EXPECT_EQ(lines.LatestLost().content, "");
  lines.Finish(ticket, true, 0);  // refused: over the bounds, it cannot wait
  EXPECT_EQ(lines.Lost(), 2u);
  EXPECT_EQ(lines.LatestLost().target, "H");
  EXPECT_TRUE(lines.LatestLost().privateChat);
  EXPECT_EQ(lines.Posts(), ForwardLines::kItems);

  ASSERT_TRUE(lines.AddLossNotice(Post("G", "notice")));
  EXPECT_EQ(lines.Lost(), 0u);
  EXPECT_EQ(lines.Posts(), ForwardLines::kItems + 1);  // the notice takes no room from the bounds
}

TEST(ForwardLines, APostTooBigToWaitStillGoesOutAtOnce) {
  ForwardLines lines;
  ForwardLines::Ticket big, behind;
  ASSERT_EQ(lines.Add(Post("G", std::string(ForwardLines::kBytes, 'x')), big), Arrival::SendNow);
  EXPECT_EQ(lines.Add(Post("G", "small"), behind), Arrival::Lost);
  lines.Finish(big, false, 0);
  EXPECT_TRUE(lines.Empty());
  EXPECT_EQ(lines.Lost(), 1u);
}

// The host as the queue sees it: every send recorded in order; sends whose
// content holds "hold" wait until released; a target may be rate-limited.
struct FakeHost {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> passed;    // contents, in the order the host let them through
  std::vector<std::string> attempts;  // every send
  int held = 0;
  bool release = false;
  int refuseHeldOnce = 0;  // held sends refused for the rate limit once released
  std::string limitedTarget;

  template <typename Pred>
  bool WaitFor(Pred pred, int ms = 5000) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::milliseconds(ms), pred);
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mutex);
    release = true;
    changed.notify_all();
  }
};

FakeHost* fakeHost = nullptr;

SendOutcome FakeSend(const SendJob& post) {
  FakeHost& host = *fakeHost;
  std::unique_lock<std::mutex> hold(host.mutex);
  host.attempts.push_back(post.content);
  SendOutcome outcome;
  outcome.kind = SendOutcome::Kind::Sent;
  if (post.content.find("hold") != std::string::npos) {
    ++host.held;
    host.changed.notify_all();
    host.changed.wait(hold, [&] { return host.release; });
    --host.held;
    if (host.refuseHeldOnce > 0) {
      --host.refuseHeldOnce;
      outcome.kind = SendOutcome::Kind::RateLimited;
    }
  }
  if (post.target == host.limitedTarget) outcome.kind = SendOutcome::Kind::RateLimited;
  if (!outcome.IsRateLimited()) host.passed.push_back(post.content);
  host.changed.notify_all();
  return outcome;
}

bool NoticeInGroup(SendJob& notice) {
  notice = SendJob{false, "G", {}, "latest"};
  return true;
}

class ThreadedForwardQueue : public ::testing::Test {
protected:
  void SetUp() override { fakeHost = &host; }
  void TearDown() override {
    host.Release();
    queue.Stop(5000);
    fakeHost = nullptr;
  }
  bool Drained() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (queue.Waiting() > 0 || queue.LiveThreads() > 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  FakeHost host;
  StdPoolPlatform::Counters counters;
  ForwardQueue queue{std::make_unique<StdPoolPlatform>(counters), FakeSend, 10};
};

TEST_F(ThreadedForwardQueue, APostFromAnotherThreadWaitsBehindTheOneBeingSentEvenWhenThatIsRefused) {
  host.refuseHeldOnce = 1;
  std::thread a([&] { queue.Send(SendJob{false, "G", "first hold", "r"}, NoticeInGroup); });
  ASSERT_TRUE(host.WaitFor([&] { return host.held == 1; }));
  std::thread b([&] { queue.Send(SendJob{false, "G", "second", "r"}, NoticeInGroup); });
  b.join();  // returns at once: its post waits
  EXPECT_EQ(queue.Waiting(), 2u);
  host.Release();
  a.join();
  ASSERT_TRUE(Drained());
  EXPECT_EQ(host.passed, (std::vector<std::string>{"first hold", "second"}));
  EXPECT_EQ(host.attempts, (std::vector<std::string>{"first hold", "first hold", "second"}));
}

TEST_F(ThreadedForwardQueue, ManyThreadsSendingAtOnceKeepEachThreadsOrderAndLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kPosts = 50;
  host.limitedTarget = "G";  // everything waits a while, behind fronts being sent
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) queue.Send(SendJob{false, "G", std::to_string(t) + ":" + std::to_string(i), "r"}, NoticeInGroup);
    });
  }
  for (std::thread& sender : senders) sender.join();
  {
    std::lock_guard<std::mutex> hold(host.mutex);
    host.limitedTarget.clear();
  }
  ASSERT_TRUE(Drained());
  ASSERT_EQ(host.passed.size(), static_cast<std::size_t>(kThreads * kPosts));
  std::vector<int> next(kThreads, 0);
  for (const std::string& content : host.passed) {
    const int t = std::stoi(content.substr(0, content.find(':')));
    EXPECT_EQ(std::stoi(content.substr(content.find(':') + 1)), next[t]) << content;
    next[t] = std::stoi(content.substr(content.find(':') + 1)) + 1;
  }
}

TEST_F(ThreadedForwardQueue, AStopClearsTheMarkOfAPostStillBeingSentOnAHostThread) {
  std::thread a([&] { queue.Send(SendJob{false, "G", "before hold", "r"}, NoticeInGroup); });
  ASSERT_TRUE(host.WaitFor([&] { return host.held == 1; }));
  queue.Send(SendJob{false, "G", "waits", "r"}, NoticeInGroup);
  queue.Stop(5000);  // the host's thread is not the queue's: nothing to wait for
  EXPECT_EQ(queue.Waiting(), 0u);
  queue.Send(SendJob{false, "G", "after", "r"}, NoticeInGroup);  // not behind the stale mark
  EXPECT_EQ(host.passed, (std::vector<std::string>{"after"}));
  host.Release();
  a.join();
  ASSERT_TRUE(Drained());
  // The send under way at the stop ended as it did; nothing that waited went out.
  EXPECT_EQ(host.attempts, (std::vector<std::string>{"before hold", "after"}));
}

TEST_F(ThreadedForwardQueue, AQueueThreadStuckInASendIsKeptForTheNextStop) {
  host.limitedTarget = "G";
  queue.Send(SendJob{false, "G", "limited", "r"}, NoticeInGroup);
  queue.Send(SendJob{false, "G", "then hold", "r"}, NoticeInGroup);
  {
    std::lock_guard<std::mutex> hold(host.mutex);
    host.limitedTarget.clear();
  }
  ASSERT_TRUE(host.WaitFor([&] { return host.held == 1; }));  // the queue's thread, inside the host
  queue.Stop(20);
  EXPECT_EQ(queue.LiveThreads(), 1u);
  host.Release();
  queue.Stop(5000);
  EXPECT_EQ(queue.LiveThreads(), 0u);
  EXPECT_EQ(counters.running.load(), 0);
}

TEST_F(ThreadedForwardQueue, TheLossNoticeComesOnceTheQueueHasDrained) {
  host.limitedTarget = "G";
  for (std::size_t i = 0; i <= ForwardLines::kItems; ++i) queue.Send(SendJob{false, "G", "p", "r"}, NoticeInGroup);
  {
    std::lock_guard<std::mutex> hold(host.mutex);
    host.limitedTarget.clear();
  }
  ASSERT_TRUE(Drained());
  ASSERT_EQ(host.passed.size(), ForwardLines::kItems + 1);
  EXPECT_EQ(host.passed.back(), "┃限流期间有 1 条消息未能转发");
}

}  // namespace
