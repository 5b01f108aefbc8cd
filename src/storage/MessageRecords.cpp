#include "storage/MessageRecords.h"

#include <windows.h>

#include <map>
#include <memory>
#include <optional>

#include "shared/Locks.h"
#include "shared/SwallowedException.h"
#include "shared/UniqueHandle.h"
#include "storage/DataFiles.h"
#include "storage/FileAccess.h"
#include "storage/RecordIndex.h"
#include "support/TextHelpers.h"

namespace {

const std::string kRecordSection = "msgid";
// A change by someone else between our check and our write makes us start over; not forever.
constexpr int kAttempts = 3;

// Stores (count, then write), look-ups and clearing of any record file do not interleave.
SRWLOCK recordLock = SRWLOCK_INIT;

struct RecordFile {
  std::unique_ptr<RecordIndex> index;  // none until first use, and after a change it cannot follow
  FileStamp stamp;                     // the file's, when the index last matched it
  // The profile functions may hold the file in their cache: only once this
  // process has read it through them, which a load and a store never do.
  bool profileUsed = false;
};

std::map<std::string, RecordFile>& Files() {
  static std::map<std::string, RecordFile> files;
  return files;
}

// A fresh index of the file, read in pieces; false when the file cannot be
// read or kept changing while it was read.
bool BuildIndex(const std::string& path, std::unique_ptr<RecordIndex>& built, FileStamp& stamp) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto index = std::make_unique<RecordIndex>(ProfileFunctionsReadUtf8Mark());
    const FileStamp before = StampOf(path);
    if (!ReadFileInPieces(path, [&](std::string_view piece) { index->Feed(piece); })) return false;
    index->Finish();
    const FileStamp after = StampOf(path);
    if (after == before && index->Size() == after.Size()) {
      built = std::move(index);
      stamp = after;
      return true;
    }
  }
  return false;
}

// The other short-ID file's index, built on a thread of its own while this
// thread builds the first: a reply needs both, and a large file takes a while.
struct SiblingBuild {
  std::string path;
  std::unique_ptr<RecordIndex> index;
  FileStamp stamp;
  bool built = false;
};

DWORD WINAPI BuildSibling(void* argument) {
  SiblingBuild& sibling = *static_cast<SiblingBuild*>(argument);
  try {
    sibling.built = BuildIndex(sibling.path, sibling.index, sibling.stamp);
  } catch (...) {
    NoteSwallowedException("MessageRecords: BuildSibling");
    sibling.built = false;
  }
  return 0;
}

std::string SiblingPath(const std::string& path) {
  if (path == DataFilePath(ReplyIdFile)) return DataFilePath(RecallIdFile);
  if (path == DataFilePath(RecallIdFile)) return DataFilePath(ReplyIdFile);
  return {};
}

// The file's index as of now: kept while its size and time stand, else built
// anew from the file in pieces. nullptr when the file cannot be read.
RecordIndex* CurrentIndex(const std::string& path, RecordFile& file) {
  const FileStamp now = StampOf(path);
  if (file.index && file.stamp == now) return file.index.get();
  file.index.reset();  // never two indexes of one file at once
  SiblingBuild sibling;
  sibling.path = SiblingPath(path);
  UniqueHandle helper;
  if (!sibling.path.empty()) {
    RecordFile& other = Files()[sibling.path];
    if (!other.index || other.stamp != StampOf(sibling.path)) {
      other.index.reset();
      // Joined below, before this call returns: it never outlives the call, let alone the plugin.
      helper.Reset(CreateThread(nullptr, 0, BuildSibling, &sibling, 0, nullptr));
    }
  }
  const bool built = BuildIndex(path, file.index, file.stamp);
  if (helper) {
    WaitForSingleObject(helper.Get(), INFINITE);
    helper.Reset();
    if (sibling.built) {
      RecordFile& other = Files()[sibling.path];
      other.index = std::move(sibling.index);
      other.stamp = sibling.stamp;
    }
  }
  return built ? file.index.get() : nullptr;
}

void FlushIfUsed(const std::string& path, RecordFile& file) {
  if (!file.profileUsed) return;
  FlushProfileCache(path);
  file.profileUsed = false;
}

// A file the index cannot read as the profile functions do (UTF-16, a NUL): the
// free key is found by asking them, one key at a time.
std::string StoreIntoUnmodelled(const std::string& path, RecordFile& file, const RecordIndex& index,
                                std::string_view record) {
  std::uint64_t key = index.ScanCount() + 1;
  file.profileUsed = true;
  while (ReadProfileKey(path, kRecordSection, std::to_string(key))) ++key;
  FlushIfUsed(path, file);
  const std::string shortId = std::to_string(key);
  const bool stored = ReplaceWithProfileWrite(path, kRecordSection, shortId, std::string(record));
  file.index.reset();
  return stored ? shortId : std::string();
}

}  // namespace

std::string StoreMessageRecord(std::string_view fileName, std::string_view recordText) {
  if (!IsStorableValue(recordText)) return {};
  if (!HasDataDir()) return "1";
  const std::string path = DataFilePath(fileName);
  ExclusiveLock storing(recordLock);
  RecordFile& file = Files()[path];
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    RecordIndex* index = CurrentIndex(path, file);
    // A file that exists but cannot be read would count as empty and hand out
    // a key that holds a record: nothing is stored then, and no ID given.
    if (!index) return {};
    if (!index->Modelled()) return StoreIntoUnmodelled(path, file, *index, recordText);
    const std::uint64_t key = index->NextFreeKey();
    const std::string shortId = std::to_string(key);
    FlushIfUsed(path, file);
    if (const std::optional<std::string> bytes = index->AppendFor(key, recordText)) {
      const TailCheck check = AppendIfUnchanged(path, index->Size(), index->Tail(), *bytes);
      if (check == TailCheck::Same) {
        index->Feed(*bytes);
        file.stamp = StampOf(path);
        return shortId;
      }
      file.index.reset();
      if (check == TailCheck::Unreadable) return {};
      continue;  // changed by someone else: indexed anew, and tried again
    }
    const bool stored = ReplaceWithProfileWrite(path, kRecordSection, shortId, std::string(recordText));
    file.index.reset();  // indexed anew from the new file at the next use
    if (stored) return shortId;
  }
  return {};
}

LookedUpRecord LookUpMessageRecord(std::string_view fileName, std::string_view idText) {
  LookedUpRecord found;
  if (!HasDataDir()) return found;
  const std::int32_t wanted = TextToInt(idText);
  if (wanted < 1) return found;
  const std::string path = DataFilePath(fileName);
  ExclusiveLock reading(recordLock);
  RecordFile& file = Files()[path];
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    RecordIndex* index = CurrentIndex(path, file);
    if (!index) return found;
    const bool inRange = static_cast<std::uint64_t>(wanted) <= index->ScanCount();
    const IndexedValue value = index->Look(idText);
    std::optional<std::string> text;
    if (value.kind == IndexedValue::Kind::AskProfile) {
      file.profileUsed = true;
      text = ReadProfileKey(path, kRecordSection, std::string(idText));
    } else {
      std::string bytes;
      const std::uint32_t length = value.kind == IndexedValue::Kind::Found ? value.length : 0;
      const TailCheck check = ReadIfUnchanged(path, index->Size(), index->Tail(), value.offset, length, bytes);
      if (check == TailCheck::Unreadable) return found;
      if (check == TailCheck::Changed) {
        file.index.reset();
        continue;
      }
      if (value.kind == IndexedValue::Kind::Found) text = std::move(bytes);
    }
    // Above the key count only a key that holds a record is read: one that a
    // store took above a gap, which must stay reachable.
    if (!inRange && !text) return found;
    const bool complete = ParseMessageRecord(text.value_or(std::string()), found.record);
    found.result = complete ? LookUpResult::Found : inRange ? LookUpResult::Incomplete : LookUpResult::OutOfRange;
    return found;
  }
  return found;
}

std::size_t CountMessageRecords(std::string_view fileName) {
  if (!HasDataDir()) return 0;
  const std::string path = DataFilePath(fileName);
  ExclusiveLock reading(recordLock);
  RecordIndex* index = CurrentIndex(path, Files()[path]);
  if (!index) return 0;
  return index->Modelled() ? index->RecordCount() : index->ScanCount();
}

void ClearMessageRecords(std::string_view fileName) {
  if (!HasDataDir()) return;
  const std::string path = DataFilePath(fileName);
  ExclusiveLock clearing(recordLock);
  RecordFile& file = Files()[path];
  FlushIfUsed(path, file);
  DeleteFileA(path.c_str());
  file.index.reset();
}

void ReleaseMessageRecords() {
  ExclusiveLock releasing(recordLock);
  for (auto& [path, file] : Files()) FlushIfUsed(path, file);
  Files().clear();
}
