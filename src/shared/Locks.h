#pragma once
// Scoped holds on a slim reader/writer lock, released on every way out of the
// scope, exceptions included, so that a failed allocation can never leave a
// lock held and hang every later callback.
#include <windows.h>

class ExclusiveLock {
public:
  explicit ExclusiveLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~ExclusiveLock() { ReleaseSRWLockExclusive(&lock_); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  SRWLOCK& Lock() { return lock_; }

private:
  SRWLOCK& lock_;
};

class SharedLock {
public:
  explicit SharedLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockShared(&lock_); }
  ~SharedLock() { ReleaseSRWLockShared(&lock_); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

private:
  SRWLOCK& lock_;
};

// Lets go of an exclusive hold for the length of a scope (a job, a host call).
class ExclusiveUnlock {
public:
  explicit ExclusiveUnlock(ExclusiveLock& held) : lock_(held.Lock()) { ReleaseSRWLockExclusive(&lock_); }
  ~ExclusiveUnlock() { AcquireSRWLockExclusive(&lock_); }
  ExclusiveUnlock(const ExclusiveUnlock&) = delete;
  ExclusiveUnlock& operator=(const ExclusiveUnlock&) = delete;

private:
  SRWLOCK& lock_;
};
