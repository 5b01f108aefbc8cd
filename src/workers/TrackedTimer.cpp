#include "workers/TrackedTimer.h"

#include <utility>

#include "shared/Locks.h"
#include "shared/SwallowedException.h"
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
  thread_.Reset(StartReferencedThread(&TrackedTimer::Run, this));  // the previous thread has left its loop
  threadRunning_ = static_cast<bool>(thread_);
  if (!thread_) armed_ = false;
}

void TrackedTimer::End() {
  ExclusiveLock hold(lock_);
  armed_ = false;
  WakeAllConditionVariable(&changed_);
}

void TrackedTimer::Stop(unsigned timeoutMs) {
  UniqueHandle thread;
  {
    ExclusiveLock hold(lock_);
    armed_ = false;
    WakeAllConditionVariable(&changed_);
    thread = std::move(thread_);
  }
  if (thread && WaitForSingleObject(thread.Get(), timeoutMs) != WAIT_OBJECT_0) {
    // Still firing: a Restart now reuses that thread, so the next Stop must be
    // able to wait for it.
    ExclusiveLock hold(lock_);
    if (!thread_) thread_ = std::move(thread);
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
        NoteSwallowedException("a timer's action");  // nothing may escape a plugin thread
      }
    }
    timer.threadRunning_ = false;
  }
  ExitReferencedThread();
}
