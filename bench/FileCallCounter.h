#pragma once
// Counts the plugin's file calls: every entry of the loaded DLL's import table
// that names a file function of kernel32 or ntdll is pointed at a small stub
// that bumps a counter and jumps on to the original. Only calls through the
// import table are seen; the benchmark's own calls are not.
#include <windows.h>

#include <string>
#include <vector>

class FileCallCounter {
public:
  // Patches the module's imports; Total() stays 0 when nothing was patched.
  explicit FileCallCounter(HMODULE module);
  ~FileCallCounter();  // puts the originals back: the module must still be loaded
  FileCallCounter(const FileCallCounter&) = delete;
  FileCallCounter& operator=(const FileCallCounter&) = delete;

  long Total() const;
  // "Name count" for every function called since the counts were last taken, then zeroed.
  std::string TakeBreakdown();
  std::size_t Patched() const { return entries_.size(); }

private:
  struct Entry {
    std::string function;
    void** slot = nullptr;
    void* original = nullptr;
    volatile LONG* counter = nullptr;
    long taken = 0;
  };
  std::vector<Entry> entries_;
  unsigned char* stubs_ = nullptr;
};
