// The DLL's own thread layer, in a probe DLL that links it and nothing else of
// the plugin, loaded and freed in a loop: recursive locks, waits under them,
// key destructors when the DLL is freed, full slot tables, and nothing left
// behind by a load.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "ThreadsProbe.h"

namespace {

std::wstring ProbePath() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L'\\') + 1) + L"threads_probe.dll";
}

struct LoadedProbe {
  LoadedProbe() : module(LoadLibraryW(ProbePath().c_str())) {}
  ~LoadedProbe() {
    if (module) FreeLibrary(module);
  }
  LoadedProbe(const LoadedProbe&) = delete;
  LoadedProbe& operator=(const LoadedProbe&) = delete;

  template <typename Function>
  Function Get(const char* name) const {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  }
  void Free() {
    FreeLibrary(module);
    module = nullptr;
  }

  HMODULE module;
};

std::string Failure(const char* what) { return what ? what : ""; }

constexpr int kCycles = 25;

TEST(RuntimeThreads, ARecursiveLockAndAWaitUnderItInEveryLoad) {
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    LoadedProbe probe;
    ASSERT_NE(probe.module, nullptr);
    EXPECT_EQ(Failure(probe.Get<ProbeCheck>("ProbeRecursiveLock")()), "") << "cycle " << cycle;
    EXPECT_EQ(Failure(probe.Get<ProbeCheck>("ProbeWaitUnderRecursiveLock")()), "") << "cycle " << cycle;
  }
}

TEST(RuntimeThreads, KeyDestructorsRunAtThreadExitAndWhenTheDllIsFreed) {
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    volatile long runs = 0;
    LoadedProbe probe;
    ASSERT_NE(probe.module, nullptr);
    ASSERT_EQ(Failure(probe.Get<ProbeKeysCheck>("ProbeKeyDestructors")(&runs)), "") << "cycle " << cycle;
    EXPECT_EQ(runs, 1);
    probe.Free();
    EXPECT_EQ(runs, 2) << "the calling thread's value was not destroyed at FreeLibrary, cycle " << cycle;
  }
}

TEST(RuntimeThreads, FullSlotTablesGiveCleanErrorsAndRecover) {
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    LoadedProbe probe;
    ASSERT_NE(probe.module, nullptr);
    EXPECT_EQ(Failure(probe.Get<ProbeCheck>("ProbeFullTables")()), "") << "cycle " << cycle;
  }
}

// A load used to leave a duplicated thread handle, an event and a TLS index
// behind: 100 bare cycles took the process from 24 handles to 124.
TEST(RuntimeThreads, LoadsAndFreesLeaveNoHandleNorSlotBehind) {
  auto cycle = [] {
    volatile long runs = 0;
    LoadedProbe probe;
    ASSERT_NE(probe.module, nullptr);
    ASSERT_EQ(Failure(probe.Get<ProbeKeysCheck>("ProbeKeyDestructors")(&runs)), "");
  };
  cycle();  // whatever the first load sets up for good
  DWORD handlesBefore = 0, handlesAfter = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handlesBefore));
  const DWORD tlsBefore = TlsAlloc();
  const DWORD flsBefore = FlsAlloc(nullptr);
  TlsFree(tlsBefore);
  FlsFree(flsBefore);
  for (int i = 0; i < 100; ++i) cycle();
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handlesAfter));
  const DWORD tlsAfter = TlsAlloc();
  const DWORD flsAfter = FlsAlloc(nullptr);
  TlsFree(tlsAfter);
  FlsFree(flsAfter);
  EXPECT_LE(handlesAfter, handlesBefore + 2) << handlesBefore << " handles before, " << handlesAfter << " after";
  EXPECT_EQ(tlsAfter, tlsBefore);  // the lowest free slot is the same: none leaked
  EXPECT_EQ(flsAfter, flsBefore);
}

}  // namespace
