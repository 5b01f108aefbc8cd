#pragma once
// Every thread the plugin starts holds a reference on the plugin's module and
// drops it as its very last act, so the host can unload the DLL at any time
// without a plugin thread running on in freed code.
#include <windows.h>

// A new reference on the module holding this code, or nullptr.
HMODULE AcquireModuleReference();
// Starts a thread that holds a module reference; nullptr if it could not start.
HANDLE StartReferencedThread(LPTHREAD_START_ROUTINE entry, void* argument);
// Ends the calling thread and drops its reference.
[[noreturn]] void ExitReferencedThread();
