#pragma once
// A one-shot timer on a thread of its own that can be restarted and ended at any
// time. It is never stacked: one thread per timer at most, which lives only
// while the timer is pending or firing. Ending it stops it during its wait; a
// timer that has begun firing completes, since it is inside host or file calls.
#include <windows.h>

#include "shared/UniqueHandle.h"

class TrackedTimer {
public:
  using Action = void (*)(int tag);

  TrackedTimer() = default;
  TrackedTimer(const TrackedTimer&) = delete;
  TrackedTimer& operator=(const TrackedTimer&) = delete;

  // Ends the pending wait, if any, and starts a new one that calls action(tag)
  // when it runs out.
  void Restart(unsigned waitMs, Action action, int tag);
  // Ends the pending wait, if any; starts none.
  void End();
  // Ends the timer and waits for its thread at most timeoutMs; a thread still
  // firing then is waited for by the next Stop.
  void Stop(unsigned timeoutMs);
  // Milliseconds until the pending wait runs out (0 when it is due); -1 when no
  // wait is pending.
  long long TimeLeftMs();

private:
  static DWORD WINAPI Run(void* self);

  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
  bool armed_ = false;
  bool threadRunning_ = false;
  ULONGLONG deadline_ = 0;
  Action action_ = nullptr;
  int tag_ = 0;
  UniqueHandle thread_;
};
