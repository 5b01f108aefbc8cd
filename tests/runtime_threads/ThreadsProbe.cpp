// A DLL built with the plugin's own thread layer and nothing else of the
// plugin, so that the layer can be loaded, driven and freed in a loop.
#include "ThreadsProbe.h"

#include <windows.h>

#include <errno.h>
#include <pthread.h>

#include <cstddef>
#include <stdexcept>

namespace {

// Lives on the probe's stack and is handed to a helper thread by pointer, so the helper must have
// ended before the probe's frame goes. The two result fields are written by the helper and read by
// the probing thread.
struct LockAndFlag {
  pthread_mutex_t* mutex;
  pthread_cond_t* condition;
  volatile LONG flag;
  volatile LONG destroyResult;  // of a destroy while the other thread waits
};

// The thread's exit code carries the trylock result back. A lock that was taken is given back at
// once, so the check leaves the mutex as it found it.
DWORD WINAPI TryLockElsewhere(void* argument) {
  auto* shared = static_cast<LockAndFlag*>(argument);
  const int result = pthread_mutex_trylock(shared->mutex);
  if (result == 0) pthread_mutex_unlock(shared->mutex);
  return static_cast<DWORD>(result);
}

int ResultOnAnotherThread(LPTHREAD_START_ROUTINE routine, void* argument) {
  HANDLE thread = CreateThread(nullptr, 0, routine, argument, 0, nullptr);
  // -1 is neither 0 nor EBUSY, the results callers compare with, so a thread that could not start
  // shows as a failed check.
  if (!thread) return -1;
  // Waiting for the thread's end, not just for its result, also lets ProbeKeyDestructors count
  // what ran at thread exit.
  WaitForSingleObject(thread, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  return static_cast<int>(code);
}

// As the runtime makes its recursive locks (the attribute functions are not
// part of the layer).
pthread_mutex_t MakeRecursive() { return PTHREAD_RECURSIVE_MUTEX_INITIALIZER; }

DWORD WINAPI SignalUnderTheLock(void* argument) {
  auto* shared = static_cast<LockAndFlag*>(argument);
  // Blocks here until the waiter's pthread_cond_wait has released both levels of the lock; were
  // one level kept, neither thread would get on.
  if (pthread_mutex_lock(shared->mutex) != 0) return 1;
  // The waiter let the lock go, so it is inside its wait now.
  InterlockedExchange(&shared->destroyResult, pthread_cond_destroy(shared->condition));
  // Set after destroyResult and before the signal, all under the lock, so a waiter that sees the
  // flag finds the result in place and cannot miss the wake-up.
  InterlockedExchange(&shared->flag, 1);
  pthread_cond_signal(shared->condition);
  pthread_mutex_unlock(shared->mutex);
  return 0;
}

// Its own address is the value stored under the key, while its content points to the caller's
// counter. That counter must outlive the DLL, since the last destructor run writes to it during
// FreeLibrary.
volatile long* runsCounter = nullptr;
void CountRun(void* value) {
  // A destructor called with anything but the stored value counts nothing, so the wrong argument
  // fails the checks on the count.
  if (value == &runsCounter) InterlockedIncrement(runsCounter);
}

// Only sets the value and returns: the thread's exit is what should fire CountRun.
DWORD WINAPI SetAndEnd(void* argument) {
  const pthread_key_t key = *static_cast<pthread_key_t*>(argument);
  return static_cast<DWORD>(pthread_setspecific(key, &runsCounter));
}

}  // namespace

extern "C" {

const char* ProbeRecursiveLock() {
  pthread_mutex_t mutex = MakeRecursive();
  LockAndFlag shared{&mutex, nullptr, 0, 0};
  if (pthread_mutex_lock(&mutex) != 0) return "first lock";
  if (pthread_mutex_lock(&mutex) != 0) return "second lock by the same thread";
  if (pthread_mutex_trylock(&mutex) != 0) return "trylock by the holder";
  // The depth is three here, two locks and one trylock. Two unlocks leave it at one, which must
  // still keep other threads out.
  if (ResultOnAnotherThread(TryLockElsewhere, &shared) != EBUSY) return "another thread took a held lock";
  pthread_mutex_unlock(&mutex);
  pthread_mutex_unlock(&mutex);
  if (ResultOnAnotherThread(TryLockElsewhere, &shared) != EBUSY) return "released before the last unlock";
  // The refused destroy must also leave the lock intact: the next unlock has to succeed as the
  // third of three, and the one after it, at depth zero, gets EPERM.
  if (pthread_mutex_destroy(&mutex) != EBUSY) return "a held lock was destroyed";
  if (pthread_mutex_unlock(&mutex) != 0) return "last unlock";
  if (pthread_mutex_unlock(&mutex) != EPERM) return "unlock of a lock not held";
  if (ResultOnAnotherThread(TryLockElsewhere, &shared) != 0) return "another thread could not take the freed lock";
  pthread_mutex_destroy(&mutex);
  return nullptr;
}

const char* ProbeWaitUnderRecursiveLock() {
  pthread_mutex_t mutex = MakeRecursive();
  pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
  LockAndFlag shared{&mutex, &condition, 0, 0};
  pthread_mutex_lock(&mutex);
  pthread_mutex_lock(&mutex);
  // Started with the lock held at depth two, so the helper cannot signal before the wait below has
  // begun.
  HANDLE thread = CreateThread(nullptr, 0, SignalUnderTheLock, &shared, 0, nullptr);
  if (!thread) return "no thread";
  // The loop covers spurious wake-ups. The flag is tested with the lock held, as the helper sets
  // it.
  while (!shared.flag) {
    if (pthread_cond_wait(&condition, &mutex) != 0) return "wait failed";
  }
  // The helper still has to unlock after its signal, and it uses this frame's variables until it
  // ends.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  if (shared.destroyResult != EBUSY) return "a condition variable was destroyed while waited on";
  // Held again at depth two.
  if (ResultOnAnotherThread(TryLockElsewhere, &shared) != EBUSY) return "not held after the wait";
  if (pthread_mutex_unlock(&mutex) != 0) return "first unlock after the wait";
  // After the wait the depth should go 2, 1, 0: busy for others after the first unlock, free after
  // the second, and EPERM on a third.
  if (ResultOnAnotherThread(TryLockElsewhere, &shared) != EBUSY) return "depth lost in the wait";
  if (pthread_mutex_unlock(&mutex) != 0) return "second unlock after the wait";
  if (pthread_mutex_unlock(&mutex) != EPERM) return "held deeper than taken";
  pthread_cond_destroy(&condition);
  pthread_mutex_destroy(&mutex);
  return nullptr;
}

const char* ProbeKeyDestructors(volatile long* destructorRuns) {
  // Must come before the key gets a value, because CountRun increments through this pointer.
  runsCounter = destructorRuns;
  pthread_key_t key;
  if (pthread_key_create(&key, CountRun) != 0) return "no key";
  if (ResultOnAnotherThread(SetAndEnd, &key) != 0) return "set on another thread";
  // Expects the caller's counter to have started at zero.
  if (*destructorRuns != 1) return "the destructor did not run once at thread exit";
  // The key is left undeleted on purpose of the check: pthread_key_delete runs no destructors, so
  // deleting it would lose the run expected at FreeLibrary.
  if (pthread_setspecific(key, &runsCounter) != 0) return "set on the calling thread";
  if (pthread_getspecific(key) != &runsCounter) return "value not kept";
  return nullptr;  // the calling thread's value is destroyed when the DLL is freed
}

const char* ProbeFullTables() {
  constexpr std::size_t kMore = 80;  // more than the table holds
  static pthread_mutex_t locks[kMore];
  std::size_t taken = 0;
  // The array is static and keeps its state between calls, so each lock is set to its initial
  // value first.
  for (pthread_mutex_t& lock : locks) lock = PTHREAD_MUTEX_INITIALIZER;
  int result = 0;
  while (taken < kMore && (result = pthread_mutex_lock(&locks[taken])) == 0) ++taken;
  // The loop leaves taken as the number of locks held and as the index of the first one refused,
  // so the held ones are 0 to taken - 1.
  if (taken == kMore) return "the table never ran out";
  if (result != ENOMEM) return "a full table gave no ENOMEM on lock";
  pthread_mutex_t spare = PTHREAD_MUTEX_INITIALIZER;
  if (pthread_mutex_trylock(&spare) != ENOMEM) return "a full table gave no ENOMEM on trylock";
  // Unlock needs no slot, so a full table must not change its answer from EPERM to ENOMEM.
  if (pthread_mutex_unlock(&spare) != EPERM) return "unlock of a lock never taken";
  pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
  if (pthread_cond_signal(&condition) != 0 || pthread_cond_broadcast(&condition) != 0) return "signal";
  // The condition variable has no slot yet and can get none. The wait must fail before it releases
  // locks[0], which the trylock after it confirms with EBUSY.
  if (pthread_cond_wait(&condition, &locks[0]) != ENOMEM) return "a full table gave no ENOMEM on wait";
  if (pthread_mutex_trylock(&locks[0]) != EBUSY) return "a failed wait let the lock go";
  // The runtime's own locks still work: an exception is thrown and caught.
  bool caught = false;
  try {
    throw std::runtime_error("full");
  } catch (const std::runtime_error&) {
    caught = true;
  }
  if (!caught) return "no exception with a full table";
  // A slot given back is taken again.
  pthread_mutex_unlock(&locks[0]);
  pthread_mutex_destroy(&locks[0]);
  if (pthread_mutex_lock(&spare) != 0) return "a released slot was not used again";
  pthread_mutex_unlock(&spare);
  pthread_mutex_destroy(&spare);
  // Starts at 1 because locks[0] was given back above to free a slot for the spare.
  for (std::size_t i = 1; i < taken; ++i) {
    pthread_mutex_unlock(&locks[i]);
    pthread_mutex_destroy(&locks[i]);
  }
  pthread_cond_destroy(&condition);

  pthread_key_t keys[16];
  std::size_t made = 0;
  while (made < 16 && (result = pthread_key_create(&keys[made], nullptr)) == 0) ++made;
  if (made == 16) return "the key table never ran out";
  if (result != EAGAIN) return "a full key table gave no EAGAIN";
  for (std::size_t i = 0; i < made; ++i) {
    if (pthread_key_delete(keys[i]) != 0) return "key delete";
  }
  // The address of made is just a non-null value; it must be refused, and the read after it must
  // give null.
  if (pthread_setspecific(keys[0], &made) != EINVAL) return "set on a deleted key";
  if (pthread_getspecific(keys[0]) != nullptr) return "get on a deleted key";
  if (pthread_key_create(&keys[0], nullptr) != 0) return "a freed key slot was not used again";
  pthread_key_delete(keys[0]);
  return nullptr;
}

}  // extern "C"
