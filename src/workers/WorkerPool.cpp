#include "workers/WorkerPool.h"

#include <windows.h>

#include <deque>
#include <vector>

#include "workers/ModuleReference.h"

namespace {

constexpr DWORD kIdleExitMs = 2000;  // an idle pool thread ends, so an unused plugin holds no threads

struct Job {
  WorkerEntry entry;
  std::string text;
};

struct Pool {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE jobQueued = CONDITION_VARIABLE_INIT;   // idle threads wait here
  CONDITION_VARIABLE stopping = CONDITION_VARIABLE_INIT;    // pausing jobs wait here
  std::deque<Job> backlog;
  std::size_t backlogBytes = 0;
  // Threads of the current generation; StopWorkers starts a new one, and
  // threads of an older generation end as soon as they notice.
  unsigned long generation = 1;
  std::size_t liveThreads = 0;
  std::size_t idleThreads = 0;
  std::vector<HANDLE> handles;  // every thread not yet seen to have ended
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

thread_local unsigned long currentJobGeneration = 0;

void PruneEndedThreads(Pool& pool) {
  std::vector<HANDLE> running;
  for (HANDLE handle : pool.handles) {
    if (WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) {
      CloseHandle(handle);
    } else {
      running.push_back(handle);
    }
  }
  pool.handles.swap(running);
}

DWORD WINAPI PoolThread(void* argument) {
  const unsigned long generation = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(argument));
  Pool& pool = ThePool();
  AcquireSRWLockExclusive(&pool.lock);
  for (;;) {
    if (pool.generation != generation) break;  // stopped: the counts were reset
    if (!pool.backlog.empty()) {
      Job job = std::move(pool.backlog.front());
      pool.backlog.pop_front();
      pool.backlogBytes -= job.text.size();
      ReleaseSRWLockExclusive(&pool.lock);
      currentJobGeneration = generation;
      try {
        job.entry(job.text);
      } catch (...) {
        // A failing job is lost silently; the thread serves the next one.
      }
      job = Job{};
      AcquireSRWLockExclusive(&pool.lock);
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
  ReleaseSRWLockExclusive(&pool.lock);
  ExitReferencedThread();
}

}  // namespace

bool StartWorker(WorkerEntry entry, std::string_view text) {
  if (!entry) return false;
  Pool& pool = ThePool();
  AcquireSRWLockExclusive(&pool.lock);
  if (pool.backlog.size() >= kMaxBacklogJobs || pool.backlogBytes + text.size() > kMaxBacklogBytes) {
    ReleaseSRWLockExclusive(&pool.lock);
    return false;
  }
  bool queued = true;
  try {
    pool.backlog.push_back(Job{entry, std::string(text)});
    pool.backlogBytes += text.size();
  } catch (...) {
    queued = false;
  }
  if (queued && pool.idleThreads < pool.backlog.size() && pool.liveThreads < kMaxWorkerThreads) {
    PruneEndedThreads(pool);
    HANDLE thread = StartReferencedThread(
        PoolThread, reinterpret_cast<void*>(static_cast<std::uintptr_t>(pool.generation)));
    if (thread) {
      pool.handles.push_back(thread);
      ++pool.liveThreads;
    }
  }
  WakeConditionVariable(&pool.jobQueued);
  ReleaseSRWLockExclusive(&pool.lock);
  return queued;
}

bool WorkersStopping() {
  Pool& pool = ThePool();
  AcquireSRWLockShared(&pool.lock);
  const bool stopping = currentJobGeneration != 0 && currentJobGeneration != pool.generation;
  ReleaseSRWLockShared(&pool.lock);
  return stopping;
}

bool WorkerPause(unsigned milliseconds) {
  Pool& pool = ThePool();
  const ULONGLONG until = GetTickCount64() + milliseconds;
  AcquireSRWLockExclusive(&pool.lock);
  for (;;) {
    if (currentJobGeneration != 0 && currentJobGeneration != pool.generation) break;
    const ULONGLONG now = GetTickCount64();
    if (now >= until) break;
    SleepConditionVariableSRW(&pool.stopping, &pool.lock, static_cast<DWORD>(until - now), 0);
  }
  const bool goOn = currentJobGeneration == 0 || currentJobGeneration == pool.generation;
  ReleaseSRWLockExclusive(&pool.lock);
  return goOn;
}

void StopWorkers(unsigned timeoutMs) {
  Pool& pool = ThePool();
  AcquireSRWLockExclusive(&pool.lock);
  ++pool.generation;
  pool.backlog.clear();
  pool.backlogBytes = 0;
  pool.liveThreads = 0;
  pool.idleThreads = 0;
  std::vector<HANDLE> waiting = pool.handles;
  pool.handles.clear();
  WakeAllConditionVariable(&pool.jobQueued);
  WakeAllConditionVariable(&pool.stopping);
  ReleaseSRWLockExclusive(&pool.lock);

  const ULONGLONG until = GetTickCount64() + timeoutMs;
  std::vector<HANDLE> still;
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
    AcquireSRWLockExclusive(&pool.lock);
    pool.handles.insert(pool.handles.end(), still.begin(), still.end());
    ReleaseSRWLockExclusive(&pool.lock);
  }
}
