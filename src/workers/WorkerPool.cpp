#include "workers/WorkerPool.h"

#include "workers/ThreadOwner.h"

namespace {

constexpr unsigned kIdleExitMs = 2000;  // an idle thread ends, so an unused plugin holds no threads

}  // namespace

struct WorkerPoolState {
  WorkerPoolState(const PoolLimits& poolLimits, std::unique_ptr<PoolPlatform> poolPlatform)
      : limits(poolLimits), platform(std::move(poolPlatform)), threads(*platform, poolLimits.threads),
        schedule(poolLimits) {}

  const PoolLimits limits;
  const std::unique_ptr<PoolPlatform> platform;
  // Everything below is guarded by the platform's lock. A stop retires the
  // threads' generation, and the counts with it.
  ThreadOwner threads;
  PoolSchedule schedule;
  std::size_t idleThreads = 0;
};

namespace {

class RunningControl final : public AttemptControl {
public:
  RunningControl(WorkerPoolState& pool, unsigned long generation) : pool_(pool), generation_(generation) {}

  bool Pause(unsigned milliseconds) const override {
    PoolPlatform& platform = *pool_.platform;
    const std::uint64_t until = platform.NowMs() + milliseconds;
    PoolLock hold(platform);
    for (;;) {
      if (!pool_.threads.IsCurrent(generation_)) return false;
      const std::uint64_t now = platform.NowMs();
      if (now >= until) return true;
      platform.Wait(PoolPlatform::Signal::Stopping, static_cast<unsigned>(until - now));
    }
  }

  bool Stopping() const override {
    PoolLock hold(*pool_.platform);
    return !pool_.threads.IsCurrent(generation_);
  }

private:
  WorkerPoolState& pool_;
  const unsigned long generation_;
};

void PoolThread(void* context, unsigned long generation);

// Under the lock: wakes an idle thread for the queued work, or starts one
// while the pool is below its size.
void OfferWork(WorkerPoolState& pool) noexcept {
  if (!pool.schedule.HasWaiting()) return;
  if (pool.idleThreads > 0) {
    pool.platform->WakeOne(PoolPlatform::Signal::WorkQueued);
    return;
  }
  pool.threads.Start(PoolThread, &pool);  // at the bound, or none could start: the running ones take the work
}

void PoolThread(void* context, unsigned long generation) {
  WorkerPoolState& pool = *static_cast<WorkerPoolState*>(context);
  PoolPlatform& platform = *pool.platform;
  const RunningControl control(pool, generation);
  PoolLock hold(platform);
  for (;;) {
    if (!pool.threads.IsCurrent(generation)) break;  // stopped: the counts were reset
    if (pool.schedule.HasWaiting()) {
      PoolSchedule::Turn turn = pool.schedule.TakeTurn();
      OfferWork(pool);  // more waiting: another thread may take it
      bool again = false;
      {
        PoolUnlock running(platform);
        try {
          again = turn.Job().Attempt(control);
        } catch (...) {
          platform.NoteSwallowedException("WorkerPool: an attempt");  // lost; the thread serves the next turn
        }
      }
      if (!pool.threads.IsCurrent(generation)) break;  // the records are gone
      pool.schedule.FinishTurn(turn, again);
      continue;
    }
    ++pool.idleThreads;
    const bool woken = platform.Wait(PoolPlatform::Signal::WorkQueued, kIdleExitMs);
    if (!pool.threads.IsCurrent(generation)) break;
    --pool.idleThreads;
    if (!woken && !pool.schedule.HasWaiting()) {
      pool.threads.Leave(generation);
      break;
    }
  }
}

}  // namespace

WorkerPool::WorkerPool(const PoolLimits& limits, std::unique_ptr<PoolPlatform> platform)
    : state_(std::make_unique<WorkerPoolState>(limits, std::move(platform))) {}

WorkerPool::~WorkerPool() = default;

QueueOutcome WorkerPool::Queue(std::string_view requester, std::shared_ptr<const PoolJob> job, std::size_t copies) {
  if (!job || copies == 0) return QueueOutcome::Queued;
  // Everything that allocates is made before the lock is taken.
  PoolSchedule::Request request(requester, std::move(job), copies);
  WorkerPoolState& pool = *state_;
  PoolLock hold(*pool.platform);
  const QueueOutcome outcome = pool.schedule.Queue(std::move(request));
  if (outcome != QueueOutcome::Queued) return outcome;
  OfferWork(pool);
  if (pool.threads.Running() == 0) {
    pool.schedule.DropQueued(requester);  // no thread could start: nobody would ever run it
    return QueueOutcome::NoRoom;
  }
  return QueueOutcome::Queued;
}

std::size_t WorkerPool::Outstanding() const {
  WorkerPoolState& pool = *state_;
  PoolLock hold(*pool.platform);
  return pool.schedule.Outstanding();
}

void WorkerPool::Stop(unsigned timeoutMs) {
  WorkerPoolState& pool = *state_;
  PoolPlatform& platform = *pool.platform;
  {
    PoolLock hold(platform);
    pool.threads.Retire();
    pool.schedule.Clear();
    pool.idleThreads = 0;
    platform.WakeAll(PoolPlatform::Signal::WorkQueued);
    platform.WakeAll(PoolPlatform::Signal::Stopping);
  }
  pool.threads.Join(timeoutMs);
}

std::size_t WorkerPool::LiveThreads() const { return state_->threads.LiveThreads(); }
