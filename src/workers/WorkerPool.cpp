#include "workers/WorkerPool.h"

#include <windows.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "shared/Locks.h"
#include "shared/SwallowedException.h"
#include "shared/UniqueHandle.h"
#include "workers/ModuleReference.h"

namespace {

constexpr DWORD kIdleExitMs = 2000;  // an idle thread ends, so an unused plugin holds no threads

// The copies queued by one call of Queue, sharing one job.
struct Batch {
  std::shared_ptr<const PoolJob> job;
  std::size_t bytes;
  std::size_t unfinished;  // copies queued or running
};

struct Run {
  std::shared_ptr<Batch> batch;
  std::size_t copies;
};

struct Requester {
  std::string name;
  std::deque<Run> queued;
  std::size_t outstanding = 0;  // copies queued or running
  std::size_t bytes = 0;        // jobs of unfinished batches
  std::size_t served = 0;       // attempts begun
  std::size_t running = 0;
  bool waiting = false;         // has copies queued, so it is in the line of turns
  bool evicted = false;         // its queue was dropped: running copies are not repeated
};

using Requesters = std::list<Requester>;

// One attempt taken from the line.
struct Turn {
  Requesters::iterator who;
  std::shared_ptr<Batch> batch;
};

}  // namespace

struct WorkerPoolState {
  explicit WorkerPoolState(const PoolLimits& poolLimits) : limits(poolLimits) {}

  const PoolLimits limits;
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE workQueued = CONDITION_VARIABLE_INIT;  // idle threads wait here
  CONDITION_VARIABLE stopping = CONDITION_VARIABLE_INIT;    // pausing attempts wait here
  // Requesters with copies queued, in the order of their turns (front is
  // next), and requesters whose copies are all running. Records move between
  // the two by splicing, which neither allocates nor moves them.
  Requesters waiting;
  Requesters resting;
  // Threads of the current generation; Stop starts a new one, and threads of
  // an older generation end as soon as they notice.
  unsigned long generation = 1;
  std::size_t liveThreads = 0;
  std::size_t idleThreads = 0;
  std::vector<UniqueHandle> handles;  // every thread not yet seen to have ended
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
    const ULONGLONG until = GetTickCount64() + milliseconds;
    ExclusiveLock hold(pool_.lock);
    for (;;) {
      if (pool_.generation != generation_) return false;
      const ULONGLONG now = GetTickCount64();
      if (now >= until) return true;
      SleepConditionVariableSRW(&pool_.stopping, &pool_.lock, static_cast<DWORD>(until - now), 0);
    }
  }

  bool Stopping() const override {
    SharedLock hold(pool_.lock);
    return pool_.generation != generation_;
  }

private:
  WorkerPoolState& pool_;
  const unsigned long generation_;
};

Requesters::iterator Find(WorkerPoolState& pool, std::string_view name, bool& found) {
  for (Requesters* list : {&pool.waiting, &pool.resting}) {
    for (auto who = list->begin(); who != list->end(); ++who) {
      if (who->name == name) {
        found = true;
        return who;
      }
    }
  }
  found = false;
  return pool.resting.end();
}

void Complete(Requester& who, Batch& batch, std::size_t copies) noexcept {
  batch.unfinished -= copies;
  who.outstanding -= copies;
  if (batch.unfinished == 0) who.bytes -= batch.bytes;
}

// Drops what a waiting requester has queued; its running copies go on.
void DropQueued(WorkerPoolState& pool, Requesters::iterator who, bool evicted) noexcept {
  for (Run& run : who->queued) Complete(*who, *run.batch, run.copies);
  who->queued.clear();
  who->evicted = evicted;
  who->waiting = false;
  if (who->outstanding == 0) {
    pool.waiting.erase(who);
  } else {
    pool.resting.splice(pool.resting.end(), pool.waiting, who);
  }
}

// Makes room in the line: the waiting requester served most so far gives up
// what it still has queued. False when nobody waiting has been served yet.
bool EvictMostServed(WorkerPoolState& pool) noexcept {
  auto most = pool.waiting.end();
  for (auto who = pool.waiting.begin(); who != pool.waiting.end(); ++who) {
    if (who->served > 0 && (most == pool.waiting.end() || who->served > most->served)) most = who;
  }
  if (most == pool.waiting.end()) return false;
  DropQueued(pool, most, true);
  return true;
}

Turn TakeTurn(WorkerPoolState& pool) noexcept {
  const auto who = pool.waiting.begin();
  Run& run = who->queued.front();
  Turn turn{who, run.batch};
  if (--run.copies == 0) who->queued.pop_front();
  ++who->served;
  ++who->running;
  if (who->queued.empty()) {
    who->waiting = false;
    pool.resting.splice(pool.resting.end(), pool.waiting, who);
  } else {
    pool.waiting.splice(pool.waiting.end(), pool.waiting, who);  // to the back of the line
  }
  return turn;
}

void FinishTurn(WorkerPoolState& pool, Turn& turn, bool again) noexcept {
  Requester& who = *turn.who;
  --who.running;
  if (again && !who.evicted) {
    try {
      who.queued.push_front(Run{turn.batch, 1});  // the same copy, in its requester's next turn
      if (!who.waiting) {
        who.waiting = true;
        pool.waiting.splice(pool.waiting.end(), pool.resting, turn.who);
      }
      return;
    } catch (...) {
      NoteSwallowedException("WorkerPool, requeueing a copy");  // out of memory: the copy ends here
    }
  }
  Complete(who, *turn.batch, 1);
  if (who.outstanding == 0) pool.resting.erase(turn.who);  // nothing queued, nothing running
}

void PruneEndedThreads(WorkerPoolState& pool) {
  // Moving a kept handle over an ended one closes the ended one; erasing the
  // tail closes the rest.
  const auto ended = std::remove_if(pool.handles.begin(), pool.handles.end(), [](const UniqueHandle& handle) {
    return WaitForSingleObject(handle.Get(), 0) == WAIT_OBJECT_0;
  });
  pool.handles.erase(ended, pool.handles.end());
}

DWORD WINAPI PoolThread(void* argument);

// Under the lock: wakes an idle thread for the queued work, or starts one
// while the pool is below its size.
void OfferWork(WorkerPoolState& pool) noexcept {
  if (pool.waiting.empty()) return;
  if (pool.idleThreads > 0) {
    WakeConditionVariable(&pool.workQueued);
    return;
  }
  if (pool.liveThreads >= pool.limits.threads) return;
  try {
    PruneEndedThreads(pool);
    pool.handles.reserve(pool.handles.size() + 1);
    ThreadStart* start = new ThreadStart{&pool, pool.generation};
    HANDLE thread = StartReferencedThread(PoolThread, start);
    if (!thread) {
      delete start;
      return;
    }
    pool.handles.emplace_back(thread);  // room was reserved: cannot throw
    ++pool.liveThreads;
  } catch (...) {
    NoteSwallowedException("WorkerPool, starting a thread");  // no thread now; the running ones take the work
  }
}

DWORD WINAPI PoolThread(void* argument) {
  {
    const ThreadStart start = *static_cast<ThreadStart*>(argument);
    delete static_cast<ThreadStart*>(argument);
    WorkerPoolState& pool = *start.pool;
    const RunningControl control(pool, start.generation);
    ExclusiveLock hold(pool.lock);
    for (;;) {
      if (pool.generation != start.generation) break;  // stopped: the counts were reset
      if (!pool.waiting.empty()) {
        Turn turn = TakeTurn(pool);
        OfferWork(pool);  // more waiting: another thread may take it
        bool again = false;
        {
          ExclusiveUnlock running(hold);
          try {
            again = turn.batch->job->Attempt(control);
          } catch (...) {
            NoteSwallowedException("WorkerPool, an attempt");  // the attempt is lost; the thread serves the next turn
          }
        }
        if (pool.generation != start.generation) break;  // the records are gone
        FinishTurn(pool, turn, again);
        continue;
      }
      ++pool.idleThreads;
      const BOOL woken = SleepConditionVariableSRW(&pool.workQueued, &pool.lock, kIdleExitMs, 0);
      if (pool.generation != start.generation) break;
      --pool.idleThreads;
      if (!woken && pool.waiting.empty()) {
        --pool.liveThreads;
        break;
      }
    }
  }
  ExitReferencedThread();
}

}  // namespace

WorkerPool::WorkerPool(const PoolLimits& limits) : limits_(limits), state_(std::make_unique<WorkerPoolState>(limits)) {}

WorkerPool::~WorkerPool() = default;

QueueOutcome WorkerPool::Queue(std::string_view requester, std::shared_ptr<const PoolJob> job, std::size_t copies) {
  if (!job || copies == 0) return QueueOutcome::Queued;
  const std::size_t bytes = job->Bytes();
  // Everything that allocates is made before the lock is taken.
  auto batch = std::make_shared<Batch>(Batch{std::move(job), bytes, 0});
  Requesters fresh(1);
  fresh.front().name.assign(requester.data(), requester.size());

  WorkerPoolState& pool = *state_;
  ExclusiveLock hold(pool.lock);
  bool known = false;
  Requesters::iterator who = Find(pool, requester, known);
  const std::size_t outstanding = known ? who->outstanding : 0;
  const std::size_t heldBytes = known ? who->bytes : 0;
  if (outstanding >= limits_.copiesPerRequester || bytes > limits_.bytesPerRequester - heldBytes) {
    return QueueOutcome::RequesterFull;
  }
  if (!(known && who->waiting) && pool.waiting.size() >= limits_.waitingRequesters && !EvictMostServed(pool)) {
    return QueueOutcome::NoRoom;
  }
  const std::size_t queued = std::min(copies, limits_.copiesPerRequester - outstanding);
  Run run{batch, queued};
  if (known) {
    who->queued.push_back(std::move(run));
  } else {
    fresh.front().queued.push_back(std::move(run));
    who = fresh.begin();
    pool.resting.splice(pool.resting.end(), fresh);
  }
  batch->unfinished = queued;
  who->outstanding += queued;
  who->bytes += bytes;
  who->evicted = false;
  if (!who->waiting) {
    who->waiting = true;
    pool.waiting.splice(pool.waiting.end(), pool.resting, who);
  }
  OfferWork(pool);
  if (pool.liveThreads == 0) {
    DropQueued(pool, who, false);  // no thread could start: nobody would ever run it
    return QueueOutcome::NoRoom;
  }
  return QueueOutcome::Queued;
}

std::size_t WorkerPool::Outstanding() const {
  WorkerPoolState& pool = *state_;
  SharedLock hold(pool.lock);
  std::size_t copies = 0;
  for (const Requesters* list : {&pool.waiting, &pool.resting}) {
    for (const Requester& who : *list) copies += who.outstanding;
  }
  return copies;
}

void WorkerPool::Stop(unsigned timeoutMs) {
  WorkerPoolState& pool = *state_;
  std::vector<UniqueHandle> waitingFor;
  {
    ExclusiveLock hold(pool.lock);
    ++pool.generation;
    pool.waiting.clear();
    pool.resting.clear();
    pool.liveThreads = 0;
    pool.idleThreads = 0;
    waitingFor.swap(pool.handles);
    WakeAllConditionVariable(&pool.workQueued);
    WakeAllConditionVariable(&pool.stopping);
  }

  const ULONGLONG until = GetTickCount64() + timeoutMs;
  std::vector<UniqueHandle> still;
  still.reserve(waitingFor.size());
  for (UniqueHandle& handle : waitingFor) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now >= until ? 0 : static_cast<DWORD>(until - now);
    if (WaitForSingleObject(handle.Get(), left) != WAIT_OBJECT_0) {
      still.push_back(std::move(handle));  // stuck in a host call: it holds its own module reference
    }
  }
  if (!still.empty()) {
    ExclusiveLock hold(pool.lock);
    pool.handles.reserve(pool.handles.size() + still.size());
    pool.handles.insert(pool.handles.end(), std::make_move_iterator(still.begin()), std::make_move_iterator(still.end()));
  }
}
