// The thread layer of the C++ runtime, on Win32 objects that die with the DLL.
//
// Both thread models of the toolchain leak when the DLL is freed. With the
// posix model, which the plugin is built with, the statically linked libgcc
// and libstdc++ lock and initialise through a few pthread functions (the
// unwinder's frame registry while the DLL loads, the guard of function-local
// statics, the thread-local exception globals), and the pthread library that
// provides them keeps, for every thread that touches it, a record holding a
// duplicated thread handle and an event, plus a TLS index of its own, and
// gives none of them back: each LoadLibrary/FreeLibrary left two handles and a
// TLS index behind in the host. The win32 model leaks too: built with it and
// without this file, 100 bare load/free cycles under Wine took the host's
// handles from 24 to 124, one per cycle, and the load-cycle soak from 335 to
// 536. So this file defines those pthread functions itself, taking that
// library's place at link time; with it, both counts stay flat. Nothing else
// in the plugin may use pthreads (a second definition would fail the link).
//
// Locks and condition variables are slim Win32 objects from a fixed table in
// the image: no kernel handle, nothing to free. When every slot is taken,
// lock, trylock and wait give ENOMEM and change nothing; destroying a lock
// that is held, or a condition variable that is waited on, gives EBUSY and
// keeps its slot. Keys are fiber-local slots; their destructors run at thread
// exit and, for every thread still holding a value, when the DLL is freed.
// tests/runtime_threads drives all of it in a probe DLL loaded in a loop.
#include <windows.h>

#include <errno.h>
#include <pthread.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

static_assert(sizeof(pthread_mutex_t) == sizeof(LONG) && sizeof(pthread_cond_t) == sizeof(LONG),
              "lock words are 32 bits: the plugin is a 32-bit DLL");
static_assert(sizeof(pthread_once_t) == sizeof(INIT_ONCE), "a once flag is an INIT_ONCE");

namespace {

// One lock or condition variable. A lock word holds either one of the static
// initializer values (not used yet) or the address of its entry.
struct SyncEntry {
  volatile LONG taken;
  SRWLOCK lock;
  CONDITION_VARIABLE changed;
  bool recursive;
  volatile DWORD owner;  // recursive locks only: the holding thread and its depth
  unsigned depth;
  volatile LONG waiters;  // condition variables only: threads waiting on it
};

// The runtime creates about five (frame registry, static guard, emergency
// exception pool, thread-local storage); destroyed ones are reused.
constexpr std::size_t kSyncEntries = 64;
SyncEntry syncEntries[kSyncEntries];

bool IsInitializerValue(LONG word) {
  return word == 0 || word == static_cast<LONG>(PTHREAD_MUTEX_INITIALIZER) ||
         word == static_cast<LONG>(PTHREAD_RECURSIVE_MUTEX_INITIALIZER) ||
         word == static_cast<LONG>(PTHREAD_ERRORCHECK_MUTEX_INITIALIZER);
}

SyncEntry* TakeEntry(bool recursive) {
  for (SyncEntry& entry : syncEntries) {
    if (InterlockedCompareExchange(&entry.taken, 1, 0) == 0) {
      entry.recursive = recursive;
      entry.owner = 0;
      entry.depth = 0;
      return &entry;
    }
  }
  return nullptr;
}

void ReturnEntry(SyncEntry* entry) {
  InitializeSRWLock(&entry->lock);
  InitializeConditionVariable(&entry->changed);
  entry->recursive = false;
  entry->owner = 0;
  entry->depth = 0;
  entry->waiters = 0;
  InterlockedExchange(&entry->taken, 0);
}

volatile LONG* WordOf(std::intptr_t* object) { return reinterpret_cast<volatile LONG*>(object); }

// The entry behind a lock word, made on first use; nullptr when the table is full.
SyncEntry* EntryOf(std::intptr_t* object) {
  volatile LONG* word = WordOf(object);
  for (;;) {
    const LONG seen = *word;
    if (!IsInitializerValue(seen)) return reinterpret_cast<SyncEntry*>(static_cast<std::intptr_t>(seen));
    SyncEntry* fresh = TakeEntry(seen == static_cast<LONG>(PTHREAD_RECURSIVE_MUTEX_INITIALIZER));
    if (!fresh) return nullptr;
    const LONG address = static_cast<LONG>(reinterpret_cast<std::intptr_t>(fresh));
    if (InterlockedCompareExchange(word, address, seen) == seen) return fresh;
    ReturnEntry(fresh);  // another thread made it first
  }
}

// The entry behind a lock word, or nullptr when it was never used.
SyncEntry* ExistingEntryOf(std::intptr_t* object) {
  const LONG seen = *WordOf(object);
  return IsInitializerValue(seen) ? nullptr : reinterpret_cast<SyncEntry*>(static_cast<std::intptr_t>(seen));
}

void Forget(std::intptr_t* object, std::intptr_t initializer) {
  if (SyncEntry* entry = ExistingEntryOf(object)) ReturnEntry(entry);
  *object = initializer;
}

// Whether a lock is held now. Its slot must not be given back then: the next
// lock to take it would start out held, and hang whoever locks it.
bool IsHeld(std::intptr_t* object) {
  SyncEntry* entry = ExistingEntryOf(object);
  if (!entry) return false;
  if (!TryAcquireSRWLockExclusive(&entry->lock)) return true;
  ReleaseSRWLockExclusive(&entry->lock);
  return false;
}

// Whether a thread waits on a condition variable now, for the same reason.
bool HasWaiters(std::intptr_t* object) {
  SyncEntry* entry = ExistingEntryOf(object);
  return entry && entry->waiters > 0;
}

// A thread-specific key: a fiber-local slot, whose callback runs the key's
// destructor at thread exit and when the slot is freed.
struct KeyEntry {
  volatile LONG taken;
  volatile LONG live;
  DWORD index;
  void (*destructor)(void*);
};

constexpr std::size_t kKeyEntries = 8;  // the runtime uses one
KeyEntry keyEntries[kKeyEntries];

template <std::size_t Key>
void NTAPI RunKeyDestructor(void* value) {
  void (*const destructor)(void*) = keyEntries[Key].destructor;
  if (value && destructor) destructor(value);
}

template <std::size_t... Keys>
constexpr std::array<PFLS_CALLBACK_FUNCTION, sizeof...(Keys)> KeyCallbacks(std::index_sequence<Keys...>) {
  return {&RunKeyDestructor<Keys>...};
}

constexpr std::array<PFLS_CALLBACK_FUNCTION, kKeyEntries> keyCallbacks =
    KeyCallbacks(std::make_index_sequence<kKeyEntries>{});

KeyEntry* LiveKey(pthread_key_t key) {
  if (key >= kKeyEntries || !keyEntries[key].live) return nullptr;
  return &keyEntries[key];
}

void ReleaseKey(KeyEntry& entry, bool runDestructors) {
  if (!runDestructors) entry.destructor = nullptr;
  InterlockedExchange(&entry.live, 0);
  FlsFree(entry.index);
  entry.destructor = nullptr;
  InterlockedExchange(&entry.taken, 0);
}

// Frees every key still held, running its destructor for each thread's value.
void ReleaseAllKeys() {
  for (KeyEntry& entry : keyEntries) {
    if (entry.live) ReleaseKey(entry, true);
  }
}

BOOL CALLBACK RunOnceRoutine(PINIT_ONCE, PVOID routine, PVOID*) {
  (*static_cast<void (**)(void)>(routine))();
  return TRUE;
}

}  // namespace

extern "C" {

int pthread_once(pthread_once_t* once, void (*routine)(void)) {
  if (!once || !routine) return EINVAL;
  InitOnceExecuteOnce(reinterpret_cast<PINIT_ONCE>(once), RunOnceRoutine, &routine, nullptr);
  return 0;
}

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes) {
  if (!mutex) return EINVAL;
  const bool recursive = attributes && (*attributes & 3) == PTHREAD_MUTEX_RECURSIVE;
  *mutex = recursive ? PTHREAD_RECURSIVE_MUTEX_INITIALIZER : PTHREAD_MUTEX_INITIALIZER;
  return 0;
}

int pthread_mutex_destroy(pthread_mutex_t* mutex) {
  if (!mutex) return EINVAL;
  if (IsHeld(mutex)) return EBUSY;
  Forget(mutex, PTHREAD_MUTEX_INITIALIZER);
  return 0;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (!mutex) return EINVAL;
  SyncEntry* entry = EntryOf(mutex);
  if (!entry) return ENOMEM;
  if (entry->recursive) {
    const DWORD me = GetCurrentThreadId();
    if (entry->owner == me) {
      ++entry->depth;
      return 0;
    }
    AcquireSRWLockExclusive(&entry->lock);
    entry->owner = me;
    entry->depth = 1;
    return 0;
  }
  AcquireSRWLockExclusive(&entry->lock);
  return 0;
}

int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  if (!mutex) return EINVAL;
  SyncEntry* entry = EntryOf(mutex);
  if (!entry) return ENOMEM;
  if (entry->recursive && entry->owner == GetCurrentThreadId()) {
    ++entry->depth;
    return 0;
  }
  if (!TryAcquireSRWLockExclusive(&entry->lock)) return EBUSY;
  if (entry->recursive) {
    entry->owner = GetCurrentThreadId();
    entry->depth = 1;
  }
  return 0;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  if (!mutex) return EINVAL;
  SyncEntry* entry = ExistingEntryOf(mutex);
  if (!entry) return EPERM;  // never locked
  if (entry->recursive) {
    if (entry->owner != GetCurrentThreadId()) return EPERM;
    if (--entry->depth > 0) return 0;
    entry->owner = 0;
  }
  ReleaseSRWLockExclusive(&entry->lock);
  return 0;
}

int pthread_cond_init(pthread_cond_t* condition, const pthread_condattr_t*) {
  if (!condition) return EINVAL;
  *condition = PTHREAD_COND_INITIALIZER;
  return 0;
}

int pthread_cond_destroy(pthread_cond_t* condition) {
  if (!condition) return EINVAL;
  if (HasWaiters(condition)) return EBUSY;
  Forget(condition, PTHREAD_COND_INITIALIZER);
  return 0;
}

// A condition variable never waited on has nobody to wake.
int pthread_cond_signal(pthread_cond_t* condition) {
  if (!condition) return EINVAL;
  if (SyncEntry* entry = ExistingEntryOf(condition)) WakeConditionVariable(&entry->changed);
  return 0;
}

int pthread_cond_broadcast(pthread_cond_t* condition) {
  if (!condition) return EINVAL;
  if (SyncEntry* entry = ExistingEntryOf(condition)) WakeAllConditionVariable(&entry->changed);
  return 0;
}

int pthread_cond_wait(pthread_cond_t* condition, pthread_mutex_t* mutex) {
  if (!condition || !mutex) return EINVAL;
  SyncEntry* changed = EntryOf(condition);
  SyncEntry* held = ExistingEntryOf(mutex);
  if (!changed) return ENOMEM;
  if (!held) return EPERM;
  const unsigned depth = held->depth;
  if (held->recursive) {
    held->owner = 0;
    held->depth = 0;
  }
  InterlockedIncrement(&changed->waiters);
  SleepConditionVariableSRW(&changed->changed, &held->lock, INFINITE, 0);
  InterlockedDecrement(&changed->waiters);
  if (held->recursive) {
    held->owner = GetCurrentThreadId();
    held->depth = depth;
  }
  return 0;
}

int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  if (!key) return EINVAL;
  for (std::size_t i = 0; i < kKeyEntries; ++i) {
    KeyEntry& entry = keyEntries[i];
    if (InterlockedCompareExchange(&entry.taken, 1, 0) != 0) continue;
    entry.destructor = destructor;
    entry.index = FlsAlloc(destructor ? keyCallbacks[i] : nullptr);
    if (entry.index == FLS_OUT_OF_INDEXES) {
      entry.destructor = nullptr;
      InterlockedExchange(&entry.taken, 0);
      return EAGAIN;
    }
    InterlockedExchange(&entry.live, 1);
    *key = static_cast<pthread_key_t>(i);
    return 0;
  }
  return EAGAIN;
}

int pthread_key_delete(pthread_key_t key) {
  KeyEntry* entry = LiveKey(key);
  if (!entry) return EINVAL;
  ReleaseKey(*entry, false);  // deleting a key runs no destructor
  return 0;
}

// Both keep the thread's last-error value: the runtime reaches them from
// exception handling, between a failed Windows call and its GetLastError.
void* pthread_getspecific(pthread_key_t key) {
  const DWORD lastError = GetLastError();
  KeyEntry* entry = LiveKey(key);
  void* value = entry ? FlsGetValue(entry->index) : nullptr;
  SetLastError(lastError);
  return value;
}

int pthread_setspecific(pthread_key_t key, const void* value) {
  const DWORD lastError = GetLastError();
  KeyEntry* entry = LiveKey(key);
  const bool stored = entry && FlsSetValue(entry->index, const_cast<void*>(value));
  SetLastError(lastError);
  if (!entry) return EINVAL;
  return stored ? 0 : ENOMEM;
}

// The DLL's entry point (the C runtime calls it after its own start-up).
// Defining it here also makes sure this file is linked into every plugin build.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved);
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // A FreeLibrary (reserved is null) gives the fiber-local slots back; at
  // process exit the system takes everything back by itself.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) ReleaseAllKeys();
  return TRUE;
}

}  // extern "C"
