#include "workers/WorkerPool.h"

#include <algorithm>
#include <vector>

namespace {

constexpr unsigned kIdleExitMs = 2000;  // an idle thread ends, so an unused plugin holds no threads

}  // namespace

struct WorkerPoolState {
  WorkerPoolState(const PoolLimits& poolLimits, std::unique_ptr<PoolPlatform> poolPlatform)
      : limits(poolLimits), platform(std::move(poolPlatform)), schedule(poolLimits) {}
  ~WorkerPoolState() {
    for (void* thread : threads) platform->CloseThread(thread);
  }

  const PoolLimits limits;
  const std::unique_ptr<PoolPlatform> platform;
  // Everything below is guarded by the platform's lock.
  PoolSchedule schedule;
  // Threads of the current generation; Stop starts a new one, and threads of
  // an older generation end as soon as they notice.
  unsigned long generation = 1;
  std::size_t liveThreads = 0;
  std::size_t idleThreads = 0;
  std::vector<void*> threads;  // every thread not yet seen to have ended
};

namespace {

struct ThreadStart {
  WorkerPoolState* pool;
  unsigned long generation;
};

class RunningControl final : public AttemptControl {
public:
  RunningControl(WorkerPoolState& pool, unsigned long generation) : pool_(pool), generation_(generation) {}

  bool Pause(unsigned milliseconds) const override {
    PoolPlatform& platform = *pool_.platform;
    const std::uint64_t until = platform.NowMs() + milliseconds;
    PoolLock hold(platform);
    for (;;) {
      if (pool_.generation != generation_) return false;
      const std::uint64_t now = platform.NowMs();
      if (now >= until) return true;
      platform.Wait(PoolPlatform::Signal::Stopping, static_cast<unsigned>(until - now));
    }
  }

  bool Stopping() const override {
    PoolLock hold(*pool_.platform);
    return pool_.generation != generation_;
  }

private:
  WorkerPoolState& pool_;
  const unsigned long generation_;
};

void PruneEndedThreads(WorkerPoolState& pool) {
  PoolPlatform& platform = *pool.platform;
  const auto ended = std::remove_if(pool.threads.begin(), pool.threads.end(), [&](void* thread) {
    if (!platform.WaitThread(thread, 0)) return false;
    platform.CloseThread(thread);
    return true;
  });
  pool.threads.erase(ended, pool.threads.end());
}

void PoolThread(void* argument);

// Under the lock: wakes an idle thread for the queued work, or starts one
// while the pool is below its size.
void OfferWork(WorkerPoolState& pool) noexcept {
  if (!pool.schedule.HasWaiting()) return;
  if (pool.idleThreads > 0) {
    pool.platform->WakeOne(PoolPlatform::Signal::WorkQueued);
    return;
  }
  if (pool.liveThreads >= pool.limits.threads) return;
  try {
    PruneEndedThreads(pool);
    pool.threads.reserve(pool.threads.size() + 1);
    ThreadStart* start = new ThreadStart{&pool, pool.generation};
    void* thread = pool.platform->StartThread(PoolThread, start);
    if (!thread) {
      delete start;
      return;
    }
    pool.threads.push_back(thread);  // room was reserved: cannot throw
    ++pool.liveThreads;
  } catch (...) {
    pool.platform->NoteSwallowedException("WorkerPool: starting a thread");  // the running ones take the work
  }
}

void PoolThread(void* argument) {
  const ThreadStart start = *static_cast<ThreadStart*>(argument);
  delete static_cast<ThreadStart*>(argument);
  WorkerPoolState& pool = *start.pool;
  PoolPlatform& platform = *pool.platform;
  const RunningControl control(pool, start.generation);
  PoolLock hold(platform);
  for (;;) {
    if (pool.generation != start.generation) break;  // stopped: the counts were reset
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
      if (pool.generation != start.generation) break;  // the records are gone
      pool.schedule.FinishTurn(turn, again);
      continue;
    }
    ++pool.idleThreads;
    const bool woken = platform.Wait(PoolPlatform::Signal::WorkQueued, kIdleExitMs);
    if (pool.generation != start.generation) break;
    --pool.idleThreads;
    if (!woken && !pool.schedule.HasWaiting()) {
      --pool.liveThreads;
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
  if (pool.liveThreads == 0) {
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
  std::vector<void*> waitingFor;
  {
    PoolLock hold(platform);
    ++pool.generation;
    pool.schedule.Clear();
    pool.liveThreads = 0;
    pool.idleThreads = 0;
    waitingFor.swap(pool.threads);
    platform.WakeAll(PoolPlatform::Signal::WorkQueued);
    platform.WakeAll(PoolPlatform::Signal::Stopping);
  }

  const std::uint64_t until = platform.NowMs() + timeoutMs;
  std::vector<void*> still;
  still.reserve(waitingFor.size());
  for (void* thread : waitingFor) {
    const std::uint64_t now = platform.NowMs();
    const unsigned left = now >= until ? 0 : static_cast<unsigned>(until - now);
    if (platform.WaitThread(thread, left)) {
      platform.CloseThread(thread);
    } else {
      still.push_back(thread);  // stuck in a host call: it holds its own module reference
    }
  }
  if (!still.empty()) {
    PoolLock hold(platform);
    pool.threads.reserve(pool.threads.size() + still.size());
    pool.threads.insert(pool.threads.end(), still.begin(), still.end());
  }
}

std::size_t WorkerPool::LiveThreads() const {
  PoolLock hold(*state_->platform);
  std::size_t live = 0;
  for (void* thread : state_->threads) {
    if (!state_->platform->WaitThread(thread, 0)) ++live;
  }
  return live;
}
