// The one owner of a unit's threads, on the standard library's threads: the
// bound per generation, places freed by threads that leave, a stop that
// retires a generation, and a stuck thread kept for the next stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "StdPoolPlatform.h"
#include "workers/ThreadOwner.h"

namespace {

// Threads that hold until released; each leaves its place when it ends.
struct Holder {
  StdPoolPlatform::Counters counters;
  StdPoolPlatform platform{counters};
  ThreadOwner owner{platform, 2};
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int inside = 0;

  static void Body(void* context, unsigned long generation) {
    Holder& holder = *static_cast<Holder*>(context);
    {
      std::unique_lock<std::mutex> hold(holder.mutex);
      ++holder.inside;
      holder.changed.notify_all();
      holder.changed.wait(hold, [&] { return holder.release; });
      --holder.inside;
    }
    PoolLock hold(holder.platform);
    holder.owner.Leave(generation);
  }
  bool Start() {
    PoolLock hold(platform);
    return owner.Start(Body, this);
  }
  std::size_t Running() {
    PoolLock hold(platform);
    return owner.Running();
  }
  bool WaitInside(int count) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(5), [&] { return inside == count; });
  }
  void Release(bool on) {
    std::lock_guard<std::mutex> hold(mutex);
    release = on;
    changed.notify_all();
  }
};

TEST(ThreadOwner, StartsNoMoreThanItsBoundAndAThreadThatLeavesFreesItsPlace) {
  Holder holder;
  EXPECT_TRUE(holder.Start());
  EXPECT_TRUE(holder.Start());
  EXPECT_FALSE(holder.Start());
  ASSERT_TRUE(holder.WaitInside(2));
  EXPECT_EQ(holder.counters.started.load(), 2);
  holder.Release(true);
  holder.owner.Join(5000);
  EXPECT_EQ(holder.Running(), 0u);
  EXPECT_EQ(holder.owner.LiveThreads(), 0u);
  EXPECT_TRUE(holder.Start());  // the places are free again
  holder.owner.Join(5000);
}

TEST(ThreadOwner, AStopRetiresTheGenerationAndKeepsAStuckThreadForTheNextOne) {
  Holder holder;
  ASSERT_TRUE(holder.Start());
  ASSERT_TRUE(holder.WaitInside(1));
  unsigned long retired = 0;
  {
    PoolLock hold(holder.platform);
    retired = holder.owner.Generation();
    holder.owner.Retire();
    EXPECT_FALSE(holder.owner.IsCurrent(retired));
    EXPECT_EQ(holder.owner.Running(), 0u);
  }
  holder.owner.Join(20);  // gives up on the stuck one
  EXPECT_EQ(holder.owner.LiveThreads(), 1u);
  // The new generation has its full bound, whatever the stuck one does.
  EXPECT_TRUE(holder.Start());
  EXPECT_TRUE(holder.Start());
  EXPECT_FALSE(holder.Start());
  {
    PoolLock hold(holder.platform);
    holder.owner.Leave(retired);  // as the stuck one does once it returns
    EXPECT_EQ(holder.owner.Running(), 2u);  // its place went with its generation
  }
  ASSERT_TRUE(holder.WaitInside(3));
  holder.Release(true);
  holder.owner.Join(5000);  // waits for all three, the one kept included
  EXPECT_EQ(holder.owner.LiveThreads(), 0u);
  EXPECT_EQ(holder.counters.running.load(), 0);
}

TEST(ThreadOwner, AThreadThatCannotStartTakesNoPlace) {
  Holder holder;
  holder.counters.refuseThreads = true;
  EXPECT_FALSE(holder.Start());
  EXPECT_EQ(holder.Running(), 0u);
  holder.counters.refuseThreads = false;
  holder.Release(true);
  EXPECT_TRUE(holder.Start());
  holder.owner.Join(5000);
}

}  // namespace
