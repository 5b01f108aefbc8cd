#include "storage/DataFiles.h"

#include <windows.h>

#include <map>

#include "shared/Locks.h"
#include "shared/PluginState.h"
#include "storage/FileAccess.h"
#include "storage/SectionKeys.h"

const char* const MasterFile = "主人.ini";
const char* const ReplyIdFile = "回复ID.ini";
const char* const RecallIdFile = "撤回ID.ini";

namespace {

constexpr DWORD kReadBufferBytes = 10240;
constexpr std::size_t kMaxCachedValuesPerFile = 32;

// Every message reads the monitoring period's file, and a profile read costs far more than asking
// for the file's size and time, so values read are kept until the file changes:
// by our own writes, which drop them, or by anyone else, which changes the stamp.
struct CachedFile {
  FileStamp stamp;
  unsigned long generation = 0;  // bumped by every write of ours
  std::map<std::string, std::string> values;
};

SRWLOCK readCacheLock = SRWLOCK_INIT;
std::map<std::string, CachedFile>& ReadCache() {
  static std::map<std::string, CachedFile> cache;
  return cache;
}

std::string CacheKey(const std::string& section, const std::string& key, const std::string& defaultValue) {
  return section + '\0' + key + '\0' + defaultValue;
}

// After a write of ours: whatever was read before may be stale even if the
// file's stamp has not moved (same size, same clock tick). The entry is made
// if need be, so that a read still under way cannot store what it read.
void DropCachedValues(const std::string& path) {
  ExclusiveLock hold(readCacheLock);
  CachedFile& entry = ReadCache()[path];
  ++entry.generation;
  entry.values.clear();
  entry.stamp = FileStamp{};
}

// The profile functions open files for reading with these sharing rights.
HANDLE OpenForReading(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path) {
  HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) {
    if (IsMissing(GetLastError())) return std::string();
    return std::nullopt;
  }
  std::optional<std::string> text;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart >= 0 && size.QuadPart < 0x7FFFFFFF) {
    text.emplace(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (!text->empty() && (!ReadFile(file, &(*text)[0], static_cast<DWORD>(text->size()), &read, nullptr) ||
                           read != text->size())) {
      text.reset();
    }
  }
  CloseHandle(file);
  if (text) {
    const std::size_t zero = text->find('\0');
    if (zero != std::string::npos) text->resize(zero);
  }
  return text;
}

std::optional<std::string> ReadFileRange(const std::string& path, std::uint64_t offset, std::uint32_t length) {
  HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> bytes;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) {
    std::string buffer(length, '\0');
    DWORD read = 0;
    if (length == 0 || (ReadFile(file, &buffer[0], length, &read, nullptr) && read == length)) bytes = std::move(buffer);
  }
  CloseHandle(file);
  return bytes;
}

bool AppendToFile(const std::string& path, std::uint64_t expectedSize, std::string_view bytes) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool written = false;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && static_cast<std::uint64_t>(size.QuadPart) == expectedSize) {
    const LARGE_INTEGER zero{};
    DWORD count = 0;
    written = SetFilePointerEx(file, zero, nullptr, FILE_END) &&
              WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr) &&
              count == bytes.size();
  }
  CloseHandle(file);
  return written;
}

bool ReplaceFileContents(const std::string& path, std::string_view bytes) {
  const std::string staging = path + ".new";
  HANDLE file = CreateFileA(staging.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD count = 0;
  const bool written = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr) &&
                       count == bytes.size() && FlushFileBuffers(file);
  CloseHandle(file);
  if (written && MoveFileExA(staging.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  DeleteFileA(staging.c_str());
  return false;
}

bool CanOpenForReading(const std::string& path) {
  HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) return IsMissing(GetLastError());
  CloseHandle(file);
  return true;
}

std::string ReadProfileValue(const std::string& path, const std::string& section, const std::string& key,
                             const std::string& defaultValue) {
  std::string value(kReadBufferBytes, '\0');
  const DWORD length = GetPrivateProfileStringA(section.c_str(), key.c_str(), defaultValue.c_str(), &value[0],
                                                kReadBufferBytes, path.c_str());
  value.resize(length);
  return value;
}

std::optional<std::string> ReadProfileKey(const std::string& path, const std::string& section, const std::string& key) {
  // A default that no stored value can be: values hold no control characters.
  static const std::string kMissing = "\x01";
  std::string value = ReadProfileValue(path, section, key, kMissing);
  if (value == kMissing) return std::nullopt;
  return value;
}

void FlushProfileCache(const std::string& path) {
  // The documented flush: null section, key and value. Windows keeps the most
  // recently used file cached and would otherwise serve (and write back) what it
  // read before our write; Wine checks the file's time instead, and takes this
  // as a flush of its copy as well.
  WritePrivateProfileStringA(nullptr, nullptr, nullptr, path.c_str());
}

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
    stamp.exists = true;
    stamp.written = data.ftLastWriteTime;
    stamp.sizeHigh = data.nFileSizeHigh;
    stamp.sizeLow = data.nFileSizeLow;
  }
  return stamp;
}

bool HasDataDir() { return !DataDir.empty(); }

std::string DataFilePath(std::string_view fileName) { return DataDir + std::string(fileName); }

std::string ReadDataKey(std::string_view fileName, std::string_view section, std::string_view key,
                        std::string_view defaultValue) {
  if (!HasDataDir() || fileName.empty() || section.empty() || key.empty()) return {};
  const std::string path = DataFilePath(fileName);
  const std::string sectionText(section), keyText(key), defaultText(defaultValue);
  const std::string cacheKey = CacheKey(sectionText, keyText, defaultText);
  const FileStamp stamp = StampOf(path);
  unsigned long generation = 0;
  {
    SharedLock hold(readCacheLock);
    const auto file = ReadCache().find(path);
    if (file != ReadCache().end()) {
      generation = file->second.generation;
      if (file->second.stamp == stamp) {
        const auto cached = file->second.values.find(cacheKey);
        if (cached != file->second.values.end()) return cached->second;
      }
    }
  }

  // The profile functions give the default when they cannot open the file, as
  // when another program holds it: such a read is answered but never kept.
  const bool readableBefore = CanOpenForReading(path);
  const std::string value = ReadProfileValue(path, sectionText, keyText, defaultText);
  if (!readableBefore || !CanOpenForReading(path)) return value;

  ExclusiveLock hold(readCacheLock);
  CachedFile& entry = ReadCache()[path];
  if (entry.generation == generation) {  // no write of ours in between
    if (entry.stamp != stamp || entry.values.size() >= kMaxCachedValuesPerFile) {
      entry.values.clear();
      entry.stamp = stamp;
    }
    entry.values[cacheKey] = value;
  }
  return value;
}

void WriteDataKey(std::string_view fileName, std::string_view section, std::string_view key,
                  std::string_view value) {
  if (!HasDataDir() || fileName.empty() || section.empty() || key.empty()) return;
  const std::string path = DataFilePath(fileName);
  const std::string sectionText(section), keyText(key), valueText(value);
  ExclusiveLock storing(RecordStoreLock());
  WritePrivateProfileStringA(sectionText.c_str(), keyText.c_str(), valueText.c_str(), path.c_str());
  DropCachedValues(path);
  ForgetRecordsOf(path);
}

bool DataFileExists(std::string_view fileName) {
  if (!HasDataDir()) return false;
  const DWORD attributes = GetFileAttributesA(DataFilePath(fileName).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void DeleteDataFile(std::string_view fileName) {
  if (!HasDataDir()) return;
  const std::string path = DataFilePath(fileName);
  ExclusiveLock storing(RecordStoreLock());
  DeleteFileA(path.c_str());
  DropCachedValues(path);
  ForgetRecordsOf(path);
}

void HideDataFile(std::string_view fileName) {
  if (HasDataDir()) SetFileAttributesA(DataFilePath(fileName).c_str(), FILE_ATTRIBUTE_HIDDEN);
}

std::vector<std::string> ListSectionKeys(std::string_view path, std::string_view section) {
  return ListSectionKeysInText(ReadWholeFile(std::string(path)).value_or(std::string()), section);
}

