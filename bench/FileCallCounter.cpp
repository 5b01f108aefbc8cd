/*
 * Hooks are installed by the constructor, which walks the module's import descriptors and gives
 * each matching slot a stub, a counter and an entry in entries_. Calls then run through the stubs
 * without touching this object, while Total() and TakeBreakdown() only read the counters. No
 * counter is reset after construction: TakeBreakdown() moves a mark in each entry, so Total()
 * keeps growing and callers take differences. The destructor walks the same entries to undo the
 * slots.
 */
#include "FileCallCounter.h"

#include <cstdint>
#include <cstring>

namespace {

// Every function that touches a file or folder, by name.
bool IsFileFunction(const std::string& dll, const std::string& name) {
  if (dll == "ntdll.dll") return name.find("File") != std::string::npos;
  // CloseHandle counts whatever kind of handle is closed, since the match is by name alone.
  static const char* const kNames[] = {"CloseHandle", "FindFirstChangeNotificationW", "FindNextChangeNotification",
                                       "FindCloseChangeNotification", "FlushFileBuffers", "SetEndOfFile",
                                       "SetFilePointerEx", "CreateDirectoryW", "DeleteFileW", "MoveFileExW",
                                       "ReplaceFileW"};
  for (const char* known : kNames) {
    if (name == known) return true;
  }
  // The exclusions drop names such as CreateFileMappingW and GetModuleFileNameW, which contain
  // "File" but do no file access.
  return name.find("File") != std::string::npos && name.find("Mapping") == std::string::npos &&
         name.find("Module") == std::string::npos && name != "GetSystemTimeAsFileTime" &&
         name.find("FileTime") == std::string::npos;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

constexpr std::size_t kStubBytes = 16;
constexpr std::size_t kMostStubs = 256;

}  // namespace

FileCallCounter::FileCallCounter(HMODULE module) {
  if (!module) return;
  auto* base = reinterpret_cast<unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return;
  // One block holds all the stubs, then their data cells. It must stay writable as well as
  // executable, because the stubs increment counters inside it.
  stubs_ = static_cast<unsigned char*>(
      VirtualAlloc(nullptr, kMostStubs * (kStubBytes + 2 * sizeof(void*) + sizeof(LONG)), MEM_COMMIT | MEM_RESERVE,
                   PAGE_EXECUTE_READWRITE));
  if (!stubs_) return;
  auto* cells = reinterpret_cast<unsigned char*>(stubs_ + kMostStubs * kStubBytes);
  for (auto* descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       descriptor->Name != 0; ++descriptor) {
    const std::string dll = Lower(reinterpret_cast<const char*>(base + descriptor->Name));
    if (dll != "kernel32.dll" && dll != "ntdll.dll") continue;
    // The loader overwrites FirstThunk with addresses, so names come from OriginalFirstThunk where
    // present; both arrays advance in step.
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(
        base + (descriptor->OriginalFirstThunk ? descriptor->OriginalFirstThunk : descriptor->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal carries no name to match.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      const std::string function = reinterpret_cast<const char*>(byName->Name);
      if (!IsFileFunction(dll, function) || entries_.size() >= kMostStubs) continue;
      Entry entry;
      entry.function = function;
      entry.slot = reinterpret_cast<void**>(&slots->u1.Function);
      entry.original = *entry.slot;
      auto** originalCell = reinterpret_cast<void**>(cells);
      *originalCell = entry.original;
      entry.counter = reinterpret_cast<volatile LONG*>(cells + sizeof(void*));
      *entry.counter = 0;
      cells += 2 * sizeof(void*) + sizeof(LONG);
      // lock inc dword [counter]; jmp dword [original]
      unsigned char* stub = stubs_ + entries_.size() * kStubBytes;
      const auto counterAddress = reinterpret_cast<std::uintptr_t>(entry.counter);
      const auto originalAddress = reinterpret_cast<std::uintptr_t>(originalCell);
      // The operands are absolute 32-bit addresses, so this encoding needs a 32-bit x86 build. The
      // increment takes bytes 0 to 6 and the jump 7 to 12, which puts the operands at 3 and 9.
      // Jumping rather than calling leaves the arguments and return address in place, so the
      // original returns straight to the caller.
      unsigned char code[kStubBytes] = {0xF0, 0xFF, 0x05, 0, 0, 0, 0, 0xFF, 0x25, 0, 0, 0, 0, 0xCC, 0xCC, 0xCC};
      std::memcpy(code + 3, &counterAddress, 4);
      std::memcpy(code + 9, &originalAddress, 4);
      std::memcpy(stub, code, kStubBytes);
      DWORD old = 0;
      VirtualProtect(entry.slot, sizeof(void*), PAGE_READWRITE, &old);
      *entry.slot = stub;
      VirtualProtect(entry.slot, sizeof(void*), old, &old);
      // Added last, because entries_.size() was this stub's index.
      entries_.push_back(entry);
    }
  }
  FlushInstructionCache(GetCurrentProcess(), stubs_, kMostStubs * kStubBytes);
}

FileCallCounter::~FileCallCounter() {
  for (Entry& entry : entries_) {
    DWORD old = 0;
    VirtualProtect(entry.slot, sizeof(void*), PAGE_READWRITE, &old);
    *entry.slot = entry.original;
    VirtualProtect(entry.slot, sizeof(void*), old, &old);
  }
  // The stubs stay: a call under way on another thread may still be in one.
}

long FileCallCounter::Total() const {
  long total = 0;
  for (const Entry& entry : entries_) total += *entry.counter;
  return total;
}

std::string FileCallCounter::TakeBreakdown() {
  std::string text;
  for (Entry& entry : entries_) {
    // Read once, so a call arriving meanwhile falls into the next breakdown. With taken at 3 and
    // the counter at 8, it reports 5.
    const long now = *entry.counter;
    if (now != entry.taken) text += " " + entry.function + " " + std::to_string(now - entry.taken);
    entry.taken = now;
  }
  return text;
}
