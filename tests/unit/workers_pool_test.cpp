// The worker pool with fake jobs: the order of turns and the caps on the bare
// schedule, then the threaded pool on the standard library's threads (the
// thread cap, stopping while a job hangs or pauses, idle threads ending).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "StdPoolPlatform.h"
#include "workers/PoolSchedule.h"
#include "workers/WorkerPool.h"

namespace {

using Clock = std::chrono::steady_clock;

// A job that names itself; the schedule never runs it.
class NamedJob final : public PoolJob {
public:
  // The size defaults to 64 bytes, small enough that the tests on turns stay clear of the byte
  // cap; the cap tests pass their own size.
  explicit NamedJob(std::string name, std::size_t bytes = 64) : name_(std::move(name)), bytes_(bytes) {}
  bool Attempt(const AttemptControl&) const override { return false; }
  std::size_t Bytes() const override { return bytes_; }
  const std::string& Name() const { return name_; }

private:
  std::string name_;
  std::size_t bytes_;
};

// By position: 2 threads, 3 requesters waiting at once, 5 outstanding copies per requester and
// 1000 bytes per requester. The cap tests below count on these numbers, so changing one changes
// their expected outcomes.
constexpr PoolLimits kSmall{2, 3, 5, 1000};

// Each call wraps its arguments in a new NamedJob, so two calls with the same name still queue two
// separate batches.
QueueOutcome QueueOn(PoolSchedule& schedule, const std::string& requester, const std::string& job,
                     std::size_t copies, std::size_t bytes = 64) {
  return schedule.Queue(PoolSchedule::Request(requester, std::make_shared<NamedJob>(job, bytes), copies));
}

// Takes turns one at a time, each finished at once; refused(job) says whether
// the copy must be attempted again. Returns the jobs in the order attempted.
template <typename Refused>
std::vector<std::string> RunTurns(PoolSchedule& schedule, std::size_t turns, Refused refused) {
  std::vector<std::string> order;
  // The turn limit is needed because a refused copy goes back in the queue: with a job that is
  // refused every time, HasWaiting stays true and the loop would not end by itself.
  while (order.size() < turns && schedule.HasWaiting()) {
    PoolSchedule::Turn turn = schedule.TakeTurn();
    // The cast is unchecked and holds only because QueueOn puts nothing but NamedJob into these
    // schedules.
    const std::string name = static_cast<const NamedJob&>(turn.Job()).Name();
    order.push_back(name);
    schedule.FinishTurn(turn, refused(name));
  }
  return order;
}

std::vector<std::string> RunAll(PoolSchedule& schedule) {
  // No copy is refused here, so the run ends when the queue is empty; 10000 is just a ceiling far
  // above what the tests queue.
  return RunTurns(schedule, 10000, [](const std::string&) { return false; });
}

TEST(PoolScheduleTurns, RequestersAreServedInTurnOneAttemptEach) {
  PoolSchedule schedule(PoolLimits{2, 8, 256, 1 << 20});
  ASSERT_EQ(QueueOn(schedule, "A", "a", 4), QueueOutcome::Queued);
  ASSERT_EQ(QueueOn(schedule, "B", "b", 2), QueueOutcome::Queued);
  ASSERT_EQ(QueueOn(schedule, "C", "c", 1), QueueOutcome::Queued);
  // With 4, 2 and 1 copies the rounds are a b c, then a b once C is done, then a a once B is done
  // too.
  EXPECT_EQ(RunAll(schedule), (std::vector<std::string>{"a", "b", "c", "a", "b", "a", "a"}));
  // A requester is forgotten as soon as it has nothing outstanding, so the schedule does not grow
  // with everyone who ever queued.
  EXPECT_EQ(schedule.KnownRequesters(), 0u);
}

TEST(PoolScheduleTurns, ARequestersOwnBatchesKeepTheirOrder) {
  PoolSchedule schedule(PoolLimits{2, 8, 256, 1 << 20});
  QueueOn(schedule, "A", "a1", 2);
  QueueOn(schedule, "B", "b", 1);
  QueueOn(schedule, "A", "a2", 1);
  // The second batch of A joins A's existing place in the line instead of getting one of its own,
  // so a2 waits until both copies of a1 have gone out.
  EXPECT_EQ(RunAll(schedule), (std::vector<std::string>{"a1", "b", "a1", "a2"}));
}

TEST(PoolScheduleTurns, ARefusedCopyGoesBehindItsRequestersOtherCopies) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::size_t>> batches;  // of one requester, in order
    // This is the number of copies queued ahead of "free" plus one: 4 + 1 = 5 in the second case,
    // and 3 + 1 = 4 in the third, where limited2 comes later and must not delay it.
    std::size_t freeAttemptBy;  // the copy of "free" is attempted by this turn at the latest
  };
  const Case cases[] = {
      {"one refused copy ahead", {{"limited", 1}, {"free", 1}}, 2},
      {"four refused copies ahead", {{"limited", 4}, {"free", 1}}, 5},
      {"refused copies on both sides", {{"limited", 3}, {"free", 1}, {"limited2", 2}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PoolSchedule schedule(PoolLimits{4, 8, 256, 1 << 20});
    for (const auto& batch : c.batches) QueueOn(schedule, "U", batch.first, batch.second);
    // All but "free" is refused for good, so the run uses up its 200 turns. That is long enough to
    // show whether a refused copy gets lost or "free" comes round twice.
    const auto order = RunTurns(schedule, 200, [](const std::string& name) { return name != "free"; });
    const auto free = std::find(order.begin(), order.end(), "free");
    ASSERT_NE(free, order.end()) << "the free copy was never attempted";
    // The distance from the start counts from zero, so one is added to get the number of the turn.
    EXPECT_LE(static_cast<std::size_t>(free - order.begin()) + 1, c.freeAttemptBy);
    EXPECT_EQ(std::count(order.begin(), order.end(), "free"), 1);
    // The refused copies stay queued, each once, taking turns among themselves.
    std::size_t refused = 0;
    // In the third case this gives 3 + 2 = 5: refusals neither drop copies nor multiply them.
    for (const auto& batch : c.batches) refused += batch.first == "free" ? 0 : batch.second;
    EXPECT_EQ(schedule.Outstanding("U"), refused);
  }
}

TEST(PoolScheduleTurns, ARefusedCopyKeepsOtherRequestersTurns) {
  PoolSchedule schedule(PoolLimits{4, 8, 256, 1 << 20});
  QueueOn(schedule, "A", "limited", 3);
  QueueOn(schedule, "B", "b", 3);
  // Six turns give each requester three. B uses its turns to finish, while A's three copies are
  // all refused and remain queued for the second run.
  const auto order = RunTurns(schedule, 6, [](const std::string& name) { return name == "limited"; });
  EXPECT_EQ(order, (std::vector<std::string>{"limited", "b", "limited", "b", "limited", "b"}));
  // Once its limit lifts, every refused copy goes out exactly once.
  EXPECT_EQ(RunAll(schedule), (std::vector<std::string>{"limited", "limited", "limited"}));
  EXPECT_EQ(schedule.KnownRequesters(), 0u);
}

TEST(PoolScheduleCaps, CopiesAndBytesOfOneRequester) {
  PoolSchedule schedule(kSmall);
  // A batch larger than the free share is cut down, not rejected: 5 of the 7 copies are taken and
  // the outcome is still Queued. RequesterFull comes only when no copy fits.
  EXPECT_EQ(QueueOn(schedule, "A", "a", 7), QueueOutcome::Queued);
  EXPECT_EQ(schedule.Outstanding("A"), 5u);  // the rest of the share only
  EXPECT_EQ(QueueOn(schedule, "A", "more", 1), QueueOutcome::RequesterFull);
  // One byte over the 1000 of a requester, so this job is turned away even though B has nothing
  // queued yet.
  EXPECT_EQ(QueueOn(schedule, "B", "big", 1, 1001), QueueOutcome::RequesterFull);
  EXPECT_EQ(QueueOn(schedule, "B", "b1", 1, 600), QueueOutcome::Queued);
  // B has four copies to spare, but 600 + 600 = 1200 bytes passes the cap. The refused batch must
  // leave the byte count at 600.
  EXPECT_EQ(QueueOn(schedule, "B", "b2", 1, 600), QueueOutcome::RequesterFull);
  EXPECT_EQ(schedule.Bytes("B"), 600u);
  // A running copy still counts; a finished one gives its place back.
  PoolSchedule::Turn first = schedule.TakeTurn();
  EXPECT_EQ(schedule.Outstanding("A"), 5u);
  schedule.FinishTurn(first, false);
  EXPECT_EQ(schedule.Outstanding("A"), 4u);
  // One place is free after the finished copy, so only one of these three copies is taken, which
  // brings A from 4 back to 5.
  EXPECT_EQ(QueueOn(schedule, "A", "more", 3), QueueOutcome::Queued);
  EXPECT_EQ(schedule.Outstanding("A"), 5u);
  RunAll(schedule);
  EXPECT_EQ(schedule.Bytes("B"), 0u);
  EXPECT_EQ(schedule.KnownRequesters(), 0u);
}

TEST(PoolScheduleCaps, AFullLineEvictsTheMostServedAndRefusesOnlyWhenNobodyWasServed) {
  PoolSchedule schedule(kSmall);  // 3 waiting places
  QueueOn(schedule, "A", "a", 5);
  QueueOn(schedule, "B", "b", 5);
  QueueOn(schedule, "C", "c", 5);
  // A, B and C fill the 3 waiting places. With no turn taken yet there is no requester to evict,
  // so the newcomer is the one turned away.
  EXPECT_EQ(QueueOn(schedule, "D", "d", 1), QueueOutcome::NoRoom);  // nobody served yet
  EXPECT_EQ(schedule.WaitingRequesters(), 3u);

  // A is served twice, B once: A is the most served and gives up its queue,
  // but not the copy it has running, which is not repeated when refused.
  PoolSchedule::Turn a1 = schedule.TakeTurn();
  schedule.FinishTurn(a1, false);
  PoolSchedule::Turn b1 = schedule.TakeTurn();
  schedule.FinishTurn(b1, false);
  PoolSchedule::Turn c1 = schedule.TakeTurn();
  schedule.FinishTurn(c1, false);
  // This turn is left unfinished until D has queued. Of A's five copies one is done, one is
  // running and three are waiting; eviction drops only the three, which leaves the 1 outstanding
  // checked below.
  PoolSchedule::Turn a2 = schedule.TakeTurn();
  ASSERT_EQ(a2.Requester(), "A");
  PoolSchedule::Turn b2 = schedule.TakeTurn();
  schedule.FinishTurn(b2, false);
  EXPECT_EQ(QueueOn(schedule, "D", "d", 1), QueueOutcome::Queued);
  // D takes over the place A gave up, so the line is as long as before.
  EXPECT_EQ(schedule.WaitingRequesters(), 3u);
  EXPECT_EQ(schedule.Outstanding("A"), 1u);  // the running copy only
  schedule.FinishTurn(a2, true);             // refused, but evicted: it ends
  EXPECT_EQ(schedule.Outstanding("A"), 0u);

  const auto order = RunAll(schedule);
  EXPECT_EQ(std::count(order.begin(), order.end(), "a"), 0);
  EXPECT_EQ(std::count(order.begin(), order.end(), "d"), 1);
  EXPECT_EQ(schedule.KnownRequesters(), 0u);
}

TEST(PoolScheduleCaps, AnEvictedRequesterMayQueueAgain) {
  PoolSchedule schedule(PoolLimits{2, 1, 5, 1000});
  QueueOn(schedule, "A", "a", 3);
  // A has to be served once before B arrives, since a requester not yet served is not evicted and
  // B would get NoRoom from the single waiting place.
  PoolSchedule::Turn a1 = schedule.TakeTurn();
  schedule.FinishTurn(a1, false);
  EXPECT_EQ(QueueOn(schedule, "B", "b", 1), QueueOutcome::Queued);  // evicts A
  // Both copies still waiting are dropped, and the third has already finished.
  EXPECT_EQ(schedule.Outstanding("A"), 0u);
  RunAll(schedule);
  EXPECT_EQ(QueueOn(schedule, "A", "a", 1), QueueOutcome::Queued);
  EXPECT_EQ(RunAll(schedule), std::vector<std::string>{"a"});
}

// --- the threaded pool -------------------------------------------------------

// A job whose attempts wait at a gate the test opens, counting attempts and
// the most running at once; refusals says how many attempts are refused.
struct Gate {
  // Guards the fields below. Jobs on the pool's threads and the test thread share them, and each
  // change made under it is announced through the one condition variable.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int attempts = 0;
  int running = 0;
  int mostRunning = 0;

  void Open() {
    std::lock_guard<std::mutex> hold(mutex);
    open = true;
    // All waiters must wake, because hanging attempts and the test itself wait on the same
    // condition variable with different conditions.
    changed.notify_all();
  }
  // The condition is evaluated with the mutex held, so it may read the gate's fields directly but
  // must not lock the gate again. A false result means it still did not hold after ms
  // milliseconds.
  template <typename Pred>
  bool WaitFor(Pred pred, int ms = 5000) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::milliseconds(ms), pred);
  }
};

class GatedJob final : public PoolJob {
public:
  // Hang waits for the gate and ignores the pool's stop, Pause waits through the pool's own
  // control and can be cut short, and Throw fails after it has been counted out.
  enum class Mode { Hang, Pause, Throw };
  // The job keeps only a reference, so the gate must outlive each attempt that uses it.
  GatedJob(Gate& gate, Mode mode, int refusals = 0) : gate_(gate), mode_(mode), refusals_(refusals) {}

  bool Attempt(const AttemptControl& control) const override {
    int attempt = 0;
    {
      std::unique_lock<std::mutex> hold(gate_.mutex);
      // The number comes from the gate, so it runs on across all copies and jobs that share it.
      // With refusals = 5, attempts 1 to 5 ask to be repeated and the sixth does not.
      attempt = ++gate_.attempts;
      gate_.mostRunning = std::max(gate_.mostRunning, ++gate_.running);
      gate_.changed.notify_all();
      if (mode_ == Mode::Hang) gate_.changed.wait(hold, [&] { return gate_.open; });
    }
    bool paused = true;
    // The pause is taken without the gate's lock, or a second attempt could not enter while the
    // first one pauses.
    if (mode_ == Mode::Pause) paused = control.Pause(60000);
    {
      std::lock_guard<std::mutex> hold(gate_.mutex);
      --gate_.running;
      if (!paused) ++stoppedPauses;
      gate_.changed.notify_all();
    }
    // Thrown only after running has been lowered; otherwise a test waiting for running == 0 would
    // time out.
    if (mode_ == Mode::Throw) throw std::runtime_error("attempt failed");
    return attempt <= refusals_;
  }
  std::size_t Bytes() const override { return 16; }

  // Counts pauses that were cut short. It is mutable because Attempt is const, and it is changed
  // under the gate's mutex because copies of one job can run at the same time.
  mutable int stoppedPauses = 0;

private:
  Gate& gate_;
  Mode mode_;
  int refusals_;
};

class ThreadedPool : public ::testing::Test {
protected:
  std::unique_ptr<WorkerPool> MakePool(const PoolLimits& limits) {
    return std::make_unique<WorkerPool>(limits, std::make_unique<StdPoolPlatform>(counters));
  }
  // Handed to the platform of the pool and read by the tests. As a member of the fixture it
  // outlives the pools, which are locals of the test bodies.
  StdPoolPlatform::Counters counters;
};

TEST_F(ThreadedPool, NoMoreAttemptsRunAtOnceThanItHasThreads) {
  Gate gate;
  auto pool = MakePool(PoolLimits{3, 16, 256, 1 << 20});
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(pool->Queue("U" + std::to_string(i), std::make_shared<GatedJob>(gate, GatedJob::Mode::Hang), 4),
              QueueOutcome::Queued);
  }
  ASSERT_TRUE(gate.WaitFor([&] { return gate.running == 3; }));
  // Three attempts are already running, so a wait on the gate would return at once; the sleep
  // gives a fourth thread time to show up if the cap failed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gate.running, 3);
  EXPECT_EQ(counters.started.load(), 3);
  EXPECT_EQ(pool->LiveThreads(), 3u);
  gate.Open();
  // Eight requesters with 4 copies each make 32 attempts, all of which must get through on the
  // same three threads.
  ASSERT_TRUE(gate.WaitFor([&] { return gate.attempts == 32 && gate.running == 0; }));
  EXPECT_EQ(gate.mostRunning, 3);
  EXPECT_LE(counters.started.load(), 3);
  pool->Stop(5000);
}

TEST_F(ThreadedPool, RefusedAttemptsAreRepeatedUntilTheyPass) {
  Gate gate;
  gate.open = true;
  auto pool = MakePool(PoolLimits{2, 16, 256, 1 << 20});
  pool->Queue("U", std::make_shared<GatedJob>(gate, GatedJob::Mode::Hang, 5), 1);
  // Five refused attempts and the one that passes. The short sleep afterwards would reveal a
  // seventh.
  ASSERT_TRUE(gate.WaitFor([&] { return gate.attempts == 6 && gate.running == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(gate.attempts, 6);
  pool->Stop(5000);
}

// Refused every time, pausing as a rate-limited send does; counts its attempts.
class LimitedJob final : public PoolJob {
public:
  bool Attempt(const AttemptControl& control) const override {
    ++attempts;
    // A pause that runs its full time returns true and so asks for another attempt; one ended by a
    // stop returns false, which lets the copy go.
    return control.Pause(10);
  }
  std::size_t Bytes() const override { return 16; }
  // Atomic because several threads may attempt this one object at once, and no gate protects it.
  mutable std::atomic<int> attempts{0};
};

TEST_F(ThreadedPool, CopiesThatStayRefusedHoldBackNoneOfTheSameRequestersOthers) {
  Gate gate;
  gate.open = true;
  auto limited = std::make_shared<LimitedJob>();
  auto pool = MakePool(PoolLimits{2, 16, 256, 1 << 20});
  pool->Queue("U", limited, 4);  // more copies than threads, all refused
  pool->Queue("U", std::make_shared<GatedJob>(gate, GatedJob::Mode::Hang), 1);
  // Each limited attempt lasts about 10 ms, so one second is ample if the free copy gets its turn,
  // and too short only if the refused ones keep both threads.
  EXPECT_TRUE(gate.WaitFor([&] { return gate.attempts == 1; }, 1000));
  EXPECT_GE(limited->attempts.load(), 2);
  pool->Stop(5000);
}

TEST_F(ThreadedPool, AFailingAttemptIsLostAndTheThreadServesOn) {
  Gate gate;
  gate.open = true;
  auto pool = MakePool(PoolLimits{1, 16, 256, 1 << 20});
  pool->Queue("A", std::make_shared<GatedJob>(gate, GatedJob::Mode::Throw), 3);
  pool->Queue("B", std::make_shared<GatedJob>(gate, GatedJob::Mode::Hang), 2);
  // Three throwing attempts and two normal ones make 5, so a failed attempt is not repeated.
  ASSERT_TRUE(gate.WaitFor([&] { return gate.attempts == 5 && gate.running == 0; }));
  // A single thread started in all, so the exceptions did not end it and force a replacement.
  EXPECT_EQ(counters.started.load(), 1);
  pool->Stop(5000);
}

TEST_F(ThreadedPool, StopReturnsWhileAJobHangsAndDropsWhatWasQueued) {
  Gate gate;
  auto pool = MakePool(PoolLimits{1, 16, 256, 1 << 20});
  pool->Queue("A", std::make_shared<GatedJob>(gate, GatedJob::Mode::Hang), 5);
  pool->Queue("B", std::make_shared<GatedJob>(gate, GatedJob::Mode::Hang), 5);
  ASSERT_TRUE(gate.WaitFor([&] { return gate.running == 1; }));

  const auto before = Clock::now();
  pool->Stop(200);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count();
  // Stop has to use its 200 ms waiting for the hanging thread; the lower bound leaves some slack
  // for timers, the upper one for a slow machine.
  EXPECT_GE(took, 150);
  EXPECT_LT(took, 2000);
  EXPECT_EQ(pool->LiveThreads(), 1u);  // still in its job

  // New work gets a thread of its own, beside the one that hangs.
  Gate second;
  second.open = true;
  // The limit is one thread and that one still hangs, so these two copies can run only if a thread
  // from before the stop no longer counts towards the limit.
  pool->Queue("C", std::make_shared<GatedJob>(second, GatedJob::Mode::Hang), 2);
  ASSERT_TRUE(second.WaitFor([&] { return second.attempts == 2 && second.running == 0; }));

  // The gate has to open before the last Stop, or the hanging thread could not end and the final
  // count of running threads would not reach zero.
  gate.Open();
  ASSERT_TRUE(gate.WaitFor([&] { return gate.running == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gate.attempts, 1);  // nothing queued before the stop ran afterwards
  pool->Stop(5000);
  EXPECT_EQ(counters.running.load(), 0);
}

TEST_F(ThreadedPool, StopEndsAPausingAttemptAtOnce) {
  Gate gate;
  auto job = std::make_shared<GatedJob>(gate, GatedJob::Mode::Pause);
  auto pool = MakePool(PoolLimits{2, 16, 256, 1 << 20});
  pool->Queue("A", job, 2);
  ASSERT_TRUE(gate.WaitFor([&] { return gate.running == 2; }));
  const auto before = Clock::now();
  pool->Stop(5000);
  // The pause was asked to last 60 s and Stop may wait 5 s, so returning within one second shows
  // that the pauses were interrupted and no timeout ran out.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count(), 1000);
  EXPECT_EQ(job->stoppedPauses, 2);
  EXPECT_EQ(counters.running.load(), 0);
}

TEST_F(ThreadedPool, WithoutThreadsNothingIsQueued) {
  Gate gate;
  counters.refuseThreads = true;
  auto pool = MakePool(PoolLimits{2, 16, 256, 1 << 20});
  // With no thread to serve it, the batch is refused whole and not kept. The later count of
  // exactly 3 attempts, not 6, confirms that.
  EXPECT_EQ(pool->Queue("A", std::make_shared<GatedJob>(gate, GatedJob::Mode::Hang), 3), QueueOutcome::NoRoom);
  counters.refuseThreads = false;
  gate.Open();
  EXPECT_EQ(pool->Queue("A", std::make_shared<GatedJob>(gate, GatedJob::Mode::Hang), 3), QueueOutcome::Queued);
  ASSERT_TRUE(gate.WaitFor([&] { return gate.attempts == 3 && gate.running == 0; }));
  pool->Stop(5000);
}

TEST_F(ThreadedPool, IdleThreadsEnd) {
  Gate gate;
  gate.open = true;
  auto pool = MakePool(PoolLimits{2, 16, 256, 1 << 20});
  pool->Queue("A", std::make_shared<GatedJob>(gate, GatedJob::Mode::Hang), 4);
  ASSERT_TRUE(gate.WaitFor([&] { return gate.attempts == 4 && gate.running == 0; }));
  // The end of a thread is not announced through the gate, so the test polls the platform's
  // counter, with a deadline so that a thread that never ends fails the test instead of hanging
  // it.
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (counters.running.load() > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(counters.running.load(), 0);
  EXPECT_EQ(pool->LiveThreads(), 0u);
}

}  // namespace
