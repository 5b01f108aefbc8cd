#pragma once
// A one-shot timer on a thread of its own that can be restarted and ended at any
// time. It is never stacked: one thread per timer at most, which lives only
// while the timer is pending or firing. Ending it stops it during its wait; a
// timer that has begun firing completes, since it is inside host or file calls.
//
// Portable: the thread, the lock and the clock come from a PoolPlatform.
#include <cstdint>
#include <memory>

#include "workers/PoolPlatform.h"
#include "workers/ThreadOwner.h"

class TrackedTimer {
public:
  using Action = void (*)(int tag);

  explicit TrackedTimer(std::unique_ptr<PoolPlatform> platform);
  // On the Win32 platform; defined with it, in the DLL only.
  TrackedTimer();
  TrackedTimer(const TrackedTimer&) = delete;
  TrackedTimer& operator=(const TrackedTimer&) = delete;

  // Ends the pending wait, if any, and starts a new one that calls action(tag)
  // when it runs out.
  void Restart(unsigned waitMs, Action action, int tag);
  // Ends the pending wait, if any; starts none.
  void End();
  // Ends the timer and waits for its thread at most timeoutMs. A thread still
  // firing then takes the next Restart's wait once its action returns, and
  // the next Stop waits for it again.
  void Stop(unsigned timeoutMs);
  // Milliseconds until the pending wait runs out (0 when it is due); -1 when no
  // wait is pending.
  long long TimeLeftMs();

private:
  static void Run(void* self, unsigned long generation);

  const std::unique_ptr<PoolPlatform> platform_;
  ThreadOwner thread_;
  // Under the platform's lock.
  bool armed_ = false;
  std::uint64_t deadline_ = 0;
  Action action_ = nullptr;
  int tag_ = 0;
  // When the thread's wait runs out, while it waits; 0 while it does not.
  std::uint64_t waitingUntil_ = 0;
};
