// The workers' lock, signals, clock and threads as Win32 objects. Every
// thread holds a reference on the plugin's module until its very last act,
// so the host can free the DLL while a pool thread is still in a host call.
#include <windows.h>

#include <new>

#include "shared/SwallowedException.h"
#include "workers/ModuleReference.h"
#include "workers/PoolPlatform.h"
#include "workers/TrackedTimer.h"
#include "workers/WorkerPool.h"

namespace {

struct ThreadEntry {
  PoolPlatform::ThreadBody body;
  void* argument;
};

DWORD WINAPI RunThread(void* argument) {
  {
    const ThreadEntry entry = *static_cast<ThreadEntry*>(argument);
    delete static_cast<ThreadEntry*>(argument);
    entry.body(entry.argument);
  }
  ExitReferencedThread();
}

class Win32PoolPlatform final : public PoolPlatform {
public:
  void Lock() noexcept override { AcquireSRWLockExclusive(&lock_); }
  void Unlock() noexcept override { ReleaseSRWLockExclusive(&lock_); }

  bool Wait(Signal signal, unsigned milliseconds) noexcept override {
    return SleepConditionVariableSRW(&Of(signal), &lock_, milliseconds, 0) != FALSE;
  }
  void WakeOne(Signal signal) noexcept override { WakeConditionVariable(&Of(signal)); }
  void WakeAll(Signal signal) noexcept override { WakeAllConditionVariable(&Of(signal)); }
  std::uint64_t NowMs() noexcept override { return GetTickCount64(); }

  void* StartThread(ThreadBody body, void* argument) noexcept override {
    ThreadEntry* entry = new (std::nothrow) ThreadEntry{body, argument};
    if (!entry) return nullptr;
    HANDLE thread = StartReferencedThread(RunThread, entry);
    if (!thread) delete entry;
    return thread;
  }
  bool WaitThread(void* thread, unsigned milliseconds) noexcept override {
    return WaitForSingleObject(thread, milliseconds) == WAIT_OBJECT_0;
  }
  void CloseThread(void* thread) noexcept override { CloseHandle(thread); }
  void NoteSwallowedException(const char* where) noexcept override { ::NoteSwallowedException(where); }

private:
  CONDITION_VARIABLE& Of(Signal signal) { return signal == Signal::WorkQueued ? workQueued_ : stopping_; }

  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE workQueued_ = CONDITION_VARIABLE_INIT;  // idle threads wait here
  CONDITION_VARIABLE stopping_ = CONDITION_VARIABLE_INIT;    // pausing attempts wait here
};

}  // namespace

std::unique_ptr<PoolPlatform> MakeWin32PoolPlatform() { return std::make_unique<Win32PoolPlatform>(); }

WorkerPool::WorkerPool(const PoolLimits& limits) : WorkerPool(limits, MakeWin32PoolPlatform()) {}

TrackedTimer::TrackedTimer() : TrackedTimer(MakeWin32PoolPlatform()) {}
