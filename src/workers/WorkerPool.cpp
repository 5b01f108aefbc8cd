#include "workers/WorkerPool.h"

#include <windows.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "base/Locks.h"
#include "workers/ModuleReference.h"

namespace {

constexpr DWORD kIdleExitMs = 2000;  // an idle pool thread ends, so an unused plugin holds no threads

struct Job {
  WorkerEntry entry;
  std::string text;
};

struct Pool {
  Pool() : jobGenerationSlot(TlsAlloc()) {}
  ~Pool() {
    if (jobGenerationSlot != TLS_OUT_OF_INDEXES) TlsFree(jobGenerationSlot);
  }
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE jobQueued = CONDITION_VARIABLE_INIT;  // idle threads wait here
  CONDITION_VARIABLE stopping = CONDITION_VARIABLE_INIT;   // pausing jobs wait here
  std::deque<Job> backlog;
  std::size_t backlogBytes = 0;
  // Threads of the current generation; StopWorkers starts a new one, and
  // threads of an older generation end as soon as they notice.
  unsigned long generation = 1;
  std::size_t liveThreads = 0;
  std::size_t idleThreads = 0;
  std::vector<HANDLE> handles;  // every thread not yet seen to have ended
  // The generation a pool thread belongs to, per thread (plain Win32 TLS: the
  // compiler's thread_local would leave per-thread data behind at unload).
  DWORD jobGenerationSlot;
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

unsigned long CurrentThreadGeneration(const Pool& pool) {
  if (pool.jobGenerationSlot == TLS_OUT_OF_INDEXES) return 0;
  return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(TlsGetValue(pool.jobGenerationSlot)));
}

// Only threads of the pool are ever told to stop; any other caller goes on.
bool ToldToStop(const Pool& pool) {
  const unsigned long mine = CurrentThreadGeneration(pool);
  return mine != 0 && mine != pool.generation;
}

void PruneEndedThreads(Pool& pool) {
  const auto ended = std::remove_if(pool.handles.begin(), pool.handles.end(), [](HANDLE handle) {
    if (WaitForSingleObject(handle, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(handle);
    return true;
  });
  pool.handles.erase(ended, pool.handles.end());
}

DWORD WINAPI PoolThread(void* argument) {
  const unsigned long generation = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(argument));
  Pool& pool = ThePool();
  if (pool.jobGenerationSlot != TLS_OUT_OF_INDEXES) TlsSetValue(pool.jobGenerationSlot, argument);
  {
    ExclusiveLock hold(pool.lock);
    for (;;) {
      if (pool.generation != generation) break;  // stopped: the counts were reset
      if (!pool.backlog.empty()) {
        Job job = std::move(pool.backlog.front());
        pool.backlog.pop_front();
        pool.backlogBytes -= job.text.size();
        ExclusiveUnlock running(hold);
        try {
          job.entry(job.text);
        } catch (...) {
          // A failing job is lost silently; the thread serves the next one.
        }
        continue;
      }
      ++pool.idleThreads;
      const BOOL woken = SleepConditionVariableSRW(&pool.jobQueued, &pool.lock, kIdleExitMs, 0);
      if (pool.generation != generation) break;
      --pool.idleThreads;
      if (!woken && pool.backlog.empty()) {
        --pool.liveThreads;
        break;
      }
    }
  }
  ExitReferencedThread();
}

}  // namespace

bool StartWorker(WorkerEntry entry, std::string_view text) {
  if (!entry) return false;
  Pool& pool = ThePool();
  Job job{entry, std::string(text)};  // copied before the lock is taken
  ExclusiveLock hold(pool.lock);
  if (pool.backlog.size() >= kMaxBacklogJobs || job.text.size() > kMaxBacklogBytes - pool.backlogBytes) return false;
  PruneEndedThreads(pool);
  pool.handles.reserve(pool.handles.size() + 1);
  pool.backlog.push_back(std::move(job));
  pool.backlogBytes += pool.backlog.back().text.size();
  if (pool.idleThreads < pool.backlog.size() && pool.liveThreads < kMaxWorkerThreads) {
    HANDLE thread = StartReferencedThread(
        PoolThread, reinterpret_cast<void*>(static_cast<std::uintptr_t>(pool.generation)));
    if (thread) {
      pool.handles.push_back(thread);  // room was reserved: cannot throw
      ++pool.liveThreads;
    } else if (pool.liveThreads == 0) {
      // Nobody would ever run it.
      pool.backlogBytes -= pool.backlog.back().text.size();
      pool.backlog.pop_back();
      return false;
    }
  }
  WakeConditionVariable(&pool.jobQueued);
  return true;
}

void StartWorkers(WorkerEntry entry, std::string_view text, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    if (!StartWorker(entry, text)) return;  // backlog full: the rest are dropped
  }
}

bool WorkersStopping() {
  Pool& pool = ThePool();
  SharedLock hold(pool.lock);
  return ToldToStop(pool);
}

bool WorkerPause(unsigned milliseconds) {
  Pool& pool = ThePool();
  const ULONGLONG until = GetTickCount64() + milliseconds;
  ExclusiveLock hold(pool.lock);
  for (;;) {
    if (ToldToStop(pool)) return false;
    const ULONGLONG now = GetTickCount64();
    if (now >= until) return true;
    SleepConditionVariableSRW(&pool.stopping, &pool.lock, static_cast<DWORD>(until - now), 0);
  }
}

void StopWorkers(unsigned timeoutMs) {
  Pool& pool = ThePool();
  std::vector<HANDLE> waiting;
  {
    ExclusiveLock hold(pool.lock);
    ++pool.generation;
    pool.backlog.clear();
    pool.backlogBytes = 0;
    pool.liveThreads = 0;
    pool.idleThreads = 0;
    waiting.swap(pool.handles);
    WakeAllConditionVariable(&pool.jobQueued);
    WakeAllConditionVariable(&pool.stopping);
  }

  const ULONGLONG until = GetTickCount64() + timeoutMs;
  std::vector<HANDLE> still;
  still.reserve(waiting.size());
  for (HANDLE handle : waiting) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now >= until ? 0 : static_cast<DWORD>(until - now);
    if (WaitForSingleObject(handle, left) == WAIT_OBJECT_0) {
      CloseHandle(handle);
    } else {
      still.push_back(handle);  // stuck in a host call: it holds its own module reference
    }
  }
  if (!still.empty()) {
    ExclusiveLock hold(pool.lock);
    pool.handles.reserve(pool.handles.size() + still.size());
    pool.handles.insert(pool.handles.end(), still.begin(), still.end());
  }
}
