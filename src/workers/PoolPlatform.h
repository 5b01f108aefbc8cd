#pragma once
// What a worker pool needs of the system: one lock with two condition
// variables, a millisecond clock and threads. The DLL gives it Win32 objects
// (Win32PoolPlatform); tests and fuzzing give it the standard library's, so
// the pool's scheduling runs natively with fake jobs.
#include <cstdint>
#include <memory>

class PoolPlatform {
public:
  enum class Signal { WorkQueued, Stopping };
  using ThreadBody = void (*)(void* argument);

  virtual ~PoolPlatform() = default;

  virtual void Lock() noexcept = 0;
  virtual void Unlock() noexcept = 0;
  // With the lock held: lets go of it, waits for a wake-up of signal or at
  // most milliseconds, and takes it again. False on timeout.
  virtual bool Wait(Signal signal, unsigned milliseconds) noexcept = 0;
  virtual void WakeOne(Signal signal) noexcept = 0;
  virtual void WakeAll(Signal signal) noexcept = 0;
  virtual std::uint64_t NowMs() noexcept = 0;

  // Starts a thread that runs body(argument) and then ends; one that holds
  // the plugin's code loaded while it runs. Null when it cannot start.
  virtual void* StartThread(ThreadBody body, void* argument) noexcept = 0;
  // True once the thread has ended; waits at most milliseconds.
  virtual bool WaitThread(void* thread, unsigned milliseconds) noexcept = 0;
  // Lets go of a thread's handle: one that has ended, or (at unload) one that
  // is known to end without touching the pool again.
  virtual void CloseThread(void* thread) noexcept = 0;
  // Leaves a trace of an exception the pool caught and did not let go on,
  // naming where; called inside the catch block.
  virtual void NoteSwallowedException(const char* where) noexcept = 0;
};

// Holds the platform's lock for a scope, exceptions included.
class PoolLock {
public:
  explicit PoolLock(PoolPlatform& platform) : platform_(platform) { platform_.Lock(); }
  ~PoolLock() { platform_.Unlock(); }
  PoolLock(const PoolLock&) = delete;
  PoolLock& operator=(const PoolLock&) = delete;

private:
  PoolPlatform& platform_;
};

// Lets go of a held PoolLock for a scope (a job's attempt).
class PoolUnlock {
public:
  explicit PoolUnlock(PoolPlatform& platform) : platform_(platform) { platform_.Unlock(); }
  ~PoolUnlock() { platform_.Lock(); }
  PoolUnlock(const PoolUnlock&) = delete;
  PoolUnlock& operator=(const PoolUnlock&) = delete;

private:
  PoolPlatform& platform_;
};

// The Win32 objects; defined in Win32PoolPlatform.cpp, in the DLL only.
std::unique_ptr<PoolPlatform> MakeWin32PoolPlatform();
