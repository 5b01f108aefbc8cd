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
// Writes and deletions of one file do not interleave.
SRWLOCK writeLock = SRWLOCK_INIT;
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

bool IsRecordFile(std::string_view fileName) { return fileName == ReplyIdFile || fileName == RecallIdFile; }

}  // namespace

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

bool WriteDataKey(std::string_view fileName, std::string_view section, std::string_view key,
                  std::string_view value) {
  if (!HasDataDir() || fileName.empty() || section.empty() || key.empty() || IsRecordFile(fileName)) return false;
  if (!IsStorableValue(section) || !IsStorableValue(key) || !IsStorableValue(value)) return false;
  const std::string path = DataFilePath(fileName);
  const std::string sectionText(section), keyText(key), valueText(value);
  ExclusiveLock writing(writeLock);
  const bool written =
      WritePrivateProfileStringA(sectionText.c_str(), keyText.c_str(), valueText.c_str(), path.c_str()) != FALSE;
  DropCachedValues(path);
  return written;
}

bool IsStorableText(std::string_view text) { return IsStorableValue(text); }

bool DataFileExists(std::string_view fileName) {
  if (!HasDataDir()) return false;
  const DWORD attributes = GetFileAttributesA(DataFilePath(fileName).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void DeleteDataFile(std::string_view fileName) {
  if (!HasDataDir()) return;
  const std::string path = DataFilePath(fileName);
  ExclusiveLock writing(writeLock);
  DeleteFileA(path.c_str());
  DropCachedValues(path);
}

void HideDataFile(std::string_view fileName) {
  if (HasDataDir()) SetFileAttributesA(DataFilePath(fileName).c_str(), FILE_ATTRIBUTE_HIDDEN);
}

std::vector<std::string> ListSectionKeys(std::string_view path, std::string_view section) {
  return ListSectionKeysInText(ReadWholeFile(std::string(path)).value_or(std::string()), section);
}

