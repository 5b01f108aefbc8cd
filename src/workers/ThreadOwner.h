#pragma once
// The one owner of a unit's threads (the worker pools', the forward queue's,
// each timer's). It keeps their number within a bound, tells them when they
// are no longer wanted, waits for them with a deadline, and keeps the handle
// of one still stuck in a host call, so that the next stop waits for it
// again. Each thread holds a reference on the plugin's module while it runs
// (the platform's StartThread), so one that outlives a stop never runs in
// freed code.
//
// Threads belong to a generation; a stop begins a new one, and a thread of an
// older one must end as soon as it sees so. "Under the lock" means with the
// platform's lock held, the lock that also guards the unit's own state.
#include <cstddef>
#include <list>

#include "workers/PoolPlatform.h"

class ThreadOwner {
public:
  // Runs without the lock, with the context and the generation it was
  // started for.
  using Body = void (*)(void* context, unsigned long generation);

  ThreadOwner(PoolPlatform& platform, std::size_t limit);
  // Lets go of the handles: at unload every thread has ended, since each holds
  // the module; natively, the platform waits for them.
  ~ThreadOwner();
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;

  // Under the lock. Starts a thread of the current generation unless the
  // bound is reached; false when none started.
  bool Start(Body body, void* context) noexcept;
  // Under the lock.
  unsigned long Generation() const noexcept { return generation_; }
  bool IsCurrent(unsigned long generation) const noexcept { return generation == generation_; }
  // Under the lock, by a thread that ends of itself: its place is free.
  // Nothing for a thread of an older generation, whose place went with it.
  void Leave(unsigned long generation) noexcept;
  // Under the lock: threads of the current generation that have not left.
  std::size_t Running() const noexcept { return running_; }

  // Under the lock: a new generation begins; the unit then wakes its threads
  // so that they see it.
  void Retire() noexcept;
  // Without the lock: waits for every thread not yet seen to end until
  // timeoutMs have passed at most. One still running (inside a host call)
  // is kept for the next Join.
  void Join(unsigned timeoutMs) noexcept;

  // For tests, without the lock: threads started and not yet seen to end.
  std::size_t LiveThreads() noexcept;

private:
  struct Launch;
  static void Run(void* launch);
  void PruneEnded() noexcept;

  PoolPlatform& platform_;
  const std::size_t limit_;
  // Under the lock.
  unsigned long generation_ = 1;
  std::size_t running_ = 0;
  std::list<void*> handles_;  // every thread not yet seen to end; spliced, never copied
};
