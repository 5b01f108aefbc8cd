// The file-function wrappers: Windows' rules, injected faults, counts and holds.
#include "WindowsFileRules.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include "ImportPatch.h"

// Every covered function, A and W forms.
#define LUMARET_COVERED_FILE_FUNCTIONS(X)                                                                  \
  X(CreateFileA) X(CreateFileW) X(ReadFile) X(WriteFile) X(SetFilePointer) X(SetFilePointerEx)           \
  X(SetEndOfFile) X(GetFileSize) X(GetFileSizeEx) X(GetFileInformationByHandle)                          \
  X(GetFileInformationByHandleEx) X(SetFileInformationByHandle) X(FlushFileBuffers) X(CloseHandle)        \
  X(MoveFileA) X(MoveFileW) X(MoveFileExA) X(MoveFileExW) X(ReplaceFileA) X(ReplaceFileW)                 \
  X(DeleteFileA) X(DeleteFileW) X(CopyFileA) X(CopyFileW) X(GetFileAttributesA) X(GetFileAttributesW)     \
  X(GetFileAttributesExA) X(GetFileAttributesExW) X(SetFileAttributesA) X(SetFileAttributesW)             \
  X(CreateDirectoryA) X(CreateDirectoryW) X(FindFirstChangeNotificationA) X(FindFirstChangeNotificationW) \
  X(GetPrivateProfileStringA) X(GetPrivateProfileStringW) X(WritePrivateProfileStringA)                  \
  X(WritePrivateProfileStringW)

namespace file_shim {
namespace {

// What the patched entries held: the system's functions (or a patch beneath).
// Start as the system's own so that a wrapper never calls a null pointer.
#define LUMARET_ORIGINAL(name) decltype(&::name) original_##name = &::name;
// Expands to one pointer per listed function, for example original_ReadFile, which starts as
// &::ReadFile. The wrappers call the system only through these, and Install overwrites a pointer
// once its import is patched.
LUMARET_COVERED_FILE_FUNCTIONS(LUMARET_ORIGINAL)
#undef LUMARET_ORIGINAL

template <typename F>
F FunctionFrom(const void* address) {
  // Copying bytes between a data pointer and a function pointer only works when both have the same
  // width, so a mismatch stops the build instead of cutting an address short.
  static_assert(sizeof(F) == sizeof address, "function pointers differ in size");
  F f;
  std::memcpy(&f, &address, sizeof f);
  return f;
}

// The reverse of FunctionFrom: it hands a wrapper's address to ImportPatch as plain data. It
// copies bytes because a static_cast from a function pointer to a data pointer does not compile.
template <typename F>
const void* AddressOf(F f) {
  const void* address;
  std::memcpy(&address, &f, sizeof address);
  return address;
}

using Clock = std::chrono::steady_clock;

// A scheduled fault and its countdown. An entry whose times have run down to 0 stays in the list
// and is passed over until ClearFaults empties it.
struct PendingFault {
  Fault fault;
  unsigned skip;  // matching calls still to let through
};

// A file kept open on behalf of the host. The entry owns its handle: whoever erases it from the
// map must close the handle first, as ExpireHolds, ReleaseHold and ReleaseAllHolds do.
struct Hold {
  HANDLE handle;
  std::wstring key;
  bool forever;
  // Read only when forever is false.
  Clock::time_point until;
};

struct State {
  // Guards every other field. It is not recursive, so code that holds it must not call RulesOn,
  // IsHeldOpen, DeletePending, TrackOpen or anything else that locks it again.
  std::mutex mutex;
  bool rules = true;
  std::vector<PendingFault> faults;
  unsigned fired = 0;
  std::map<std::string, unsigned> counts;
  std::vector<std::string> log;
  std::map<HANDLE, std::wstring> openFiles;  // handles the DLL opened through CreateFile, by key
  std::map<int, Hold> holds;
  // Ids begin at 1 because HoldFile returns 0 for failure. The number only grows, so an old id
  // can't come to mean a later hold.
  int nextHold = 1;
  std::set<std::wstring> deletePending;  // deleted through the shim while another handle held them, by key
};

State& S() {
  static State* state = new State;  // never destroyed: plugin threads may call in during exit
  return *state;
}

// Beyond this many entries the log stops growing while the counts go on, so CallLog can be shorter
// than TotalCount.
constexpr std::size_t kLogLimit = 200000;

// A wanted name fits exactly or without its A or W: CreateFile matches CreateFileA and
// CreateFileW, but MoveFile does not match MoveFileExA.
bool MatchesFunction(const std::string& wanted, const std::string& name) {
  // An empty name means any function but CloseHandle; a fault on closing has to name it.
  if (wanted.empty()) return name != "CloseHandle";
  return wanted == name || wanted + "A" == name || wanted + "W" == name;
}

// The caller must hold the mutex. No timer runs: a hold of 50 ms stays open until the first
// covered call or HoldCount after that time, as only Enter and HoldCount come here.
void ExpireHolds(State& st) {
  const Clock::time_point now = Clock::now();
  for (auto it = st.holds.begin(); it != st.holds.end();) {
    if (!it->second.forever && it->second.until <= now) {
      ::CloseHandle(it->second.handle);
      // erase returns the next entry; stepping on from the erased one would use a dead iterator.
      it = st.holds.erase(it);
    } else {
      ++it;
    }
  }
}

// What a call is to do, decided as it enters.
struct Decision {
  // While this is false, kind and error carry no meaning.
  bool faulted = false;
  FaultKind kind = FaultKind::Error;
  DWORD error = 0;
};

// Ends the process at once: no destructors or exit handlers run, so data still in the program's
// own buffers is lost, as in a real crash.
[[noreturn]] void EndProcess() {
  ::TerminateProcess(::GetCurrentProcess(), kCrashExitCode);
  // TerminateProcess may return before the process is gone. This loop keeps the thread from going
  // on, which a noreturn function must not do.
  for (;;) ::Sleep(INFINITE);
}

// Counts the call, closes holds past their time, and picks the fault it meets.
Decision Enter(const char* name) {
  State& st = S();
  Decision decision;
  {
    // The lock covers only this block, so the process is not ended with the mutex held and the
    // wrapped call later runs without it.
    std::lock_guard<std::mutex> lock(st.mutex);
    // Counted before any fault or rule is looked at, so calls that are refused count too.
    ++st.counts[name];
    if (st.log.size() < kLogLimit) st.log.emplace_back(name);
    // Runs before the wrapper's rule check, so a replace that is tried again after a hold has run
    // out finds the file free.
    ExpireHolds(st);
    // The whole list is walked even after a fault has been picked, because each matching entry
    // must count this call. With one fault for call 1 and another for call 2 of WriteFile, the
    // first call fires the first and takes the second's skip from 1 to 0; the second call then
    // fires that one.
    for (PendingFault& pending : st.faults) {
      if (pending.fault.times == 0 || !MatchesFunction(pending.fault.function, name)) continue;
      if (pending.skip > 0) {
        --pending.skip;
        continue;
      }
      // Two faults both due on call 1 therefore hit calls 1 and 2: the later entry keeps its times
      // and its skip of 0 until a call has no fault yet.
      if (decision.faulted) continue;  // one fault per call; the others wait for the next
      --pending.fault.times;
      ++st.fired;
      decision.faulted = true;
      decision.kind = pending.fault.kind;
      decision.error = pending.fault.error;
    }
  }
  // A Crash fault strikes here, before the system's function runs, so the file is left as it was.
  // CrashAfter waits for Leave.
  if (decision.faulted && decision.kind == FaultKind::Crash) EndProcess();
  return decision;
}

// After the call ran: a crash meant for after it.
template <typename R>
R Leave(const Decision& decision, R result) {
  // The result is an argument, so the real call or the refusal has finished by now. Without a
  // crash nothing here calls the system, so the last error reaches the caller untouched. A call
  // that a rule refused can still meet CrashAfter.
  if (decision.faulted && decision.kind == FaultKind::CrashAfter) EndProcess();
  return result;
}

// Whether the call is to fail without running: an error fault, or a short
// write outside WriteFile.
bool FailsOutright(const Decision& decision) {
  // Crash never gets this far, since Enter has ended the process, and CrashAfter must let the call
  // run. Shim_WriteFile handles ShortWrite itself before it asks this.
  return decision.faulted && (decision.kind == FaultKind::Error || decision.kind == FaultKind::ShortWrite);
}

// Takes the mutex, so it must be called without it. The rule functions ask this first and touch no
// file when the rules are off.
bool RulesOn() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mutex);
  return st.rules;
}

// Converts with the ANSI code page, the one the A functions use by default, so the rules look at
// the same file as the call that follows.
std::wstring Wide(const char* text) {
  if (text == nullptr) return std::wstring();
  // The length counts the closing null: abc gives 4. A failure gives 0 and empty text gives 1, and
  // both end as an empty string.
  const int length = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (length <= 1) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], length);
  // Drops the null that the conversion wrote, so abc ends with size 3 and compares equal to the
  // same text from a wide call.
  wide.resize(static_cast<std::size_t>(length - 1));
  return wide;
}

// Building a wstring from a null pointer is undefined, so null becomes empty. Having both
// overloads lets the templates call Wide on either kind of text.
std::wstring Wide(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// One spelling per file: the full path, without the long-path prefix, in lower case.
std::wstring KeyOf(const std::wstring& path) {
  if (path.empty()) return path;
  std::wstring full(MAX_PATH, L'\0');
  DWORD length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
  // GetFullPathNameW returns the length without the null when the text fits, but the size needed
  // with the null when it does not. A full path of 300 characters first returns 301, the buffer
  // grows to 302, and the second call returns 300.
  if (length >= full.size()) {
    full.resize(length + 1);
    length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
  }
  full.resize(length == 0 ? 0 : length);
  // If the path can't be resolved, its own spelling serves as the key, so it still matches itself.
  // It also keeps full from being empty when its first character is taken below.
  if (full.empty()) full = path;
  if (full.compare(0, 4, L"\\\\?\\") == 0) full.erase(0, 4);
  ::CharLowerBuffW(&full[0], static_cast<DWORD>(full.size()));
  return full;
}

// The attributes of an existing file; INVALID_FILE_ATTRIBUTES for none or a folder.
DWORD FileAttributesOf(const std::wstring& path) {
  // Asks the system directly and not through Shim_GetFileAttributesW, so a rule check is not
  // counted and meets no fault.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A folder is reported like a missing file. The rules therefore leave folders to the system, and
  // CreateFileShim does not track handles to them.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return INVALID_FILE_ATTRIBUTES;
  return attributes;
}

// DeleteFile on Windows (before POSIX deletes) only marks a file that another
// handle holds: its name stays until the last handle closes, and meanwhile
// every open, replace, rename or delete of it fails with ERROR_ACCESS_DENIED.
void NoteDeleted(const std::wstring& path);
bool DeletePending(const std::wstring& path);

// Looks at both the module's own handles and the host's holds. Other handles to the file are not
// seen.
bool IsHeldOpen(const std::wstring& path) {
  const std::wstring key = KeyOf(path);
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mutex);
  // The map is ordered by handle, so finding a path means a scan. Two handles on one file are two
  // entries, and the file counts as held until both are closed.
  for (const auto& open : st.openFiles) {
    if (open.second == key) return true;
  }
  for (const auto& hold : st.holds) {
    if (hold.second.key == key) return true;
  }
  return false;
}

// The rule checks read attributes; the call that follows must still see the
// caller's last error as it was.
class KeepLastError {
public:
  // The saved value comes back on every way out of the scope. A refusing rule function thus
  // restores the old error first, and only then does the wrapper's Refuse set the new one.
  KeepLastError() : error_(::GetLastError()) {}
  ~KeepLastError() { ::SetLastError(error_); }
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;

private:
  DWORD error_;
};

// One of these bits is enough: GENERIC_READ with GENERIC_WRITE gives true, GENERIC_READ alone
// gives false. Access that only changes attributes does not count as writing.
bool WantsWrite(DWORD access) {
  return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}

// CreateFile on Windows: a read-only file cannot be opened with write access
// or overwritten (ERROR_ACCESS_DENIED). CREATE_ALWAYS or TRUNCATE_EXISTING on
// an existing file that is hidden or system fails with ERROR_ACCESS_DENIED
// unless the call asks for those same attributes.
DWORD CreateRule(const std::wstring& path, DWORD access, DWORD disposition, DWORD flagsAndAttributes) {
  // In all the rule functions 0 means go ahead and anything else is the error to report, which is
  // why the wrappers can test the result directly in an if.
  if (!RulesOn()) return 0;
  KeepLastError keep;
  // Comes before the access is looked at, because a name waiting for deletion refuses even a plain
  // read.
  if (DeletePending(path)) return ERROR_ACCESS_DENIED;
  const DWORD attributes = FileAttributesOf(path);
  // With no file there, no attribute can stand in the way, and the real call reports whatever it
  // finds.
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  const bool overwrites = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  if ((attributes & FILE_ATTRIBUTE_READONLY) && (WantsWrite(access) || overwrites)) return ERROR_ACCESS_DENIED;
  const DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  // Every hidden or system bit on the file must be asked for again. For a hidden file kept is 2:
  // FILE_ATTRIBUTE_NORMAL leaves 0 of it and is refused, FILE_ATTRIBUTE_HIDDEN leaves 2 and
  // passes. A file with neither bit has kept 0 and passes.
  if (overwrites && (flagsAndAttributes & kept) != kept) return ERROR_ACCESS_DENIED;
  return 0;
}

// A replace (MoveFileEx with MOVEFILE_REPLACE_EXISTING, ReplaceFile, a rename
// by handle that replaces) on Windows: the file system refuses to put a file in
// the place of one that any handle still holds open, whatever that handle's
// share mode, and refuses to replace a read-only file; both ERROR_ACCESS_DENIED.
DWORD ReplaceRule(const std::wstring& target) {
  if (!RulesOn()) return 0;
  KeepLastError keep;
  const DWORD attributes = FileAttributesOf(target);
  // No file at the target means nothing is replaced; a folder there is left to the system's own
  // answer.
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  if (attributes & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
  if (IsHeldOpen(target) || DeletePending(target)) return ERROR_ACCESS_DENIED;
  return 0;
}

// DeleteFile on Windows: a read-only file is not deleted (ERROR_ACCESS_DENIED).
DWORD DeleteRule(const std::wstring& path) {
  if (!RulesOn()) return 0;
  KeepLastError keep;
  const DWORD attributes = FileAttributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  // A file that is merely open is not refused here. Its delete goes through, NoteDeleted records
  // the name, and a second delete then meets DeletePending.
  return (attributes & FILE_ATTRIBUTE_READONLY) || DeletePending(path) ? ERROR_ACCESS_DENIED : 0;
}

// To be called only after a delete that succeeded: a file that can still be found then must have
// been kept by some handle.
void NoteDeleted(const std::wstring& path) {
  if (!RulesOn()) return;
  KeepLastError keep;
  if (FileAttributesOf(path) == INVALID_FILE_ATTRIBUTES) return;  // gone at once: nobody held it
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.deletePending.insert(KeyOf(path));
}

// An entry is cleared here, when someone asks, and not when the last handle closes. It reads
// attributes without keeping the last error, so callers that need it kept hold a KeepLastError.
bool DeletePending(const std::wstring& path) {
  const std::wstring key = KeyOf(path);
  {
    // Names that were never noted leave here without a look at the disk. The block ends the lock
    // before the attributes are read, so other threads aren't kept waiting on the file system.
    State& st = S();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!st.deletePending.count(key)) return false;
  }
  if (FileAttributesOf(path) != INVALID_FILE_ATTRIBUTES) return true;
  State& st = S();  // the last holder let go: the file is gone, and the name free
  std::lock_guard<std::mutex> lock(st.mutex);
  // The lock was free in between, so another thread may have erased the key already; erasing a
  // missing key does nothing.
  st.deletePending.erase(key);
  return false;
}

// CopyFile on Windows: an existing destination that is read-only or hidden
// is not overwritten (ERROR_ACCESS_DENIED).
DWORD CopyRule(const std::wstring& target) {
  if (!RulesOn()) return 0;
  KeepLastError keep;
  const DWORD attributes = FileAttributesOf(target);
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  // Either bit is enough. A system attribute alone does not stop the copy.
  return attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN) ? ERROR_ACCESS_DENIED : 0;
}

// The profile functions on Windows write the file itself, which a read-only
// file refuses (ERROR_ACCESS_DENIED). A flush (no section) writes nothing.
DWORD ProfileWriteRule(bool hasSection, const std::wstring& path) {
  if (!hasSection || !RulesOn()) return 0;
  KeepLastError keep;
  const DWORD attributes = FileAttributesOf(path);
  // A missing file passes, since the write functions create it.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) ? ERROR_ACCESS_DENIED : 0;
}

// R is whatever the wrapped function returns on failure: FALSE, INVALID_HANDLE_VALUE,
// INVALID_FILE_SIZE and so on. Nothing may change the last error between this and the wrapper's
// return.
template <typename R>
R Refuse(DWORD error, R result) {
  ::SetLastError(error);
  return result;
}

void TrackOpen(HANDLE handle, const std::wstring& path) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
  const std::wstring key = KeyOf(path);
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mutex);
  // Assignment, not insert: the system reuses handle values, and a stale entry must give way to
  // the file opened now.
  st.openFiles[handle] = key;
}

// Gives the key noted at the open, in lower case, or an empty string for a handle that is not
// tracked. It is a copy, so another thread closing the handle can't pull it away.
std::wstring PathOfOpen(HANDLE handle) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mutex);
  const auto it = st.openFiles.find(handle);
  return it == st.openFiles.end() ? std::wstring() : it->second;
}

// The shared body of both CreateFile wrappers. Text decides which of callA and callW is used; the
// other one is passed as null and not touched.
template <typename Text>
HANDLE CreateFileShim(const char* name, decltype(&::CreateFileW) callW, decltype(&::CreateFileA) callA,
                      const Text* path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                      DWORD disposition, DWORD flags, HANDLE templateFile) {
  const Decision decision = Enter(name);
  if (FailsOutright(decision)) return Refuse(decision.error, INVALID_HANDLE_VALUE);
  // The wide copy serves the rule and the tracking only. The real call gets the caller's own path
  // unchanged.
  const std::wstring wide = Wide(path);
  if (const DWORD refused = CreateRule(wide, access, disposition, flags)) {
    return Leave(decision, Refuse(refused, INVALID_HANDLE_VALUE));
  }
  HANDLE handle;
  // Must be decided at compile time: a plain if would compile both branches, and callA does not
  // accept wide text.
  if constexpr (sizeof(Text) == 1) {
    handle = callA(path, access, share, security, disposition, flags, templateFile);
  } else {
    handle = callW(path, access, share, security, disposition, flags, templateFile);
  }
  if (handle != INVALID_HANDLE_VALUE) {
    KeepLastError keep;  // ERROR_ALREADY_EXISTS tells the caller what the call found
    // Folders fail this test, so their handles stay untracked and closing them is not counted as a
    // file call.
    if (FileAttributesOf(wide) != INVALID_FILE_ATTRIBUTES) TrackOpen(handle, wide);
  }
  return Leave(decision, handle);
}

// ---- The wrappers, stdcall like the functions they stand for ----

HANDLE WINAPI Shim_CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE templateFile) {
  return CreateFileShim("CreateFileA", nullptr, original_CreateFileA, path, access, share, security, disposition,
                        flags, templateFile);
}

HANDLE WINAPI Shim_CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE templateFile) {
  return CreateFileShim("CreateFileW", original_CreateFileW, nullptr, path, access, share, security, disposition,
                        flags, templateFile);
}

BOOL WINAPI Shim_ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
  // Unlike CloseHandle, the functions that take a handle count and can fail for any handle, also
  // one that CreateFile did not open.
  const Decision decision = Enter("ReadFile");
  if (FailsOutright(decision)) {
    // A caller may look at the count even after a failure, so it must not keep an old value. The
    // pointer may be null in an overlapped read.
    if (read) *read = 0;
    return Refuse(decision.error, FALSE);
  }
  return Leave(decision, original_ReadFile(file, buffer, size, read, overlapped));
}

BOOL WINAPI Shim_WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  const Decision decision = Enter("WriteFile");
  // Must come before FailsOutright, which also accepts ShortWrite and would fail the call with
  // nothing written.
  if (decision.faulted && decision.kind == FaultKind::ShortWrite) {
    DWORD part = 0;
    // Really writes the first half: 5 of 10 bytes, or 0 of 1. The count goes to a local first
    // because the caller's pointer may be null.
    const BOOL wrote = original_WriteFile(file, buffer, size / 2, &part, overlapped);
    if (written) *written = part;
    // The real write failed by itself, so its own error stands and not the one from the fault.
    if (!wrote) return FALSE;
    // Error 0 gives the quiet kind of short write: success with a count below the size. With
    // another error the call fails although half of the data is in the file.
    if (decision.error == 0) return TRUE;
    return Refuse(decision.error, FALSE);
  }
  if (FailsOutright(decision)) {
    if (written) *written = 0;
    return Refuse(decision.error, FALSE);
  }
  return Leave(decision, original_WriteFile(file, buffer, size, written, overlapped));
}

DWORD WINAPI Shim_SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
  const Decision decision = Enter("SetFilePointer");
  // This value can also be the low half of a real position, and callers tell the two apart by the
  // last error. A fault scheduled here needs a nonzero error to be seen as a failure.
  if (FailsOutright(decision)) return Refuse(decision.error, INVALID_SET_FILE_POINTER);
  return Leave(decision, original_SetFilePointer(file, distance, distanceHigh, method));
}

BOOL WINAPI Shim_SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER position, DWORD method) {
  const Decision decision = Enter("SetFilePointerEx");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  return Leave(decision, original_SetFilePointerEx(file, distance, position, method));
}

BOOL WINAPI Shim_SetEndOfFile(HANDLE file) {
  const Decision decision = Enter("SetEndOfFile");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  return Leave(decision, original_SetEndOfFile(file));
}

DWORD WINAPI Shim_GetFileSize(HANDLE file, LPDWORD high) {
  const Decision decision = Enter("GetFileSize");
  // As with SetFilePointer, the value alone is ambiguous: a large file can have this low half, so
  // the caller must also read the last error.
  if (FailsOutright(decision)) return Refuse(decision.error, INVALID_FILE_SIZE);
  return Leave(decision, original_GetFileSize(file, high));
}

BOOL WINAPI Shim_GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  const Decision decision = Enter("GetFileSizeEx");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  return Leave(decision, original_GetFileSizeEx(file, size));
}

BOOL WINAPI Shim_GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  const Decision decision = Enter("GetFileInformationByHandle");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  return Leave(decision, original_GetFileInformationByHandle(file, info));
}

BOOL WINAPI Shim_GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info,
                                              DWORD size) {
  const Decision decision = Enter("GetFileInformationByHandleEx");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  return Leave(decision, original_GetFileInformationByHandleEx(file, infoClass, info, size));
}

BOOL WINAPI Shim_SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info,
                                            DWORD size) {
  const Decision decision = Enter("SetFileInformationByHandle");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  // The structure is read only when it is there and large enough. Other requests go to the system,
  // which judges them itself.
  if (infoClass == FileRenameInfo && info != nullptr && size >= sizeof(FILE_RENAME_INFO)) {
    const auto* rename = static_cast<const FILE_RENAME_INFO*>(info);
    // FileNameLength is in bytes: a name of two characters has 4, and dividing by the size of
    // WCHAR gives 2. The length is used and not a closing null.
    const std::wstring target(rename->FileName, rename->FileNameLength / sizeof(WCHAR));
    // Without this flag the system itself refuses an existing target, so there is no replace to
    // judge.
    if (rename->ReplaceIfExists) {
      if (const DWORD refused = ReplaceRule(target)) return Leave(decision, Refuse(refused, FALSE));
    }
  } else if (infoClass == FileDispositionInfo && info != nullptr && size >= sizeof(FILE_DISPOSITION_INFO) &&
             static_cast<const FILE_DISPOSITION_INFO*>(info)->DeleteFile) {
    // Marking a read-only file for deletion fails as DeleteFile does.
    const std::wstring path = PathOfOpen(file);
    // Only tracked handles have a path to check; for others the system decides alone.
    if (!path.empty()) {
      if (const DWORD refused = DeleteRule(path)) return Leave(decision, Refuse(refused, FALSE));
    }
  }
  return Leave(decision, original_SetFileInformationByHandle(file, infoClass, info, size));
}

BOOL WINAPI Shim_FlushFileBuffers(HANDLE file) {
  const Decision decision = Enter("FlushFileBuffers");
  // The fault returns before the real call, so nothing is flushed by it.
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  return Leave(decision, original_FlushFileBuffers(file));
}

// Only the handles a covered function opened count as file calls; a failed
// close (an error fault) still closes, as a close that reports a late write error does.
BOOL WINAPI Shim_CloseHandle(HANDLE handle) {
  bool isFile = false;
  {
    State& st = S();
    std::lock_guard<std::mutex> lock(st.mutex);
    // The entry goes before the handle is closed. Once closed, the value can be given to a file
    // that another thread opens, and erasing afterwards would drop that new entry.
    isFile = st.openFiles.erase(handle) > 0;
  }
  // Events, threads, folders and other untracked handles pass straight through, neither counted
  // nor open to faults.
  if (!isFile) return original_CloseHandle(handle);
  const Decision decision = Enter("CloseHandle");
  // Closing comes before the test for a fault, so that a reported failure does not leave the
  // handle open.
  const BOOL closed = original_CloseHandle(handle);
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  return Leave(decision, closed);
}

BOOL WINAPI Shim_MoveFileA(LPCSTR from, LPCSTR to) {
  const Decision decision = Enter("MoveFileA");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  return Leave(decision, original_MoveFileA(from, to));
}

BOOL WINAPI Shim_MoveFileW(LPCWSTR from, LPCWSTR to) {
  const Decision decision = Enter("MoveFileW");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  return Leave(decision, original_MoveFileW(from, to));
}

// Checks the source for a pending deletion, then the target. The target matters only with
// MOVEFILE_REPLACE_EXISTING; it may be null, as in a delete put off until restart.
template <typename Text>
DWORD MoveRule(const Text* from, const Text* to, DWORD flags) {
  if (RulesOn() && from != nullptr) {
    KeepLastError keep;
    if (DeletePending(Wide(from))) return ERROR_ACCESS_DENIED;
  }
  return to != nullptr && (flags & MOVEFILE_REPLACE_EXISTING) ? ReplaceRule(Wide(to)) : 0;
}

BOOL WINAPI Shim_MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  const Decision decision = Enter("MoveFileExA");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  if (const DWORD refused = MoveRule(from, to, flags)) return Leave(decision, Refuse(refused, FALSE));
  return Leave(decision, original_MoveFileExA(from, to, flags));
}

BOOL WINAPI Shim_MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  const Decision decision = Enter("MoveFileExW");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  if (const DWORD refused = MoveRule(from, to, flags)) return Leave(decision, Refuse(refused, FALSE));
  return Leave(decision, original_MoveFileExW(from, to, flags));
}

BOOL WINAPI Shim_ReplaceFileA(LPCSTR replaced, LPCSTR replacement, LPCSTR backup, DWORD flags, LPVOID exclude,
                              LPVOID reserved) {
  const Decision decision = Enter("ReplaceFileA");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  // Only the file being replaced is checked. A null name becomes empty, finds no file and passes,
  // so the system reports the bad argument.
  if (const DWORD refused = ReplaceRule(Wide(replaced))) return Leave(decision, Refuse(refused, FALSE));
  return Leave(decision, original_ReplaceFileA(replaced, replacement, backup, flags, exclude, reserved));
}

BOOL WINAPI Shim_ReplaceFileW(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags, LPVOID exclude,
                              LPVOID reserved) {
  const Decision decision = Enter("ReplaceFileW");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  if (const DWORD refused = ReplaceRule(Wide(replaced))) return Leave(decision, Refuse(refused, FALSE));
  return Leave(decision, original_ReplaceFileW(replaced, replacement, backup, flags, exclude, reserved));
}

BOOL WINAPI Shim_DeleteFileA(LPCSTR path) {
  const Decision decision = Enter("DeleteFileA");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  if (const DWORD refused = DeleteRule(Wide(path))) return Leave(decision, Refuse(refused, FALSE));
  const BOOL deleted = original_DeleteFileA(path);
  // Done only after success, and NoteDeleted restores the last error before the call returns.
  if (deleted) NoteDeleted(Wide(path));
  return Leave(decision, deleted);
}

BOOL WINAPI Shim_DeleteFileW(LPCWSTR path) {
  const Decision decision = Enter("DeleteFileW");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  if (const DWORD refused = DeleteRule(Wide(path))) return Leave(decision, Refuse(refused, FALSE));
  const BOOL deleted = original_DeleteFileW(path);
  if (deleted) NoteDeleted(Wide(path));
  return Leave(decision, deleted);
}

BOOL WINAPI Shim_CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
  const Decision decision = Enter("CopyFileA");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  // Only the destination is judged; a read-only source can be copied.
  if (const DWORD refused = CopyRule(Wide(to))) return Leave(decision, Refuse(refused, FALSE));
  return Leave(decision, original_CopyFileA(from, to, failIfExists));
}

BOOL WINAPI Shim_CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
  const Decision decision = Enter("CopyFileW");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  if (const DWORD refused = CopyRule(Wide(to))) return Leave(decision, Refuse(refused, FALSE));
  return Leave(decision, original_CopyFileW(from, to, failIfExists));
}

DWORD WINAPI Shim_GetFileAttributesA(LPCSTR path) {
  const Decision decision = Enter("GetFileAttributesA");
  if (FailsOutright(decision)) return Refuse(decision.error, INVALID_FILE_ATTRIBUTES);
  return Leave(decision, original_GetFileAttributesA(path));
}

DWORD WINAPI Shim_GetFileAttributesW(LPCWSTR path) {
  const Decision decision = Enter("GetFileAttributesW");
  if (FailsOutright(decision)) return Refuse(decision.error, INVALID_FILE_ATTRIBUTES);
  // The file beneath may still answer with its attributes while a handle keeps it, so the refusal
  // has to be made here.
  if (RulesOn() && DeletePending(Wide(path))) return Leave(decision, Refuse(ERROR_ACCESS_DENIED, INVALID_FILE_ATTRIBUTES));
  return Leave(decision, original_GetFileAttributesW(path));
}

BOOL WINAPI Shim_GetFileAttributesExA(LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  const Decision decision = Enter("GetFileAttributesExA");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  return Leave(decision, original_GetFileAttributesExA(path, level, info));
}

BOOL WINAPI Shim_GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  const Decision decision = Enter("GetFileAttributesExW");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  if (RulesOn() && DeletePending(Wide(path))) return Leave(decision, Refuse(ERROR_ACCESS_DENIED, FALSE));
  return Leave(decision, original_GetFileAttributesExW(path, level, info));
}

BOOL WINAPI Shim_SetFileAttributesA(LPCSTR path, DWORD attributes) {
  const Decision decision = Enter("SetFileAttributesA");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  // The rules read attributes afresh on every call and keep none, so clearing the read-only bit
  // here lets the next delete or replace through.
  return Leave(decision, original_SetFileAttributesA(path, attributes));
}

BOOL WINAPI Shim_SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  const Decision decision = Enter("SetFileAttributesW");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  return Leave(decision, original_SetFileAttributesW(path, attributes));
}

BOOL WINAPI Shim_CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security) {
  const Decision decision = Enter("CreateDirectoryA");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  return Leave(decision, original_CreateDirectoryA(path, security));
}

BOOL WINAPI Shim_CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  const Decision decision = Enter("CreateDirectoryW");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  return Leave(decision, original_CreateDirectoryW(path, security));
}

HANDLE WINAPI Shim_FindFirstChangeNotificationA(LPCSTR path, BOOL subtree, DWORD filter) {
  const Decision decision = Enter("FindFirstChangeNotificationA");
  if (FailsOutright(decision)) return Refuse(decision.error, INVALID_HANDLE_VALUE);
  // The returned handle is not tracked, because it is closed with FindCloseChangeNotification and
  // not with CloseHandle.
  return Leave(decision, original_FindFirstChangeNotificationA(path, subtree, filter));
}

HANDLE WINAPI Shim_FindFirstChangeNotificationW(LPCWSTR path, BOOL subtree, DWORD filter) {
  const Decision decision = Enter("FindFirstChangeNotificationW");
  if (FailsOutright(decision)) return Refuse(decision.error, INVALID_HANDLE_VALUE);
  return Leave(decision, original_FindFirstChangeNotificationW(path, subtree, filter));
}

// A profile read that cannot open its file gives the default, as Windows does.
template <typename Char>
DWORD ProfileReadFailure(const Char* section, const Char* key, const Char* defaultValue, Char* buffer, DWORD size,
                         DWORD error) {
  DWORD length = 0;
  // With no buffer or no room not even the closing null can be written, and the result is 0.
  if (buffer != nullptr && size > 0) {
    // A null section or key asks for a list of names, for which there is no default, so the buffer
    // becomes an empty string.
    if (section != nullptr && key != nullptr && defaultValue != nullptr) {
      while (defaultValue[length] != 0 && length + 1 < size) ++length;
      // One place is kept for the null: the default none with a size of 3 stops at length 2 and
      // gives no, and the function returns 2.
      std::copy(defaultValue, defaultValue + length, buffer);
    }
    buffer[length] = 0;
  }
  ::SetLastError(error);
  return length;
}

DWORD WINAPI Shim_GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size,
                                           LPCSTR file) {
  const Decision decision = Enter("GetPrivateProfileStringA");
  // These functions return a number of characters and have no failure value, so Refuse does not
  // fit; the caller sees the default and the error code.
  if (FailsOutright(decision)) return ProfileReadFailure(section, key, defaultValue, buffer, size, decision.error);
  return Leave(decision, original_GetPrivateProfileStringA(section, key, defaultValue, buffer, size, file));
}

DWORD WINAPI Shim_GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer,
                                           DWORD size, LPCWSTR file) {
  const Decision decision = Enter("GetPrivateProfileStringW");
  if (FailsOutright(decision)) return ProfileReadFailure(section, key, defaultValue, buffer, size, decision.error);
  return Leave(decision, original_GetPrivateProfileStringW(section, key, defaultValue, buffer, size, file));
}

BOOL WINAPI Shim_WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
  const Decision decision = Enter("WritePrivateProfileStringA");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  // A null section is the flush request, which may pass even on a read-only file. The rule is told
  // only whether there is a section.
  if (const DWORD refused = ProfileWriteRule(section != nullptr, Wide(file))) {
    return Leave(decision, Refuse(refused, FALSE));
  }
  return Leave(decision, original_WritePrivateProfileStringA(section, key, value, file));
}

BOOL WINAPI Shim_WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file) {
  const Decision decision = Enter("WritePrivateProfileStringW");
  if (FailsOutright(decision)) return Refuse(decision.error, FALSE);
  if (const DWORD refused = ProfileWriteRule(section != nullptr, Wide(file))) {
    return Leave(decision, Refuse(refused, FALSE));
  }
  return Leave(decision, original_WritePrivateProfileStringW(section, key, value, file));
}

// The DLLs the covered functions may be imported from.
const char* const kSystemDlls[] = {"kernel32.dll", "kernelbase.dll"};

}  // namespace

// Made from the same list as the wrappers. Each name equals the string its wrapper passes to
// Enter, so it can be used in a Fault or looked up in Counts. The list is built on the first call.
const std::vector<std::string>& CoveredFunctions() {
  static const std::vector<std::string> names = {
#define LUMARET_NAME(name) #name,
      LUMARET_COVERED_FILE_FUNCTIONS(LUMARET_NAME)
#undef LUMARET_NAME
  };
  return names;
}

// Redirects the module's imports of the covered functions to the wrappers. The caller owns the
// returned patches; a function the module does not import adds none.
std::vector<std::unique_ptr<ImportPatch>> Install(HMODULE module) {
  {
    // Handles of a module loaded before are closed or gone; their values may come back as others.
    State& st = S();
    // The block frees the mutex before patching starts, because a wrapper can be called as soon as
    // its import is changed and needs the lock itself.
    std::lock_guard<std::mutex> lock(st.mutex);
    st.openFiles.clear();
  }
  std::vector<std::unique_ptr<ImportPatch>> patches;
  for (const char* dll : kSystemDlls) {
// For ReadFile this installs Shim_ReadFile and stores what the import held in original_ReadFile. A
// call between the two steps still works, as the pointer starts at the system's function. A name
// on the list without a Shim_ function does not compile.
#define LUMARET_PATCH(name)                                                                             \
  if (auto patch = ImportPatch::Apply(module, dll, #name, AddressOf(&Shim_##name))) {                    \
    original_##name = FunctionFrom<decltype(&::name)>(patch->Original());                                \
    patches.push_back(std::move(patch));                                                                 \
  }
    LUMARET_COVERED_FILE_FUNCTIONS(LUMARET_PATCH)
#undef LUMARET_PATCH
  }
  return patches;
}

// Turns off only the Windows checks; faults, counts and holds go on. Deletions are not noted while
// the rules are off, but names noted before stay on record.
void SetWindowsRules(bool on) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.rules = on;
}

bool WindowsRules() { return RulesOn(); }

void ScheduleFault(const Fault& fault) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mutex);
  // The call number starts at 1 and counts from now on: 3 lets two matching calls through, while 0
  // and 1 both hit the next one.
  st.faults.push_back({fault, fault.call > 0 ? fault.call - 1 : 0});
}

void ClearFaults() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.faults.clear();
  // The count starts over with the list, so FaultsFired speaks only of faults scheduled since.
  st.fired = 0;
}

// Counts each time a fault was picked, so one fault with times 3 can add 3.
unsigned FaultsFired() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mutex);
  return st.fired;
}

// A copy, so it can be read while other threads go on calling. A function that was not called has
// no entry, not a zero.
std::map<std::string, unsigned> Counts() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mutex);
  return st.counts;
}

unsigned TotalCount() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mutex);
  unsigned total = 0;
  for (const auto& count : st.counts) total += count.second;
  return total;
}

// The names stand in the order in which calls entered, over all threads.
std::vector<std::string> CallLog() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mutex);
  return st.log;
}

// Leaves the faults alone: their countdowns are their own and do not start again with the counts.
void ResetCounts() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.counts.clear();
  st.log.clear();
}

// Opens an existing file for reading and keeps it open; it creates nothing. The path is in the
// ANSI code page. The open is direct, so it is not counted and meets neither faults nor rules.
// Returns the id for ReleaseHold, or 0 if the open failed.
int HoldFile(const std::string& path, DWORD shareMode, int milliseconds) {
  const std::wstring wide = Wide(path.c_str());
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ, shareMode, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  const std::wstring key = KeyOf(wide);
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mutex);
  const int id = st.nextHold++;
  // A negative time holds until released, and the max only keeps its unused deadline from lying in
  // the past. 250 ends a quarter of a second from now, and 0 ends at the next covered call.
  st.holds[id] = Hold{handle, key, milliseconds < 0, Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0))};
  return id;
}

void ReleaseHold(int hold) {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mutex);
  const auto it = st.holds.find(hold);
  // The hold may have run out and been closed by ExpireHolds already, so an unknown id is normal
  // and does nothing.
  if (it == st.holds.end()) return;
  ::CloseHandle(it->second.handle);
  st.holds.erase(it);
}

// Closes timed and unlimited holds alike. The id counter goes on, so ids given out before stay
// dead.
void ReleaseAllHolds() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mutex);
  for (auto& hold : st.holds) ::CloseHandle(hold.second.handle);
  st.holds.clear();
}

int HoldCount() {
  State& st = S();
  std::lock_guard<std::mutex> lock(st.mutex);
  // Clears out overdue holds first, so the number is right even if no covered call has come since
  // they ran out.
  ExpireHolds(st);
  return static_cast<int>(st.holds.size());
}

}  // namespace file_shim
