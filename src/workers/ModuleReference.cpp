/*
 * Ties the module's reference count to the life of the threads started here. The starter takes a
 * reference for the new thread, and the thread gives it back by ending through
 * ExitReferencedThread.
 */
#include "workers/ModuleReference.h"

HMODULE AcquireModuleReference() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&AcquireModuleReference)),
                          &module)) {
    return nullptr;
  }
  return module;
}

HANDLE StartReferencedThread(LPTHREAD_START_ROUTINE entry, void* argument) {
  HMODULE module = AcquireModuleReference();
  if (!module) return nullptr;
  HANDLE thread = CreateThread(nullptr, 0, entry, argument, 0, nullptr);
  // No thread exists to drop the reference, so it is dropped here.
  if (!thread) FreeLibrary(module);
  return thread;
}

void ExitReferencedThread() {
  HMODULE module = nullptr;
  // Looks the handle up without adding a reference; otherwise the release below would only undo
  // this call.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&AcquireModuleReference)), &module);
  // Release and exit are one system call, because after a separate FreeLibrary the next
  // instruction might already be unmapped.
  FreeLibraryAndExitThread(module, 0);
}
