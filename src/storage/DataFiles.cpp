#include "storage/DataFiles.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <memory>

#include "shared/Locks.h"
#include "shared/PluginState.h"
#include "storage/FileAccess.h"
#include "storage/ProfileText.h"

const char* const MasterFile = "主人.ini";
const char* const ReplyIdFile = "回复ID.ini";
const char* const RecallIdFile = "撤回ID.ini";

namespace {

// Far more than these files ever hold; a larger one is not ours to read whole.
constexpr std::size_t kLargestSmallFile = 16u << 20;

// Every message reads the monitoring period's file, so a file read is kept
// until it changes: by our own writes, which drop it, or by anyone else,
// which moves its size or time.
struct CachedFile {
  FileStamp stamp;  // as StampOfPath gives it
  unsigned long generation = 0;  // bumped by every write of ours
  std::shared_ptr<const ProfileText> text;
  // The read scope that last found the stamp standing, and when (GetTickCount64).
  std::atomic<unsigned long> checkedInScope{0};
  std::atomic<unsigned long long> checkedAtMs{0};
};

// The read scope of this thread (0: none), and how deep scopes are nested.
thread_local unsigned long currentScope = 0;
thread_local int scopeDepth = 0;
volatile LONG lastScope = 0;
// A scope's look at a file serves it this long: one message's handling, not a
// send that waits for the rate limit in between.
constexpr unsigned long long kScopeLookMs = 50;

SRWLOCK readCacheLock = SRWLOCK_INIT;
// Writes and deletions of one file do not interleave.
SRWLOCK writeLock = SRWLOCK_INIT;
std::map<std::string, CachedFile>& ReadCache() {
  static std::map<std::string, CachedFile> cache;
  return cache;
}

// After a write of ours: whatever was read before may be stale even if the
// file's stamp has not moved (same size, same clock tick). The entry is made
// if need be, so that a read still under way cannot store what it read.
void DropCachedText(const std::string& path) {
  ExclusiveLock hold(readCacheLock);
  CachedFile& entry = ReadCache()[path];
  ++entry.generation;
  entry.text.reset();
  entry.stamp = FileStamp{};
  entry.checkedInScope = 0;
}

bool IsRecordFile(std::string_view fileName) { return fileName == ReplyIdFile || fileName == RecallIdFile; }

// The file as it is now, from the cache while its stamp stands; nothing when
// it cannot be read. In a read scope, a file already looked at in it is not
// looked at again.
std::shared_ptr<const ProfileText> CurrentText(const std::string& path, bool* exists = nullptr,
                                               FileError* readError = nullptr) {
  const unsigned long scope = currentScope;
  const unsigned long long nowMs = GetTickCount64();
  if (scope != 0) {
    SharedLock hold(readCacheLock);
    const auto file = ReadCache().find(path);
    if (file != ReadCache().end() && file->second.text && file->second.checkedInScope.load() == scope &&
        nowMs - file->second.checkedAtMs.load() <= kScopeLookMs) {
      if (exists) *exists = file->second.stamp.exists;
      return file->second.text;
    }
  }
  const FileStamp stamp = StampOfPath(path);
  if (exists) *exists = stamp.exists;
  unsigned long generation = 0;
  {
    SharedLock hold(readCacheLock);
    const auto file = ReadCache().find(path);
    if (file != ReadCache().end()) {
      generation = file->second.generation;
      if (file->second.text && file->second.stamp == stamp) {
        std::shared_ptr<const ProfileText> text = file->second.text;
        if (scope != 0) {
          // Noted under the shared hold: another thread's note in between only costs a look.
          file->second.checkedAtMs = nowMs;
          file->second.checkedInScope = scope;
        }
        return text;
      }
    }
  }
  std::string bytes;
  FileStamp opened;
  if (const FileError error = ReadSmallFile(path, kLargestSmallFile, bytes, opened)) {
    if (readError) *readError = error;
    return nullptr;
  }
  auto text = std::make_shared<const ProfileText>(std::move(bytes));
  // Kept only when nothing moved while it was read, and no write of ours came in between.
  if (opened.exists == stamp.exists && opened.size == stamp.size && opened.written == stamp.written &&
      (opened.changed == stamp.changed || stamp.changed == 0)) {
    ExclusiveLock hold(readCacheLock);
    CachedFile& entry = ReadCache()[path];
    if (entry.generation == generation) {
      entry.stamp = stamp;
      entry.text = text;
      entry.checkedAtMs = nowMs;
      entry.checkedInScope = scope;
    }
  }
  return text;
}

}  // namespace

std::string DataFilePath(std::string_view fileName) { return DataDir + std::string(fileName); }

unsigned long CreateDataFolder(const std::string& folder) { return CreateFolderPath(folder); }

std::string ReadDataKey(std::string_view fileName, std::string_view section, std::string_view key,
                        std::string_view defaultValue) {
  if (!HasDataDir() || fileName.empty() || section.empty() || key.empty()) return {};
  const std::shared_ptr<const ProfileText> text = CurrentText(DataFilePath(fileName));
  if (!text) return std::string(defaultValue);
  return text->Value(section, key).value_or(std::string(defaultValue));
}

unsigned long ReadDataKeyChecked(std::string_view fileName, std::string_view section, std::string_view key,
                                 std::string& value) {
  value.clear();
  if (!HasDataDir()) return ERROR_PATH_NOT_FOUND;
  if (fileName.empty() || section.empty() || key.empty()) return ERROR_INVALID_PARAMETER;
  FileError error = 0;
  const std::shared_ptr<const ProfileText> text = CurrentText(DataFilePath(fileName), nullptr, &error);
  if (!text) return error ? error : ERROR_READ_FAULT;
  value = text->Value(section, key).value_or(std::string());
  return 0;
}

unsigned long WriteDataKey(std::string_view fileName, std::string_view section, std::string_view key,
                           std::string_view value) {
  if (!HasDataDir()) return ERROR_PATH_NOT_FOUND;
  if (fileName.empty() || section.empty() || key.empty() || IsRecordFile(fileName)) return ERROR_INVALID_PARAMETER;
  if (!IsStorableText(section) || !IsStorableText(key) || !IsStorableText(value)) return ERROR_INVALID_DATA;
  const std::string path = DataFilePath(fileName);
  ExclusiveLock writing(writeLock);
  std::string bytes;
  FileStamp stamp;
  if (const FileError error = ReadSmallFile(path, kLargestSmallFile, bytes, stamp)) return error;
  const ProfileText old(std::move(bytes));
  if (old.Form() == TextForm::Unreadable) return ERROR_UNSUPPORTED_TYPE;
  std::optional<std::string> written = old.WithValue(section, key, value);
  if (!written) return ERROR_NO_UNICODE_TRANSLATION;
  if (stamp.exists && *written == old.Bytes()) return 0;
  // What the new bytes read as, before they go anywhere: the key, and every other key as it was.
  const ProfileText check(*written);
  if (check.Value(section, key) != std::optional<std::string>(std::string(value).substr(0, kProfileReadLimit))) {
    return ERROR_FILE_CORRUPT;
  }
  const FileError error = ReplaceContents(path, *written);
  DropCachedText(path);
  return error;
}

bool DataFileExists(std::string_view fileName) {
  if (!HasDataDir()) return false;
  const std::string path = DataFilePath(fileName);
  if (currentScope != 0) {
    // Through the read cache, which the scope's reads of the file share; a
    // path that names something unreadable (a folder) is asked the plain way.
    bool exists = false;
    const bool read = CurrentText(path, &exists) != nullptr;
    if (!exists) return false;
    if (read) return true;
  }
  const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

unsigned long DeleteDataFile(std::string_view fileName) {
  if (!HasDataDir()) return 0;
  const std::string path = DataFilePath(fileName);
  ExclusiveLock writing(writeLock);
  const FileError error = DeleteFileAt(path);
  DropCachedText(path);
  return error;
}

unsigned long HideDataFile(std::string_view fileName) {
  if (!HasDataDir()) return ERROR_PATH_NOT_FOUND;
  return HideFileAt(DataFilePath(fileName));
}

DataReadScope::DataReadScope() {
  if (scopeDepth++ == 0) {
    unsigned long scope = static_cast<unsigned long>(InterlockedIncrement(&lastScope));
    if (scope == 0) scope = static_cast<unsigned long>(InterlockedIncrement(&lastScope));
    currentScope = scope;
  }
}

DataReadScope::~DataReadScope() {
  if (--scopeDepth == 0) currentScope = 0;
}
