#include "storage/MessageRecords.h"

#include <windows.h>

#include <map>
#include <vector>

#include "base/Locks.h"
#include "base/PluginState.h"
#include "storage/DataFiles.h"
#include "storage/FileAccess.h"
#include "support/TextHelpers.h"

namespace {

constexpr const char* kRecordSection = "msgid";

bool HasDataDir() { return !DataDir.empty(); }

SRWLOCK recordStoreLock = SRWLOCK_INIT;

// Counting the keys means reading and scanning the whole file, which grows with
// every forwarded message. A count is therefore kept with the file's stamp when
// the file is in the form the profile functions write (keys 1..n, one section,
// every line ended): storing one more plain record then makes it n + 1, which is
// only believed when the file grew by exactly that record's line. Any other
// change to the file changes its stamp and brings a full rescan.
struct KeyCount {
  FileStamp stamp;
  std::size_t count = 0;
};

SRWLOCK keyCountLock = SRWLOCK_INIT;
std::map<std::string, KeyCount>& KeyCounts() {
  static std::map<std::string, KeyCount> counts;
  return counts;
}

void ForgetKeyCount(const std::string& path) {
  ExclusiveLock hold(keyCountLock);
  KeyCounts().erase(path);
}

void RememberKeyCount(const std::string& path, const FileStamp& stamp, std::size_t count) {
  ExclusiveLock hold(keyCountLock);
  KeyCounts()[path] = KeyCount{stamp, count};
}

bool IsNumberedFromOne(const std::vector<std::string>& keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != std::to_string(i + 1)) return false;
  }
  return true;
}

// A record the profile functions write back as one plain "n=record" line.
bool IsPlainRecord(std::string_view record) {
  if (record.empty() || record.front() == ' ' || record.back() == ' ') return false;
  for (char c : record) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E || c == '=' || c == '|' || c == '[' || c == ']' || c == ';') return false;
  }
  return true;
}

struct Counted {
  std::size_t count = 0;
  FileStamp stamp;           // of the file that was counted
  bool predictable = false;  // in the form the profile functions write
};

Counted CountSectionKeys(const std::string& path, std::string_view section) {
  Counted counted;
  counted.stamp = StampOf(path);
  {
    SharedLock hold(keyCountLock);
    const auto cached = KeyCounts().find(path);
    if (cached != KeyCounts().end() && cached->second.stamp == counted.stamp) {
      counted.count = cached->second.count;
      counted.predictable = true;
      return counted;
    }
  }
  const std::string text = ReadWholeFile(path);
  const std::vector<std::string> keys = ListSectionKeysInText(text, section);
  counted.count = keys.size();
  if (!counted.stamp.exists) {
    counted.predictable = text.empty();
    return counted;
  }
  const std::string header = "[" + std::string(section) + "]";
  counted.predictable = FindText(text, header) == 0 && FindText(text, "[", header.size()) == std::string::npos &&
                        text.size() >= 2 && text.substr(text.size() - 2) == "\r\n" &&
                        IsNumberedFromOne(keys);
  // Only a count of the text that the stamp belongs to may be kept with it.
  if (counted.predictable && StampOf(path) == counted.stamp) RememberKeyCount(path, counted.stamp, counted.count);
  return counted;
}

}  // namespace

SRWLOCK& RecordStoreLock() { return recordStoreLock; }

void ForgetRecordsOf(const std::string& path) { ForgetKeyCount(path); }

std::string StoreMessageRecord(std::string_view fileName, std::string_view recordText) {
  if (!HasDataDir()) return "1";
  const std::string path = DataFilePath(fileName);
  ExclusiveLock storing(RecordStoreLock());
  const Counted counted = CountSectionKeys(path, kRecordSection);
  const std::string shortId = std::to_string(counted.count + 1);
  WriteDataKey(fileName, kRecordSection, shortId, recordText);  // forgets the count
  if (counted.predictable && IsPlainRecord(recordText)) {
    const ULONGLONG line = shortId.size() + 1 + recordText.size() + 2;
    const ULONGLONG header = std::string("[").append(kRecordSection).append("]\r\n").size();
    const ULONGLONG before = counted.stamp.exists ? counted.stamp.Size() : header;
    const FileStamp written = StampOf(path);
    if (written.exists && written.Size() == before + line) RememberKeyCount(path, written, counted.count + 1);
  }
  return shortId;
}

LookedUpRecord LookUpMessageRecord(std::string_view fileName, std::string_view idText) {
  LookedUpRecord found;
  if (!HasDataDir()) return found;
  const std::size_t count = CountSectionKeys(DataFilePath(fileName), kRecordSection).count;
  const std::int32_t wanted = TextToInt(idText);
  if (wanted < 1 || static_cast<std::size_t>(wanted) > count) return found;
  found.result = ParseMessageRecord(ReadDataKey(fileName, kRecordSection, idText), found.record)
                     ? LookUpResult::Found
                     : LookUpResult::Incomplete;
  return found;
}
