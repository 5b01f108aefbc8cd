#include "workers/TrackedTimer.h"

#include "workers/ModuleReference.h"

void TrackedTimer::Restart(unsigned waitMs, Action action, int tag) {
  AcquireSRWLockExclusive(&lock_);
  armed_ = true;
  deadline_ = GetTickCount64() + waitMs;
  action_ = action;
  tag_ = tag;
  if (threadRunning_) {
    WakeAllConditionVariable(&changed_);
  } else {
    if (thread_) CloseHandle(thread_);  // the previous thread has left its loop
    thread_ = StartReferencedThread(&TrackedTimer::Run, this);
    threadRunning_ = thread_ != nullptr;
    if (!thread_) armed_ = false;
  }
  ReleaseSRWLockExclusive(&lock_);
}

void TrackedTimer::End() {
  AcquireSRWLockExclusive(&lock_);
  armed_ = false;
  WakeAllConditionVariable(&changed_);
  ReleaseSRWLockExclusive(&lock_);
}

bool TrackedTimer::IsPending() {
  AcquireSRWLockShared(&lock_);
  const bool pending = armed_;
  ReleaseSRWLockShared(&lock_);
  return pending;
}

void TrackedTimer::Stop(unsigned timeoutMs) {
  AcquireSRWLockExclusive(&lock_);
  armed_ = false;
  WakeAllConditionVariable(&changed_);
  HANDLE thread = thread_;
  thread_ = nullptr;
  ReleaseSRWLockExclusive(&lock_);
  if (thread) {
    WaitForSingleObject(thread, timeoutMs);
    CloseHandle(thread);
  }
}

DWORD WINAPI TrackedTimer::Run(void* self) {
  TrackedTimer& timer = *static_cast<TrackedTimer*>(self);
  AcquireSRWLockExclusive(&timer.lock_);
  while (timer.armed_) {
    const ULONGLONG now = GetTickCount64();
    if (now < timer.deadline_) {
      SleepConditionVariableSRW(&timer.changed_, &timer.lock_, static_cast<DWORD>(timer.deadline_ - now), 0);
      continue;
    }
    timer.armed_ = false;
    const Action action = timer.action_;
    const int tag = timer.tag_;
    ReleaseSRWLockExclusive(&timer.lock_);
    try {
      if (action) action(tag);
    } catch (...) {
      // Nothing may escape a plugin thread.
    }
    AcquireSRWLockExclusive(&timer.lock_);
  }
  timer.threadRunning_ = false;
  ReleaseSRWLockExclusive(&timer.lock_);
  ExitReferencedThread();
}
