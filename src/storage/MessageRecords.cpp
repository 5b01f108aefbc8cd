#include "storage/MessageRecords.h"

#include <windows.h>

#include <map>
#include <memory>
#include <optional>

#include "shared/Deadline.h"
#include "shared/Locks.h"
#include "storage/DataFiles.h"
#include "storage/FileAccess.h"
#include "storage/RecordIndex.h"
#include "support/CodePage.h"
#include "support/TextHelpers.h"

namespace {

// A change by someone else between our check and our write makes us start over; not forever.
constexpr int kAttempts = 3;

// Stores (count, then write), look-ups and clearing of any record file do not interleave.
SRWLOCK recordLock = SRWLOCK_INIT;

struct RecordFile {
  std::unique_ptr<RecordIndex> index;  // none until first use, and after a change it cannot follow
  FileStamp stamp;                     // the file's, when the index last matched it
};

std::map<std::string, RecordFile>& Files() {
  static std::map<std::string, RecordFile> files;
  return files;
}

std::unique_ptr<RecordIndex> EmptyIndex() {
  auto index = std::make_unique<RecordIndex>();
  index->Finish();
  return index;
}

// A fresh index of the open file, read in pieces; the file must not change meanwhile.
FileError BuildIndex(HANDLE handle, FileStamp& stamp, std::unique_ptr<RecordIndex>& built) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto index = std::make_unique<RecordIndex>();
    if (const FileError error = ReadRange(handle, 0, stamp.size, [&](std::string_view piece) { index->Feed(piece); })) {
      return error;
    }
    index->Finish();
    FileStamp after;
    if (const FileError error = StampOfOpen(handle, after)) return error;
    if (after == stamp) {
      built = std::move(index);
      return 0;
    }
    stamp = after;
  }
  return ERROR_SHARING_VIOLATION;
}

// The index of the open file as it is now: kept while its stamp stands, else built anew.
FileError CurrentIndex(RecordFile& file, OpenedFile& opened, RecordIndex*& index) {
  index = nullptr;
  if (!opened.handle) {  // a missing file is an empty one
    if (!file.index || file.stamp.exists) {
      file.index = EmptyIndex();
      file.stamp = FileStamp{};
    }
    index = file.index.get();
    return 0;
  }
  if (file.index && file.stamp == opened.stamp) {
    index = file.index.get();
    return 0;
  }
  file.index.reset();  // never two indexes of one file at once
  if (const FileError error = BuildIndex(opened.handle.Get(), opened.stamp, file.index)) return error;
  file.stamp = opened.stamp;
  index = file.index.get();
  return 0;
}

// The one rewrite of a file that an append cannot serve: its pieces copied
// into an appendable form with the new record at the end, the copy read back
// and checked to hold every old record and the new one, and then put in the
// file's place. The checked copy's index becomes the file's.
FileError RewriteWithRecord(const std::string& path, RecordFile& file, OpenedFile& opened, const RecordIndex& index,
                            std::uint64_t key, std::string_view record) {
  const std::optional<std::vector<CopyRange>> plan = index.RewritePlan();
  const std::optional<std::string> lines = index.RecordLines(key, record);
  if (!plan || !lines) return ERROR_UNSUPPORTED_TYPE;
  StagedFile staged(path);
  if (const FileError error = staged.Create()) return error;
  for (const CopyRange& range : *plan) {
    if (const FileError error = staged.CopyRange(opened.handle.Get(), range.from, range.to)) return error;
    if (!staged.AtLineStart()) {
      if (const FileError error = staged.Write("\r\n")) return error;
    }
  }
  if (const FileError error = staged.Write(*lines)) return error;
  if (const FileError error = staged.Finish()) return error;

  RecordIndex added;
  added.Feed(std::string(index.Utf8() ? "\xEF\xBB\xBF" : "") + (index.HasMatchingSection() ? "[msgid]\r\n" : "") +
             *lines);
  added.Finish();
  OpenedFile copy;
  if (const FileError error = OpenForReading(staged.StagingPath(), copy)) return error;
  if (!copy.handle) return ERROR_FILE_NOT_FOUND;
  std::unique_ptr<RecordIndex> reread;
  if (const FileError error = BuildIndex(copy.handle.Get(), copy.stamp, reread)) return error;
  copy.handle.Reset();
  if (!reread->Appendable() || !reread->HoldsValue(key) || reread->RecordCount() != index.RecordCount() + 1 ||
      reread->Digest() != index.Digest() + added.Digest()) {
    return ERROR_FILE_CORRUPT;
  }
  // Changed by someone else while it was copied: the copy would lose that.
  FileStamp now;
  if (const FileError error = StampOfOpen(opened.handle.Get(), now)) return error;
  if (now != opened.stamp) return ERROR_RETRY;
  opened.handle.Reset();  // on Windows no file that is held open can be replaced
  if (const FileError error = staged.Commit()) return error;
  // The copy is now the file: its index stands as long as its stamp does.
  OpenedFile committed;
  if (OpenForReading(path, committed) == 0 && committed.handle && committed.stamp.size == reread->Size()) {
    file.index = std::move(reread);
    file.stamp = committed.stamp;
  }
  return 0;
}

// An append that stopped part way is taken back, so that no half line stays.
void TakeBack(HANDLE handle, std::uint64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  if (SetFilePointerEx(handle, at, nullptr, FILE_BEGIN)) SetEndOfFile(handle);
}

}  // namespace

StoredRecord StoreMessageRecord(std::string_view fileName, std::string_view recordText) {
  StoredRecord stored;
  if (!IsStorableText(recordText)) {
    stored.error = ERROR_INVALID_DATA;
    return stored;
  }
  if (!HasDataDir()) {
    stored.error = ERROR_PATH_NOT_FOUND;
    return stored;
  }
  const std::string path = DataFilePath(fileName);
  ExclusiveLock hold(recordLock);
  RecordFile& file = Files()[path];
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    OpenedFile opened;
    RecordIndex* index = nullptr;
    FileError error = OpenForAppending(path, opened);
    if (!error) error = CurrentIndex(file, opened, index);
    if (error) {
      stored.error = error;
      return stored;
    }
    if (!index->Modelled()) {
      stored.error = ERROR_UNSUPPORTED_TYPE;
      return stored;
    }
    const std::uint64_t key = index->NextFreeKey();
    if (const std::optional<std::string> bytes = index->AppendFor(key, recordText)) {
      error = WriteAt(opened.handle.Get(), index->Size(), *bytes);
      if (error) {
        TakeBack(opened.handle.Get(), index->Size());
        file.index.reset();
        stored.error = error;
        return stored;
      }
      index->Feed(*bytes);
      if (StampAfterWrite(opened.handle.Get(), file.stamp) != 0) file.index.reset();
      stored.shortId = std::to_string(key);
      return stored;
    }
    if (index->Appendable()) {  // the file's UTF-8 cannot hold the text
      stored.error = ERROR_NO_UNICODE_TRANSLATION;
      return stored;
    }
    error = RewriteWithRecord(path, file, opened, *index, key, recordText);
    if (!error) {
      stored.shortId = std::to_string(key);
      return stored;
    }
    file.index.reset();
    stored.error = error;
    if (error != ERROR_RETRY) return stored;
  }
  return stored;
}

LookedUpRecord LookUpMessageRecord(std::string_view fileName, std::string_view idText) {
  LookedUpRecord found;
  if (!HasDataDir()) return found;
  const std::int32_t wanted = TextToInt(idText);
  if (wanted < 1) return found;
  const std::string path = DataFilePath(fileName);
  ExclusiveLock hold(recordLock);
  RecordFile& file = Files()[path];
  OpenedFile opened;
  RecordIndex* index = nullptr;
  if (OpenForReading(path, opened) != 0 || CurrentIndex(file, opened, index) != 0) return found;
  const bool inRange = static_cast<std::uint64_t>(wanted) <= index->ScanCount();
  const IndexedValue value = index->Look(idText);
  std::optional<std::string> text;
  if (value.kind == IndexedValue::Kind::Found) {
    std::string bytes;
    if (ReadAt(opened.handle.Get(), value.offset, value.length, bytes) != 0) return found;
    text = value.utf8 ? Utf8ToGbk(bytes) : std::move(bytes);
  }
  // Above the key count only a key that holds a record is read: one that a
  // store took above a gap, which must stay reachable.
  if (!inRange && !text) return found;
  const bool complete = ParseMessageRecord(text.value_or(std::string()), found.record);
  found.result = complete ? LookUpResult::Found : inRange ? LookUpResult::Incomplete : LookUpResult::OutOfRange;
  return found;
}

std::size_t CountMessageRecords(std::string_view fileName) {
  if (!HasDataDir()) return 0;
  const std::string path = DataFilePath(fileName);
  ExclusiveLock hold(recordLock);
  OpenedFile opened;
  RecordIndex* index = nullptr;
  if (OpenForReading(path, opened) != 0 || CurrentIndex(Files()[path], opened, index) != 0) return 0;
  return index->RecordCount();
}

unsigned long ClearMessageRecords(std::string_view fileName) {
  if (!HasDataDir()) return 0;
  const std::string path = DataFilePath(fileName);
  ExclusiveLock hold(recordLock);
  const FileError error = DeleteFileAt(path);
  Files()[path].index.reset();
  return error;
}

void ReleaseMessageRecords(const Deadline& deadline) {
  // A store stuck behind a file call may hold the lock: the indexes are then
  // left to the process's end rather than waited for beyond the deadline.
  while (!TryAcquireSRWLockExclusive(&recordLock)) {
    if (deadline.LeftMs() == 0) return;
    Sleep(5);
  }
  Files().clear();
  ReleaseSRWLockExclusive(&recordLock);
}
