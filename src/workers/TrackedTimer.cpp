#include "workers/TrackedTimer.h"

#include "base/Locks.h"
#include "workers/ModuleReference.h"

namespace {

// INFINITE is 0xFFFFFFFF: a long wait is slept in pieces below it.
constexpr ULONGLONG kLongestSleepMs = 0x7FFFFFFF;

}  // namespace

void TrackedTimer::Restart(unsigned waitMs, Action action, int tag) {
  ExclusiveLock hold(lock_);
  armed_ = true;
  deadline_ = GetTickCount64() + waitMs;
  action_ = action;
  tag_ = tag;
  if (threadRunning_) {
    WakeAllConditionVariable(&changed_);
    return;
  }
  if (thread_) CloseHandle(thread_);  // the previous thread has left its loop
  thread_ = StartReferencedThread(&TrackedTimer::Run, this);
  threadRunning_ = thread_ != nullptr;
  if (!thread_) armed_ = false;
}

void TrackedTimer::End() {
  ExclusiveLock hold(lock_);
  armed_ = false;
  WakeAllConditionVariable(&changed_);
}

void TrackedTimer::Stop(unsigned timeoutMs) {
  HANDLE thread = nullptr;
  {
    ExclusiveLock hold(lock_);
    armed_ = false;
    WakeAllConditionVariable(&changed_);
    thread = thread_;
    thread_ = nullptr;
  }
  if (thread) {
    WaitForSingleObject(thread, timeoutMs);
    CloseHandle(thread);
  }
}

long long TrackedTimer::TimeLeftMs() {
  ExclusiveLock hold(lock_);
  if (!armed_) return -1;
  const ULONGLONG now = GetTickCount64();
  return now < deadline_ ? static_cast<long long>(deadline_ - now) : 0;
}

DWORD WINAPI TrackedTimer::Run(void* self) {
  TrackedTimer& timer = *static_cast<TrackedTimer*>(self);
  {
    ExclusiveLock hold(timer.lock_);
    while (timer.armed_) {
      const ULONGLONG now = GetTickCount64();
      if (now < timer.deadline_) {
        const ULONGLONG left = timer.deadline_ - now;
        SleepConditionVariableSRW(&timer.changed_, &timer.lock_,
                                  static_cast<DWORD>(left < kLongestSleepMs ? left : kLongestSleepMs), 0);
        continue;
      }
      timer.armed_ = false;
      const Action action = timer.action_;
      const int tag = timer.tag_;
      ExclusiveUnlock firing(hold);
      try {
        if (action) action(tag);
      } catch (...) {
        // Nothing may escape a plugin thread.
      }
    }
    timer.threadRunning_ = false;
  }
  ExitReferencedThread();
}
