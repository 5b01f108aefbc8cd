#include "commands/DataFiles.h"

#include <windows.h>

#include <map>

#include "plugin/Globals.h"
#include "plugin/Locks.h"
#include "support/TextHelpers.h"

const char* const ConfigFile = "config.ini";
const char* const MasterFile = "主人.ini";
const char* const EchoFile = "复读.ini";
const char* const ReplyIdFile = "回复ID.ini";
const char* const RecallIdFile = "撤回ID.ini";

namespace {

constexpr DWORD kReadBufferBytes = 10240;
constexpr const char* kRecordSection = "msgid";
constexpr std::size_t kMaxCachedValuesPerFile = 32;

// Counting and writing a new short ID must not interleave with another store,
// nor with the deletion of the file.
SRWLOCK recordStoreLock = SRWLOCK_INIT;

// Before Init there is no data folder; a bare file name would make the profile
// functions use the Windows folder instead, so nothing is read or written then.
bool HasDataDir() { return !DataDir.empty(); }

std::string ReadWholeFile(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < 0x7FFFFFFF) {
    text.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    if (!ReadFile(file, &text[0], static_cast<DWORD>(text.size()), &read, nullptr)) read = 0;
    text.resize(read);
  }
  CloseHandle(file);
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

// Every message reads config.ini, and a profile read costs far more than asking
// for the file's size and time, so values read are kept until the file changes:
// by our own writes, which drop them, or by anyone else, which changes the stamp.
struct FileStamp {
  bool exists = false;
  FILETIME written{};
  DWORD sizeHigh = 0, sizeLow = 0;
  ULONGLONG Size() const { return (static_cast<ULONGLONG>(sizeHigh) << 32) | sizeLow; }
  bool operator==(const FileStamp& other) const {
    return exists == other.exists && written.dwLowDateTime == other.written.dwLowDateTime &&
           written.dwHighDateTime == other.written.dwHighDateTime && sizeHigh == other.sizeHigh &&
           sizeLow == other.sizeLow;
  }
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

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

// The section's keys joined by "|". The body starts after the header's "]" and
// its CR LF and ends before the next "["; without one it runs to the end less
// the file's last byte. Every "=" of the body ends a key: the key is what
// follows the chunk's last CR LF.
std::string JoinedSectionKeys(std::string_view text, std::string_view section) {
  const std::string header = "[" + std::string(section) + "]";
  const std::size_t headerAt = FindText(text, header);
  if (headerAt == std::string_view::npos) return {};
  const std::size_t sectionLength = section.size();
  const std::size_t nextBracket = FindText(text, "[", headerAt + sectionLength + 1);
  const std::size_t bodyStart = headerAt + sectionLength + 4;
  const std::size_t bodyEnd = nextBracket != std::string_view::npos ? nextBracket : text.size() - 1;
  if (bodyEnd <= bodyStart || bodyStart >= text.size()) return {};
  const std::string_view body = text.substr(bodyStart, bodyEnd - bodyStart);
  if (body.find('=') == std::string_view::npos) return {};

  // The chunks between the "=" of the body, as SplitText cuts them.
  std::vector<std::string_view> chunks;
  for (std::size_t start = 0;;) {
    const std::size_t found = FindText(body, "=", start);
    if (found == std::string_view::npos) {
      if (start < body.size()) chunks.push_back(body.substr(start));
      break;
    }
    chunks.push_back(body.substr(start, found - start));
    start = found + 1;
  }
  // A file that ends with CR LF ends with the last key's value, which is no key.
  const bool endsWithLineBreak = text.size() >= 2 && text.substr(text.size() - 2) == "\r\n";
  std::size_t keyChunks = endsWithLineBreak ? chunks.size() - 1 : chunks.size();
  if (keyChunks < 1) keyChunks = 1;

  std::string joined;
  joined.reserve(chunks.size() * 8);
  for (std::size_t i = 0; i < keyChunks && i < chunks.size(); ++i) {
    const std::string_view chunk = chunks[i];
    const std::size_t lineBreak = chunk.rfind("\r\n");
    if (i > 0) joined += '|';
    joined.append(lineBreak == std::string_view::npos ? chunk : chunk.substr(lineBreak + 2));
  }
  return joined;
}

// How many pieces SplitText would give, without making them.
std::size_t CountPieces(std::string_view text, std::string_view separator) {
  std::size_t count = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t found = FindText(text, separator, start);
    ++count;
    if (found == std::string_view::npos) break;
    start = found + separator.size();
  }
  return count;
}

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
  const std::string joined = JoinedSectionKeys(text, section);
  counted.count = CountPieces(joined, "|");
  if (!counted.stamp.exists) {
    counted.predictable = text.empty();
    return counted;
  }
  const std::string header = "[" + std::string(section) + "]";
  counted.predictable = FindText(text, header) == 0 && FindText(text, "[", header.size()) == std::string::npos &&
                        text.size() >= 2 && text.substr(text.size() - 2) == "\r\n" &&
                        IsNumberedFromOne(SplitText(joined, "|"));
  // Only a count of the text that the stamp belongs to may be kept with it.
  if (counted.predictable && StampOf(path) == counted.stamp) RememberKeyCount(path, counted.stamp, counted.count);
  return counted;
}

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

  std::string value(kReadBufferBytes, '\0');
  const DWORD length = GetPrivateProfileStringA(sectionText.c_str(), keyText.c_str(), defaultText.c_str(), &value[0],
                                                kReadBufferBytes, path.c_str());
  value.resize(length);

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
  WritePrivateProfileStringA(sectionText.c_str(), keyText.c_str(), valueText.c_str(), path.c_str());
  DropCachedValues(path);
  ForgetKeyCount(path);
}

bool DataFileExists(std::string_view fileName) {
  if (!HasDataDir()) return false;
  const DWORD attributes = GetFileAttributesA(DataFilePath(fileName).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void DeleteDataFile(std::string_view fileName) {
  if (!HasDataDir()) return;
  const std::string path = DataFilePath(fileName);
  ExclusiveLock storing(recordStoreLock);
  DeleteFileA(path.c_str());
  DropCachedValues(path);
  ForgetKeyCount(path);
}

void HideDataFile(std::string_view fileName) {
  if (HasDataDir()) SetFileAttributesA(DataFilePath(fileName).c_str(), FILE_ATTRIBUTE_HIDDEN);
}

std::vector<std::string> ListSectionKeysInText(std::string_view text, std::string_view section) {
  return SplitText(JoinedSectionKeys(text, section), "|");
}

std::vector<std::string> ListSectionKeys(std::string_view path, std::string_view section) {
  return ListSectionKeysInText(ReadWholeFile(std::string(path)), section);
}

std::string MessageRecordText(const MessageRecord& record) {
  return record.conversationId + ":" + record.messageId + ":" + record.kind;
}

std::string StoreMessageRecord(std::string_view fileName, std::string_view recordText) {
  if (!HasDataDir()) return "1";
  const std::string path = DataFilePath(fileName);
  ExclusiveLock storing(recordStoreLock);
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
  const std::vector<std::string> fields = SplitText(ReadDataKey(fileName, kRecordSection, idText), ":");
  if (fields.size() < 3) {
    found.result = LookUpResult::Incomplete;
    return found;
  }
  found.result = LookUpResult::Found;
  found.record = MessageRecord{fields[0], fields[1], fields[2]};
  return found;
}
