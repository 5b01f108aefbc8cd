#include "storage/FileAccess.h"

#include <winternl.h>

#include <map>
#include <set>
#include <optional>

#include "shared/Locks.h"
#include "shared/PluginState.h"

// Size, write time and change time in one kernel call, by handle or by path
// (the path form opens nothing that another program could notice).
extern "C" NTSTATUS NTAPI NtQueryFullAttributesFile(POBJECT_ATTRIBUTES attributes,
                                                    FILE_NETWORK_OPEN_INFORMATION* information);

namespace {

constexpr UINT kGbkCodePage = 936;
constexpr DWORD kPieceBytes = 1 << 20;
// Sharing refusals are tried again after 25, 50, ... 150 ms: 525 ms in all,
// short enough for a host thread, long enough for a scanner's look at a file.
constexpr int kSharingRetries = 6;
constexpr DWORD kRetryStepMs = 25;
// Others may read, write, rename or delete a data file while we hold it: we
// never hold one for longer than one operation.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

bool IsSharingRefusal(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_UNABLE_TO_REMOVE_REPLACED || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

FileError LastError() {
  const DWORD error = GetLastError();
  return error == 0 ? ERROR_GEN_FAILURE : error;
}

std::uint64_t TimeValue(const LARGE_INTEGER& time) { return static_cast<std::uint64_t>(time.QuadPart); }

// The kernel's name of a full path, "C:\..." or "\\server\share\..."; empty
// for any other form, and for one that Win32 would first tidy ("\.\", "\..\",
// "/"), which is then asked the plain way.
std::wstring NtPathOf(const std::wstring& path) {
  if (path.find(L'/') != std::wstring::npos || path.find(L"\\.\\") != std::wstring::npos ||
      path.find(L"\\..\\") != std::wstring::npos) {
    return {};
  }
  const bool driveAbsolute = path.size() >= 3 && path[1] == L':' && path[2] == L'\\' &&
                             ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
  if (driveAbsolute) return L"\\??\\" + path;
  if (path.size() > 2 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'?' && path[2] != L'.') {
    return L"\\??\\UNC\\" + path.substr(2);
  }
  return {};
}

// Runs the step until it succeeds, fails for good, or the sharing retries are spent.
FileError WithSharingRetries(const std::function<FileError()>& step) {
  FileError error = step();
  for (int retry = 1; retry <= kSharingRetries && IsSharingRefusal(error); ++retry) {
    Sleep(kRetryStepMs * static_cast<DWORD>(retry));
    error = step();
  }
  return error;
}

FileError Open(const std::string& path, DWORD access, DWORD disposition, OpenedFile& file) {
  file.handle.Reset(CreateFileW(WidePath(path).c_str(), access, kShareAll, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  file.stamp = FileStamp{};
  if (!file.handle) {
    const DWORD error = LastError();
    return IsMissing(error) && disposition == OPEN_EXISTING ? 0 : error;
  }
  return StampOfOpen(file.handle.Get(), file.stamp);
}

}  // namespace

bool HasDataDir() { return !DataDir.empty(); }

std::wstring WidePath(const std::string& path) {
  if (path.empty()) return {};
  const int needed = MultiByteToWideChar(kGbkCodePage, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  if (needed <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(kGbkCodePage, 0, path.data(), static_cast<int>(path.size()), &wide[0], needed);
  return wide;
}

FileError CreateFolderPath(const std::string& path) {
  const std::wstring wide = WidePath(path);
  FileError result = 0;
  for (std::size_t at = wide.find(L'\\'); at != std::wstring::npos; at = wide.find(L'\\', at + 1)) {
    if (at == 0 || wide[at - 1] == L':' || wide[at - 1] == L'\\') continue;
    if (CreateDirectoryW(wide.substr(0, at).c_str(), nullptr)) continue;
    const DWORD error = GetLastError();
    result = error == ERROR_ALREADY_EXISTS ? 0 : error;
  }
  return result;
}

namespace {

// One call through the path; nothing is opened.
FileStamp QueryStampOfPath(const std::wstring& path) {
  FileStamp stamp;
  std::wstring ntPath = NtPathOf(path);
  if (!ntPath.empty() && ntPath.size() < 32767) {
    UNICODE_STRING name;
    name.Buffer = &ntPath[0];
    name.Length = static_cast<USHORT>(ntPath.size() * sizeof(wchar_t));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    FILE_NETWORK_OPEN_INFORMATION information{};
    const NTSTATUS status = NtQueryFullAttributesFile(&attributes, &information);
    constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
    constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003AL);
    if (status == kNameNotFound || status == kPathNotFound) return stamp;
    if (NT_SUCCESS(status)) {
      stamp.exists = true;
      stamp.size = static_cast<std::uint64_t>(information.EndOfFile.QuadPart);
      stamp.written = TimeValue(information.LastWriteTime);
      stamp.changed = TimeValue(information.ChangeTime);
      return stamp;
    }
    // A path the call does not take: asked the plain way.
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    stamp.exists = true;
    stamp.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    stamp.written = (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                    data.ftLastWriteTime.dwLowDateTime;
  }
  return stamp;
}


// ---- absence told by the folder ----
// Under Wine a look-up of a name that does not exist scans its folder, at
// three to five times the cost of one that does, and config.ini and 屏蔽.ini
// are missing for most of a robot's messages. Where adding or renaming an
// entry moves the folder's times (NTFS and most others; not FAT), a file
// found missing stays missing while its folder's stamp is the one taken
// before it was found missing. That stamp must be two seconds old: a later
// entry then gets a later time, never the same clock tick. Until it is, the
// file itself is looked up. A folder is trusted only once a file that this
// plugin created there was seen to move its times (every staged copy is one):
// asking the volume what it is goes, under Wine, through its mount manager.
constexpr std::uint64_t kSettledFolderAge = 2 * 10000000ull;  // in file-time units (100 ns)
constexpr std::size_t kMostEntries = 64;

struct Absence {
  FileStamp folder;  // taken before the file was found missing
  bool settled = false;
  std::uint64_t settlesAt = 0;  // while not settled: when a fresh look at the folder may be
};

struct FolderAbsences {
  SRWLOCK lock = SRWLOCK_INIT;
  std::set<std::wstring> trustedFolders;
  std::map<std::wstring, Absence> missing;  // by the missing file's path
};

FolderAbsences& Absences() {
  static FolderAbsences absences;
  return absences;
}

std::uint64_t FileTimeNow() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

bool IsTrustedFolder(const std::wstring& folder) {
  FolderAbsences& absences = Absences();
  SharedLock hold(absences.lock);
  return absences.trustedFolders.count(folder) != 0;
}

// After this plugin added an entry to the folder: times that moved meanwhile
// show that they follow the folder's entries.
void NoteEntryAdded(const std::wstring& folder, const FileStamp& before) {
  if (folder.empty() || !before.exists || IsTrustedFolder(folder)) return;
  const FileStamp after = QueryStampOfPath(folder);
  if (!after.exists || after == before) return;  // perhaps the same clock tick: the next copy tells
  FolderAbsences& absences = Absences();
  ExclusiveLock hold(absences.lock);
  if (absences.trustedFolders.size() >= kMostEntries) absences.trustedFolders.clear();
  absences.trustedFolders.insert(folder);
}

Absence AbsenceSeenWith(const FileStamp& folder) {
  Absence absence;
  absence.folder = folder;
  const std::uint64_t now = FileTimeNow();
  const std::uint64_t latest = folder.written > folder.changed ? folder.written : folder.changed;
  const bool told = folder.exists && folder.written != 0 && folder.changed != 0;
  absence.settled = told && latest < now && now - latest > kSettledFolderAge;
  absence.settlesAt = (told ? latest : now) + kSettledFolderAge + 1;
  return absence;
}

std::wstring FolderOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos || slash == 0 ? std::wstring() : path.substr(0, slash);
}

}  // namespace

FileStamp StampOfPath(const std::string& gbkPath) {
  const std::wstring path = WidePath(gbkPath);
  const std::wstring folder = FolderOf(path);
  if (folder.empty() || !IsTrustedFolder(folder)) return QueryStampOfPath(path);
  FolderAbsences& absences = Absences();
  std::optional<Absence> known;
  {
    SharedLock hold(absences.lock);
    const auto found = absences.missing.find(path);
    if (found != absences.missing.end()) known = found->second;
  }
  std::optional<FileStamp> folderBefore;
  if (known && known->settled) {
    folderBefore = QueryStampOfPath(folder);
    if (*folderBefore == known->folder) return FileStamp{};
  }
  FileStamp stamp = QueryStampOfPath(path);
  if (!stamp.exists && !folderBefore && (!known || FileTimeNow() >= known->settlesAt)) {
    // The folder as it was before a second look finds the file still missing.
    folderBefore = QueryStampOfPath(folder);
    stamp = QueryStampOfPath(path);
  }
  if (stamp.exists ? known.has_value() : folderBefore.has_value()) {
    ExclusiveLock hold(absences.lock);
    if (stamp.exists) {
      absences.missing.erase(path);
    } else {
      if (absences.missing.size() >= kMostEntries) absences.missing.clear();
      absences.missing[path] = AbsenceSeenWith(*folderBefore);
    }
  }
  return stamp;
}

FileError OpenForReading(const std::string& path, OpenedFile& file) {
  return Open(path, GENERIC_READ, OPEN_EXISTING, file);
}

FileError OpenForAppending(const std::string& path, OpenedFile& file) {
  // A write without an offset: under Wine one with an offset costs a round
  // trip to its server, and on Windows neither costs more than the other.
  return Open(path, GENERIC_READ | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS, file);
}

FileError StampOfOpen(HANDLE file, FileStamp& stamp) {
  // Two calls that every file system answers from the open file; the one call
  // that gives all of it (network-open information) is answered by Wine
  // through the file's name, at several times their cost.
  FILE_BASIC_INFO basic{};
  LARGE_INTEGER size{};
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic)) || !GetFileSizeEx(file, &size) ||
      size.QuadPart < 0) {
    return LastError();
  }
  stamp.exists = true;
  stamp.size = static_cast<std::uint64_t>(size.QuadPart);
  stamp.written = TimeValue(basic.LastWriteTime);
  stamp.changed = TimeValue(basic.ChangeTime);
  return 0;
}

FileError SetWrittenNow(HANDLE file, std::uint64_t& time) {
  // Set by us, the times are what the file system reports from now on: some
  // update them only when the handle closes, and would otherwise make our
  // own write look like someone else's.
  FILE_BASIC_INFO basic{};
  basic.LastWriteTime.QuadPart = static_cast<LONGLONG>(FileTimeNow());
  basic.ChangeTime = basic.LastWriteTime;
  time = TimeValue(basic.LastWriteTime);
  return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic)) ? 0 : LastError();
}

FileError StampAfterWrite(HANDLE file, FileStamp& stamp) {
  std::uint64_t time = 0;
  SetWrittenNow(file, time);
  return StampOfOpen(file, stamp);
}

FileError ReadAt(HANDLE file, std::uint64_t offset, std::uint32_t length, std::string& bytes) {
  bytes.assign(length, '\0');
  return ReadInto(file, offset, length, &bytes[0]);
}

FileError ReadInto(HANDLE file, std::uint64_t offset, std::uint32_t length, char* into) {
  if (length == 0) return 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  if (!ReadFile(file, into, length, &read, &at)) return LastError();
  return read == length ? 0 : ERROR_HANDLE_EOF;
}

FileError ReadRange(HANDLE file, std::uint64_t from, std::uint64_t to,
                    const std::function<bool(std::string_view)>& sink) {
  std::string piece;
  for (std::uint64_t at = from; at < to;) {
    const std::uint32_t length = static_cast<std::uint32_t>(to - at < kPieceBytes ? to - at : kPieceBytes);
    if (const FileError error = ReadAt(file, at, length, piece)) return error;
    if (!sink(piece)) return ERROR_OPERATION_ABORTED;
    at += length;
  }
  return 0;
}

FileError Append(HANDLE file, std::string_view bytes) {
  DWORD written = 0;
  if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return LastError();
  return written == bytes.size() ? 0 : ERROR_DISK_FULL;
}

FileError TruncateFile(const std::string& path, std::uint64_t size) {
  OpenedFile file;
  if (const FileError error = Open(path, GENERIC_WRITE, OPEN_EXISTING, file)) return error;
  if (!file.handle) return ERROR_FILE_NOT_FOUND;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(file.handle.Get(), FileEndOfFileInfo, &end, sizeof(end)) ? 0 : LastError();
}

FileError ReadSmallFile(const std::string& path, std::size_t maxBytes, std::string& bytes, FileStamp& stamp) {
  bytes.clear();
  OpenedFile file;
  if (const FileError error = OpenForReading(path, file)) return error;
  stamp = file.stamp;
  if (!file.handle) return 0;
  if (file.stamp.size > maxBytes) return ERROR_FILE_TOO_LARGE;
  return ReadAt(file.handle.Get(), 0, static_cast<std::uint32_t>(file.stamp.size), bytes);
}

// ---- staged copies ----

StagedFile::StagedFile(std::string path) : path_(std::move(path)) {}

StagedFile::~StagedFile() {
  file_.Reset();
  if (!committed_ && !staging_.empty()) DeleteFileW(WidePath(staging_).c_str());
}

FileError StagedFile::Create() {
  // A copy left behind (by a process killed, or one a holder kept from being
  // deleted) is cleared first; one that cannot be cleared yet gives way to
  // the next name.
  FileError error = 0;
  for (const char* suffix : {".new", ".new1", ".new2", ".new3"}) {
    const std::string candidate = path_ + suffix;
    const std::wstring wide = WidePath(candidate);
    if (!DeleteFileW(wide.c_str()) && !IsMissing(GetLastError())) {
      SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (!DeleteFileW(wide.c_str()) && !IsMissing(GetLastError())) continue;
    }
    if (!staging_.empty()) continue;  // cleared, for a later copy
    const std::wstring folder = FolderOf(wide);
    const FileStamp folderBefore = folder.empty() ? FileStamp{} : QueryStampOfPath(folder);
    file_.Reset(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file_) {
      staging_ = candidate;
      NoteEntryAdded(folder, folderBefore);
    } else {
      error = LastError();
    }
  }
  return staging_.empty() ? (error ? error : ERROR_SHARING_VIOLATION) : 0;
}

FileError StagedFile::Write(std::string_view bytes) {
  if (bytes.empty()) return 0;
  DWORD written = 0;
  if (!WriteFile(file_.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return LastError();
  if (written != bytes.size()) return ERROR_DISK_FULL;
  lastByte_ = bytes.back();
  return 0;
}

FileError StagedFile::CopyRange(HANDLE source, std::uint64_t from, std::uint64_t to) {
  FileError writeError = 0;
  const FileError readError = ReadRange(source, from, to, [&](std::string_view piece) {
    writeError = Write(piece);
    return writeError == 0;
  });
  return readError ? readError : writeError;
}

FileError StagedFile::Finish() {
  if (!FlushFileBuffers(file_.Get())) return LastError();
  file_.Reset();
  return 0;
}

FileError StagedFile::Commit() {
  const std::wstring target = WidePath(path_), staging = WidePath(staging_);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // The platform need not carry them over: the copy takes them first. A
    // read-only file stays read-only and refuses to be replaced.
    const DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    if (kept) SetFileAttributesW(staging.c_str(), kept);
  }
  const FileError error = WithSharingRetries([&]() -> FileError {
    // ReplaceFile opens the file it replaces with full sharing, so a reader
    // that shares deletion does not stand in its way; a missing file is moved onto.
    if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
      if (ReplaceFileW(target.c_str(), staging.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
        return 0;
      }
      const DWORD replaceError = LastError();
      if (!IsMissing(replaceError)) return replaceError;
    }
    return MoveFileExW(staging.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : LastError();
  });
  if (error == 0) committed_ = true;
  return error;
}

FileError ReplaceContents(const std::string& path, std::string_view bytes) {
  StagedFile staged(path);
  if (const FileError error = staged.Create()) return error;
  if (const FileError error = staged.Write(bytes)) return error;
  if (const FileError error = staged.Finish()) return error;
  return staged.Commit();
}

FileError DeleteFileAt(const std::string& path) {
  const std::wstring wide = WidePath(path);
  const auto plainDelete = [&]() -> FileError {
    if (DeleteFileW(wide.c_str())) return 0;
    const DWORD error = LastError();
    return IsMissing(error) ? 0 : error;
  };
  // A read-only file refuses for good: no point in waiting.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) return plainDelete();
  static volatile LONG renamed = 0;
  return WithSharingRetries([&]() -> FileError {
    // A file that another program holds (sharing deletion, as scanners do) is
    // only marked for deletion and keeps its name until it is let go: a new
    // file of that name could not be made meanwhile, and the old one would
    // still be opened. Renamed aside first, its name is free at once, and the
    // renamed file goes as soon as its holder lets go.
    const std::wstring aside = WidePath(path + ".deleted-" + std::to_string(GetTickCount64()) + "-" +
                                        std::to_string(InterlockedIncrement(&renamed)));
    if (MoveFileExW(wide.c_str(), aside.c_str(), 0)) {
      DeleteFileW(aside.c_str());
      return 0;
    }
    const DWORD error = LastError();
    return IsMissing(error) ? 0 : error;
  });
}

FileError HideFileAt(const std::string& path) {
  return SetFileAttributesW(WidePath(path).c_str(), FILE_ATTRIBUTE_HIDDEN) ? 0 : LastError();
}
