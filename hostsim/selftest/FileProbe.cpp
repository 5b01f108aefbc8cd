// A stand-in for a plugin's file calls: each export makes one system call
// through this DLL's own import table, so that the simulator's import patches
// and file wrappers can be tested call by call, in both A and W forms.
#include <windows.h>

// Apart from the rename by handle and the year, these exports pass their arguments straight to one
// system function, fix the parameters that callers do not choose, and return the result as it is.
// Nothing runs after the system call, so the last error it set is still there for the caller. The
// C linkage keeps C++ name mangling out of the exports, which lets a test look them up by their
// plain names.
#define PROBE extern "C" __declspec(dllexport)

PROBE HANDLE ProbeCreateFileW(LPCWSTR path, DWORD access, DWORD share, DWORD disposition, DWORD attributes) {
  return CreateFileW(path, access, share, nullptr, disposition, attributes, nullptr);
}
PROBE HANDLE ProbeCreateFileA(LPCSTR path, DWORD access, DWORD share, DWORD disposition, DWORD attributes) {
  return CreateFileA(path, access, share, nullptr, disposition, attributes, nullptr);
}
PROBE BOOL ProbeWriteFile(HANDLE file, const char* bytes, DWORD size, DWORD* written) {
  return WriteFile(file, bytes, size, written, nullptr);
}
PROBE BOOL ProbeReadFile(HANDLE file, char* bytes, DWORD size, DWORD* read) {
  return ReadFile(file, bytes, size, read, nullptr);
}
PROBE BOOL ProbeCloseHandle(HANDLE handle) { return CloseHandle(handle); }
// Gives tests a handle that is not a file, so that closing it can be told apart from closing a
// file.
PROBE HANDLE ProbeCreateEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }
PROBE BOOL ProbeMoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) { return MoveFileExW(from, to, flags); }
PROBE BOOL ProbeMoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) { return MoveFileExA(from, to, flags); }
PROBE BOOL ProbeReplaceFileW(LPCWSTR replaced, LPCWSTR replacement) {
  return ReplaceFileW(replaced, replacement, nullptr, 0, nullptr, nullptr);
}
PROBE BOOL ProbeReplaceFileA(LPCSTR replaced, LPCSTR replacement) {
  return ReplaceFileA(replaced, replacement, nullptr, 0, nullptr, nullptr);
}
PROBE BOOL ProbeDeleteFileW(LPCWSTR path) { return DeleteFileW(path); }
PROBE BOOL ProbeDeleteFileA(LPCSTR path) { return DeleteFileA(path); }
// FALSE lets the copy overwrite an existing target instead of failing because it exists.
PROBE BOOL ProbeCopyFileW(LPCWSTR from, LPCWSTR to) { return CopyFileW(from, to, FALSE); }
PROBE BOOL ProbeCopyFileA(LPCSTR from, LPCSTR to) { return CopyFileA(from, to, FALSE); }
PROBE BOOL ProbeWriteProfileW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file) {
  return WritePrivateProfileStringW(section, key, value, file);
}
PROBE BOOL ProbeWriteProfileA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
  return WritePrivateProfileStringA(section, key, value, file);
}
PROBE DWORD ProbeReadProfileW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer, DWORD size,
                              LPCWSTR file) {
  return GetPrivateProfileStringW(section, key, defaultValue, buffer, size, file);
}
PROBE BOOL ProbeRenameByHandle(HANDLE file, LPCWSTR to) {
  // FILE_RENAME_INFO with the name in place of its one-character array.
  alignas(FILE_RENAME_INFO) unsigned char buffer[sizeof(FILE_RENAME_INFO) + MAX_PATH * sizeof(WCHAR)] = {};
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer);
  info->ReplaceIfExists = TRUE;
  const DWORD length = static_cast<DWORD>(lstrlenW(to));
  // The longest name taken is MAX_PATH - 1 characters. A longer one returns FALSE before the
  // system call, so no new last error describes it.
  if (length >= MAX_PATH) return FALSE;
  // The length is in bytes and leaves out the terminator: a five-character name gives 10. The
  // zeroed buffer already ends the name.
  info->FileNameLength = length * sizeof(WCHAR);
  CopyMemory(info->FileName, to, length * sizeof(WCHAR));
  return SetFileInformationByHandle(file, FileRenameInfo, info, sizeof buffer);
}
PROBE WORD ProbeYear() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return now.wYear;
}
