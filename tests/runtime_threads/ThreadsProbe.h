#pragma once
// The probe DLL's checks of the plugin's own thread layer (RuntimeThreads.cpp),
// each returning nullptr when it holds, or what failed.
extern "C" {

using ProbeCheck = const char* (*)();
using ProbeKeysCheck = const char* (*)(volatile long* destructorRuns);

// A recursive lock taken twice by one thread, refused to another until
// released as often as taken.
__declspec(dllexport) const char* ProbeRecursiveLock();
// A wait under a recursive lock taken twice lets it go wholly, so another
// thread can take it and signal, and gives it back at the same depth.
__declspec(dllexport) const char* ProbeWaitUnderRecursiveLock();
// A key with a destructor, set by a thread that ends (one run) and by the
// calling thread, whose value the destructor gets when the DLL is freed.
__declspec(dllexport) const char* ProbeKeyDestructors(volatile long* destructorRuns);
// Every lock slot taken: lock, trylock and wait give ENOMEM with nothing
// held or harmed, signals do nothing, a released slot is used again; every
// key slot taken: EAGAIN.
__declspec(dllexport) const char* ProbeFullTables();

}  // extern "C"
