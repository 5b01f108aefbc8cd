#include "storage/MessageRecords.h"

#include <windows.h>

#include <map>
#include <optional>

#include "shared/Locks.h"
#include "storage/DataFiles.h"
#include "storage/FileAccess.h"
#include "support/TextHelpers.h"

namespace {

const std::string kRecordSection = "msgid";

SRWLOCK recordStoreLock = SRWLOCK_INIT;

// What is known of one short-ID file, under recordStoreLock.
struct RecordIndex {
  bool vouched = false;  // the file is in plain form and has the stamp below
  FileStamp stamp;
  PlainRecordFile records;
  // The profile functions may hold a copy of the file in their cache: true
  // until a flush of ours, and again after any use of them on the file.
  bool profileMayHaveIt = true;
};

std::map<std::string, RecordIndex>& Indexes() {
  static std::map<std::string, RecordIndex> indexes;
  return indexes;
}

// The index of a file, made anew from the file whenever its stamp moved; nullptr
// when the file is not in plain form, cannot be read, or changed while it was read.
RecordIndex* VouchedIndex(const std::string& path) {
  RecordIndex& index = Indexes()[path];
  const FileStamp now = StampOf(path);
  if (index.vouched && index.stamp == now) return &index;
  index.vouched = false;
  index.profileMayHaveIt = true;  // someone else wrote it, maybe through them
  const std::optional<std::string> text = ReadWholeFile(path);
  if (!text || StampOf(path) != now) return nullptr;
  if (!ParsePlainRecordFile(*text, index.records) || index.records.size != now.Size()) return nullptr;
  index.vouched = true;
  index.stamp = now;
  return &index;
}

void FlushIfCached(RecordIndex& index, const std::string& path) {
  if (index.profileMayHaveIt) FlushProfileCache(path);
}

// Appends the record as the profile functions would write it; false when the
// file moved under us (then nothing was written).
bool AppendPlainRecord(RecordIndex& index, const std::string& path, std::uint64_t key, std::string_view record) {
  const std::uint64_t expectedSize = index.records.size;
  const std::string bytes = AppendRecordLine(index.records, key, record);
  FlushIfCached(index, path);
  if (!AppendToFile(path, expectedSize, bytes)) {
    index.vouched = false;  // the line went into the index only: made anew from the file next time
    return false;
  }
  FlushIfCached(index, path);
  index.profileMayHaveIt = false;
  index.stamp = StampOf(path);
  return true;
}

// The profile functions' way, for a file the index cannot vouch for: the key
// count of the scan, then the first key above it that holds no record.
std::string StoreThroughProfile(RecordIndex& index, const std::string& path, std::string_view record) {
  index.vouched = false;
  index.profileMayHaveIt = true;
  // A file that exists but cannot be read would count as empty and hand out a
  // key that holds a record: nothing is stored then, and no ID given.
  const std::optional<std::string> text = ReadWholeFile(path);
  if (!text) return {};
  std::uint64_t key = CountSectionKeysInText(*text, kRecordSection) + 1;
  while (ReadProfileKey(path, kRecordSection, std::to_string(key))) ++key;
  const std::string shortId = std::to_string(key);
  if (!WritePrivateProfileStringA(kRecordSection.c_str(), shortId.c_str(), std::string(record).c_str(), path.c_str())) {
    return {};
  }
  return shortId;
}

// A record's value as the profile functions would read it.
std::string ReadRecordValue(RecordIndex& entry, bool vouched, const std::string& path, std::string_view idText) {
  if (const std::uint64_t key = PlainKeyNumber(idText); vouched && key != 0) {
    const auto found = entry.records.values.find(key);
    if (found == entry.records.values.end()) return {};
    const std::uint32_t length = found->second.length < 10239u ? found->second.length : 10239u;
    if (std::optional<std::string> value = ReadFileRange(path, found->second.offset, length)) return *value;
  }
  // Any other text names its key as the profile functions match it.
  entry.profileMayHaveIt = true;
  return ReadProfileKey(path, kRecordSection, std::string(idText)).value_or(std::string());
}

bool HoldsRecord(RecordIndex& entry, bool vouched, const std::string& path, std::string_view idText) {
  if (const std::uint64_t key = PlainKeyNumber(idText); vouched && key != 0) return entry.records.values.count(key) != 0;
  entry.profileMayHaveIt = true;
  return ReadProfileKey(path, kRecordSection, std::string(idText)).has_value();
}

}  // namespace

SRWLOCK& RecordStoreLock() { return recordStoreLock; }

void ForgetRecordsOf(const std::string& path) {
  RecordIndex& index = Indexes()[path];
  index.vouched = false;
  index.profileMayHaveIt = true;
}

std::string StoreMessageRecord(std::string_view fileName, std::string_view recordText) {
  if (BreaksFileStructure(recordText)) return {};
  if (!HasDataDir()) return "1";
  const std::string path = DataFilePath(fileName);
  ExclusiveLock storing(recordStoreLock);
  RecordIndex& entry = Indexes()[path];
  if (IsPlainRecordValue(recordText)) {
    if (RecordIndex* index = VouchedIndex(path)) {
      const std::uint64_t key = NextFreeKey(index->records);
      if (AppendPlainRecord(*index, path, key, recordText)) return std::to_string(key);
    }
  }
  return StoreThroughProfile(entry, path, recordText);
}

LookedUpRecord LookUpMessageRecord(std::string_view fileName, std::string_view idText) {
  LookedUpRecord found;
  if (!HasDataDir()) return found;
  const std::string path = DataFilePath(fileName);
  ExclusiveLock reading(recordStoreLock);
  RecordIndex& entry = Indexes()[path];
  RecordIndex* index = VouchedIndex(path);
  const std::size_t count =
      index ? index->records.values.size()
            : CountSectionKeysInText(ReadWholeFile(path).value_or(std::string()), kRecordSection);
  const std::int32_t wanted = TextToInt(idText);
  if (wanted < 1) return found;
  const bool inRange = static_cast<std::size_t>(wanted) <= count;
  // Above the key count only a key that holds a record is read: one that a store
  // took above a gap, which must stay reachable.
  if (!inRange && !HoldsRecord(entry, index != nullptr, path, idText)) return found;
  const bool complete = ParseMessageRecord(ReadRecordValue(entry, index != nullptr, path, idText), found.record);
  found.result = complete ? LookUpResult::Found : inRange ? LookUpResult::Incomplete : LookUpResult::OutOfRange;
  return found;
}
