#include "storage/MessageRecords.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "shared/Deadline.h"
#include "shared/Locks.h"
#include "storage/DataFiles.h"
#include "storage/FileAccess.h"
#include "storage/IndexReading.h"
#include "storage/IndexSnapshots.h"
#include "storage/KeptBytes.h"
#include "storage/RecordIndex.h"
#include "support/CodePage.h"
#include "support/TextHelpers.h"

namespace {

// A change by someone else between our check and our write makes us start over; not forever.
constexpr int kAttempts = 3;
// Stores that wait while another is written go into one append together, at most this many.
constexpr std::size_t kMostStoresPerAppend = 64;
// Smaller files are indexed at their first use in a few milliseconds.
constexpr std::uint64_t kPreparedFromBytes = 1u << 20;

// The kept bytes grow backwards only by a look-up of a record at most this
// far before them, with one read that takes in both: no look-up reads more,
// and eight fill the bound.
constexpr std::uint64_t kKeptGrowth = 512u << 10;

// Each file's store lock orders its stores (count, then write), index builds
// and clearing, and is held across their file calls. The state lock guards
// the in-memory indexes and stamps and is held only for moments, never across
// a file call: a look-up reads what it needs from memory, lets go, and reads
// the file on its own, so that it never waits behind another thread's file I/O.
SRWLOCK stateLock = SRWLOCK_INIT;

// A store waiting for its file; whoever appends it says how it went.
struct QueuedStore {
  std::string_view text;
  // What a store cut short answers: only a failed allocation can cut it short.
  StoredRecord stored{std::string(), ERROR_NOT_ENOUGH_MEMORY};
  bool done = false;
};

struct RecordFile {
  std::string path;
  SRWLOCK storeLock = SRWLOCK_INIT;
  // Stores queue here, in the order they came. One thread at a time takes
  // the store lock and appends all that wait, in one write; the others sleep
  // until theirs is done. Eight host threads forwarding at once then cost
  // about one open and one close, not eight, and no one hands the lock on.
  SRWLOCK queueLock = SRWLOCK_INIT;
  CONDITION_VARIABLE queueMoved = CONDITION_VARIABLE_INIT;
  std::vector<QueuedStore*> queued;
  bool appending = false;  // a thread is storing what it took from the queue
  std::unique_ptr<RecordIndex> index;  // none until first use, and after a change it cannot follow
  FileStamp stamp;                     // the file's, when the index last matched it
  // Moves whenever the index is replaced or dropped: offsets taken before it may not hold.
  std::uint64_t generation = 0;
  // After our own append the stamp is the times we set and the size we know,
  // once the file system has shown that it reports them as set; should a
  // stamp so made ever fail to match, the file system is asked from then on.
  bool stampFromTimesSet = false;
  bool timesKeptAsSet = false;
  bool timesNotKept = false;
  FileStamp snapshotMatches;  // the file's, when its snapshot on disk was taken of it
  // The file's bytes [kept.From(), kept.End()) as the index saw them; only
  // while keptValid, which ends with the index.
  KeptBytes kept;
  bool keptValid = false;
  std::atomic<bool> growingKept{false};  // one thread at a time reads older bytes in
};

// Entries are made under the state lock and stay until the plugin is unloaded.
std::map<std::string, RecordFile>& Files() {
  static std::map<std::string, RecordFile> files;
  return files;
}

RecordFile& FileEntry(const std::string& path) {
  ExclusiveLock hold(stateLock);
  RecordFile& file = Files()[path];
  if (file.path.empty()) file.path = path;
  return file;
}

// Called with the file's store lock held: the only writer of its state.
void Publish(RecordFile& file, std::unique_ptr<RecordIndex> index, const FileStamp& stamp) {
  std::unique_ptr<RecordIndex> old;
  KeptBytes oldKept;
  {
    ExclusiveLock hold(stateLock);
    old = std::move(file.index);
    file.index = std::move(index);
    file.stamp = stamp;
    file.stampFromTimesSet = false;
    ++file.generation;
    std::swap(oldKept, file.kept);
    file.keptValid = false;
  }
}  // the old index and bytes are freed outside the lock

void Drop(RecordFile& file) { Publish(file, nullptr, FileStamp{}); }

std::unique_ptr<RecordIndex> EmptyIndex() {
  auto index = std::make_unique<RecordIndex>();
  index->Finish();
  return index;
}

using Stopping = std::function<bool()>;

enum class WithDigest : bool { No, Yes };

// A fresh index of the open file, read in pieces (on a few threads, when it
// is large); the file must not change meanwhile. Given stopping, ends between
// pieces once it says so.
FileError BuildIndex(HANDLE handle, FileStamp& stamp, std::unique_ptr<RecordIndex>& built,
                     const Stopping& stopping = {}, WithDigest withDigest = WithDigest::No) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto index = withDigest == WithDigest::Yes ? std::make_unique<RecordIndex>(RecordIndex::WithDigest{})
                                               : std::make_unique<RecordIndex>();
    if (const FileError readError = FeedIndexFromFile(handle, stamp.size, *index, stopping)) return readError;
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

// The index of the open file as it is now: kept while its stamp stands, else
// built anew. Called with the file's store lock held.
FileError CurrentIndex(RecordFile& file, OpenedFile& opened, RecordIndex*& index, const Stopping& stopping = {}) {
  index = nullptr;
  if (!opened.handle) {  // a missing file is an empty one
    if (!file.index || file.stamp.exists) Publish(file, EmptyIndex(), FileStamp{});
    index = file.index.get();
    return 0;
  }
  if (file.index && file.stamp == opened.stamp) {
    index = file.index.get();
    return 0;
  }
  if (file.index && file.stampFromTimesSet) {  // perhaps only the times moved on: ask from now on
    file.timesKeptAsSet = false;
    file.timesNotKept = true;
  }
  Drop(file);  // never two indexes of one file at once
  std::unique_ptr<RecordIndex> built = LoadIndexSnapshot(file.path, opened);
  if (built) {
    file.snapshotMatches = opened.stamp;
  } else if (const FileError error = BuildIndex(opened.handle.Get(), opened.stamp, built, stopping)) {
    return error;
  }
  Publish(file, std::move(built), opened.stamp);
  index = file.index.get();
  return 0;
}

// After our own append through the handle: the file's times set to now, and
// the stamp that the file now has.
void NoteOwnAppend(RecordFile& file, HANDLE handle, const RecordIndex& index) {
  std::uint64_t setTo = 0;
  const bool set = SetWrittenNow(handle, setTo) == 0;
  FileStamp predicted;
  predicted.exists = true;
  predicted.size = index.Size();
  predicted.written = predicted.changed = setTo;
  FileStamp after = predicted;
  const bool fromTimesSet = set && file.timesKeptAsSet;
  if (!fromTimesSet) {
    // A size other than ours: someone else wrote too, and the index no longer follows the file.
    if (StampOfOpen(handle, after) != 0 || after.size != index.Size()) {
      Drop(file);
      return;
    }
    if (set && !file.timesNotKept && after == predicted) file.timesKeptAsSet = true;
  }
  ExclusiveLock hold(stateLock);
  file.stamp = after;
  file.stampFromTimesSet = fromTimesSet;
}

// The one rewrite of a file that an append cannot serve: its pieces copied
// into an appendable form with the new record at the end, the copy read back
// and checked to hold every old record and the new one, and then put in the
// file's place. The checked copy's index becomes the file's. The old file is
// read once more for the digest of its records, which the file's own index
// does not sum.
FileError RewriteWithRecord(const std::string& path, RecordFile& file, OpenedFile& opened, std::uint64_t key,
                            std::string_view record) {
  std::unique_ptr<RecordIndex> source;
  FileStamp read = opened.stamp;
  if (const FileError error = BuildIndex(opened.handle.Get(), read, source, {}, WithDigest::Yes)) return error;
  if (read != opened.stamp) return ERROR_RETRY;
  const std::optional<std::vector<CopyRange>> plan = source->RewritePlan();
  const std::optional<std::string> lines = source->RecordLines(key, record);
  if (!plan || !lines) return ERROR_UNSUPPORTED_TYPE;
  // What the copy must hold, kept apart so that the old file's index is let
  // go before the copy's is built: at ten million records each is 80 MB of
  // the host's address space.
  RecordIndex added{RecordIndex::WithDigest{}};
  added.Feed(std::string(source->Utf8() ? "\xEF\xBB\xBF" : "") + (source->HasMatchingSection() ? "[msgid]\r\n" : "") +
             *lines);
  added.Finish();
  const std::uint64_t digest = *source->Digest() + *added.Digest();
  const std::size_t records = source->RecordCount() + 1;
  source.reset();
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

  OpenedFile copy;
  if (const FileError error = OpenForReading(staged.StagingPath(), copy)) return error;
  if (!copy.handle) return ERROR_FILE_NOT_FOUND;
  std::unique_ptr<RecordIndex> reread;
  if (const FileError error = BuildIndex(copy.handle.Get(), copy.stamp, reread, {}, WithDigest::Yes)) return error;
  copy.handle.Reset();
  if (!reread->Appendable() || !reread->HoldsValue(key) || reread->RecordCount() != records ||
      *reread->Digest() != digest) {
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
    Publish(file, std::move(reread), committed.stamp);
  } else {
    Drop(file);
  }
  return 0;
}

// Each store from `from` on fails with the error.
void Fail(const std::vector<QueuedStore*>& stores, std::size_t from, FileError error) {
  for (std::size_t i = from; i < stores.size(); ++i) stores[i]->stored = StoredRecord{std::string(), error};
}

// Stores the texts in the order they came, each under the short ID that
// stores of each in turn would give it, all that the file takes as it
// stands in one append. Called with the file's store lock held.
void StoreInOrder(const std::string& path, RecordFile& file, const std::vector<QueuedStore*>& stores) {
  std::size_t next = 0;
  int attempt = 0;
  while (next < stores.size()) {
    OpenedFile opened;
    RecordIndex* index = nullptr;
    FileError error = OpenForAppending(path, opened);
    if (!error) error = CurrentIndex(file, opened, index);
    if (!error && !index->Modelled()) error = ERROR_UNSUPPORTED_TYPE;
    if (error) {
      Fail(stores, next, error);
      return;
    }
    std::vector<std::string_view> texts;
    for (std::size_t i = next; i < stores.size(); ++i) texts.push_back(stores[i]->text);
    std::optional<RecordIndex::Appends> appends;
    {
      ExclusiveLock hold(stateLock);  // the key search notes where it stopped
      appends = index->AppendForEach(texts);
    }
    if (appends) {
      if (!appends->bytes.empty()) {
        // Our append lands where the index ends: the stamp just taken says nobody wrote since.
        error = Append(opened.handle.Get(), appends->bytes);
        if (error) {
          TruncateFile(path, index->Size());  // no half line stays
          Drop(file);
          Fail(stores, next, error);
          return;
        }
        {
          ExclusiveLock hold(stateLock);
          const std::uint64_t before = index->Size();
          index->Feed(appends->bytes);
          if (!file.keptValid) {
            file.kept.StartAt(before);
            file.keptValid = true;
          }
          if (file.kept.End() == before) {
            file.kept.Append(appends->bytes);
            file.kept.KeepAtMost(kKeptRecordBytes);
          } else {
            file.kept.Clear();
            file.keptValid = false;
          }
        }
        NoteOwnAppend(file, opened.handle.Get(), *index);
      }
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::uint64_t key = appends->keys[i];
        // No key: the file's UTF-8 cannot hold the text.
        stores[next + i]->stored = key ? StoredRecord{std::to_string(key), 0}
                                       : StoredRecord{std::string(), ERROR_NO_UNICODE_TRANSLATION};
      }
      return;
    }
    // A file that an append cannot serve is rewritten, with the next text alone.
    std::uint64_t key = 0;
    {
      ExclusiveLock hold(stateLock);
      key = index->NextFreeKey();
    }
    error = RewriteWithRecord(path, file, opened, key, stores[next]->text);
    if (error) Drop(file);
    // Changed by someone else meanwhile: tried again, from the start, a few times.
    if (error == ERROR_RETRY && ++attempt < kAttempts) continue;
    stores[next]->stored = error ? StoredRecord{std::string(), error} : StoredRecord{std::to_string(key), 0};
    ++next;
    attempt = 0;
  }
}

// The store of the text, by whichever thread appends for the file: the first
// to find no one appending takes the store lock and stores all that wait,
// its own among them, a batch at a time until its own is done; the others
// sleep until theirs is.
StoredRecord StoreQueued(const std::string& path, RecordFile& file, std::string_view text) {
  QueuedStore own;
  own.text = text;
  {
    ExclusiveLock hold(file.queueLock);
    file.queued.push_back(&own);
    while (!own.done && file.appending) SleepConditionVariableSRW(&file.queueMoved, &file.queueLock, INFINITE, 0);
    if (own.done) return own.stored;
    file.appending = true;
  }
  std::vector<QueuedStore*> taken;
  // However this ends (a failed allocation included): every store taken is
  // done, none of ours stays queued, and a waiting thread takes over.
  struct HandOver {
    RecordFile& file;
    std::vector<QueuedStore*>& taken;
    QueuedStore& own;
    ~HandOver() {
      {
        ExclusiveLock hold(file.queueLock);
        for (QueuedStore* store : taken) store->done = true;
        file.queued.erase(std::remove(file.queued.begin(), file.queued.end(), &own), file.queued.end());
        file.appending = false;
      }
      WakeAllConditionVariable(&file.queueMoved);
    }
  } handOver{file, taken, own};
  ExclusiveLock storing(file.storeLock);
  for (;;) {
    const bool doneSome = !taken.empty();
    {
      ExclusiveLock hold(file.queueLock);
      for (QueuedStore* store : taken) store->done = true;
      taken.clear();
      if (own.done) break;
      const std::size_t count = std::min(file.queued.size(), kMostStoresPerAppend);
      taken.assign(file.queued.begin(), file.queued.begin() + static_cast<std::ptrdiff_t>(count));
      file.queued.erase(file.queued.begin(), file.queued.begin() + static_cast<std::ptrdiff_t>(count));
    }
    if (doneSome) WakeAllConditionVariable(&file.queueMoved);
    StoreInOrder(path, file, taken);
  }
  return own.stored;
}

}  // namespace

StoredRecord StoreMessageRecord(std::string_view fileName, std::string_view recordText) {
  if (!IsStorableText(recordText)) return StoredRecord{std::string(), ERROR_INVALID_DATA};
  if (!HasDataDir()) return StoredRecord{std::string(), ERROR_PATH_NOT_FOUND};
  const std::string path = DataFilePath(fileName);
  return StoreQueued(path, FileEntry(path), recordText);
}

namespace {

// What a look-up needs of an index, taken from memory.
struct LookUpPlan {
  bool known = false;  // an index stood
  FileStamp stamp;
  std::uint64_t generation = 0;
  bool inRange = false;
  IndexedValue value;
  // Where the kept bytes begin (or, with none kept, the index's size), and
  // how far back they may grow: the value is read in with them when it lies there.
  std::uint64_t keptFrom = 0;
  std::uint64_t keptFloor = 0;
};

void PlanLookUp(const RecordIndex& index, std::string_view idText, std::int32_t wanted, LookUpPlan& plan) {
  plan.inRange = static_cast<std::uint64_t>(wanted) <= index.ScanCount();
  plan.value = index.Look(idText);
}

// Whether bytes at the plan's offsets still read as they did: the file is as
// the index last saw it, and that index is the one the plan was taken from
// (our own appends since move the stamp but no byte before them).
bool StillCurrent(const std::string& path, const LookUpPlan& plan, const FileStamp& now) {
  if (now == plan.stamp) return true;
  SharedLock hold(stateLock);
  const auto found = Files().find(path);
  return found != Files().end() && found->second.index && found->second.generation == plan.generation &&
         found->second.stamp == now;
}

LookedUpRecord Answer(const LookUpPlan& plan, std::optional<std::string> text) {
  LookedUpRecord found;
  // Above the key count only a key that holds a record is read: one that a
  // store took above a gap, which must stay reachable.
  if (!plan.inRange && !text) return found;
  const bool complete = ParseMessageRecord(text.value_or(std::string()), found.record);
  found.result = complete ? LookUpResult::Found : plan.inRange ? LookUpResult::Incomplete : LookUpResult::OutOfRange;
  return found;
}

LookedUpRecord Unreadable(FileError error) {
  LookedUpRecord found;
  found.result = LookUpResult::Unreadable;
  found.error = error;
  return found;
}

std::string AsGbk(const IndexedValue& value, std::string bytes) {
  return value.utf8 ? Utf8ToGbk(bytes) : std::move(bytes);
}

// Reads kKeptGrowth bytes before the kept ones (none below the floor) into
// memory when the plan's value lies among them; they are kept if the file
// stood still meanwhile and no one replaced the index or the bytes. The value
// is then taken from them.
std::optional<std::string> GrowKept(const std::string& path, HANDLE handle, const FileStamp& opened,
                                    const LookUpPlan& plan) {
  const IndexedValue& value = plan.value;
  std::uint64_t from = plan.keptFrom > kKeptGrowth ? plan.keptFrom - kKeptGrowth : 0;
  if (from < plan.keptFloor) from = plan.keptFloor;
  if (value.offset < from || value.offset >= plan.keptFrom) return std::nullopt;
  RecordFile& file = FileEntry(path);
  bool expected = false;
  if (!file.growingKept.compare_exchange_strong(expected, true)) return std::nullopt;
  std::string older;
  FileStamp after;
  const bool read = ReadAt(handle, from, static_cast<std::uint32_t>(plan.keptFrom - from), older) == 0 &&
                    StampOfOpen(handle, after) == 0 && after == opened;
  std::optional<std::string> text;
  if (read) {
    ExclusiveLock hold(stateLock);
    if (file.index && file.generation == plan.generation) {
      if (!file.keptValid && file.index->Size() == plan.keptFrom) {
        file.kept.StartAt(plan.keptFrom);
        file.keptValid = true;
      }
      if (file.keptValid && file.kept.From() == plan.keptFrom) file.kept.Prepend(older);
    }
    if (value.offset + value.length <= plan.keptFrom) {
      text = AsGbk(value, older.substr(static_cast<std::size_t>(value.offset - from), value.length));
    }
  }
  file.growingKept = false;
  return text;
}

// The plan's value read from the open file (a missing file holds none),
// together with the older bytes before those kept when it lies among them.
LookedUpRecord ReadAnswer(const std::string& path, const OpenedFile& opened, const LookUpPlan& plan) {
  if (!opened.handle || plan.value.kind != IndexedValue::Kind::Found) return Answer(plan, std::nullopt);
  if (std::optional<std::string> text = GrowKept(path, opened.handle.Get(), opened.stamp, plan)) {
    return Answer(plan, std::move(text));
  }
  std::string bytes;
  if (const FileError error = ReadAt(opened.handle.Get(), plan.value.offset, plan.value.length, bytes)) {
    return Unreadable(error);
  }
  return Answer(plan, AsGbk(plan.value, std::move(bytes)));
}

}  // namespace

LookedUpRecord LookUpMessageRecord(std::string_view fileName, std::string_view idText) {
  if (!HasDataDir()) return {};
  const std::int32_t wanted = TextToInt(idText);
  if (wanted < 1) return {};
  const std::string path = DataFilePath(fileName);
  // One look at the file's stamp, by path: while it is the one the index last
  // matched, the answer comes from memory, or from one read at a known offset.
  const FileStamp now = StampOfPath(path);
  LookUpPlan plan;
  std::optional<std::string> kept;
  bool fromMemory = false;
  {
    SharedLock hold(stateLock);
    const auto found = Files().find(path);
    if (found != Files().end() && found->second.index) {
      const RecordFile& file = found->second;
      plan.known = true;
      plan.stamp = file.stamp;
      plan.generation = file.generation;
      PlanLookUp(*file.index, idText, wanted, plan);
      const std::uint64_t size = file.index->Size();
      plan.keptFrom = file.keptValid ? file.kept.From() : size;
      plan.keptFloor = size > kKeptRecordBytes ? size - kKeptRecordBytes : 0;
      if (now == plan.stamp) {
        std::string bytes;
        if (plan.value.kind != IndexedValue::Kind::Found) {
          fromMemory = true;
        } else if (file.keptValid && file.kept.Read(plan.value.offset, plan.value.length, bytes)) {
          fromMemory = true;
          kept = std::move(bytes);
        }
      }
    }
  }
  if (fromMemory) {
    if (!kept) return Answer(plan, std::nullopt);
    return Answer(plan, AsGbk(plan.value, std::move(*kept)));
  }
  if (plan.known) {
    OpenedFile opened;
    if (const FileError error = OpenForReading(path, opened)) return Unreadable(error);
    if (StillCurrent(path, plan, opened.stamp)) return ReadAnswer(path, opened, plan);
  }
  // Changed by someone else, or never indexed: the index is built anew first.
  RecordFile& file = FileEntry(path);
  ExclusiveLock storing(file.storeLock);
  OpenedFile opened;
  RecordIndex* index = nullptr;
  FileError error = OpenForReading(path, opened);
  if (!error) error = CurrentIndex(file, opened, index);
  if (error) return Unreadable(error);
  PlanLookUp(*index, idText, wanted, plan);
  plan.keptFrom = plan.keptFloor = 0;  // a new index keeps no bytes yet
  return ReadAnswer(path, opened, plan);
}

RecordCount CountMessageRecords(std::string_view fileName) {
  if (!HasDataDir()) return {};
  const std::string path = DataFilePath(fileName);
  // A count needs no byte of the file: one look at its stamp, by path.
  const FileStamp now = StampOfPath(path);
  {
    SharedLock hold(stateLock);
    const auto found = Files().find(path);
    if (found != Files().end() && found->second.index && found->second.stamp == now) {
      return {found->second.index->RecordCount(), 0};
    }
  }
  RecordFile& file = FileEntry(path);
  if (TryAcquireSRWLockExclusive(&file.storeLock)) {
    ReleaseSRWLockExclusive(&file.storeLock);
  } else {
    // Its index being built (just after a load, say): the snapshot's front may tell the count meanwhile.
    OpenedFile opened;
    if (OpenForReading(path, opened) == 0 && opened.handle) {
      if (const std::optional<std::size_t> count = IndexSnapshotRecordCount(path, opened)) return {*count, 0};
    }
  }
  ExclusiveLock storing(file.storeLock);
  OpenedFile opened;
  RecordIndex* index = nullptr;
  FileError error = OpenForReading(path, opened);
  if (error) return {0, error};
  // Before the file's first use the snapshot's front alone tells the count.
  if (!file.index || file.stamp != opened.stamp) {
    if (const std::optional<std::size_t> count = IndexSnapshotRecordCount(path, opened)) return {*count, 0};
  }
  error = CurrentIndex(file, opened, index);
  if (error) return {0, error};
  return {index->RecordCount(), 0};
}

void PrepareMessageRecords(std::string_view fileName, const std::function<bool()>& stopping) {
  if (!HasDataDir() || stopping()) return;
  const std::string path = DataFilePath(fileName);
  const FileStamp now = StampOfPath(path);
  if (!now.exists || now.size < kPreparedFromBytes) return;
  RecordFile& file = FileEntry(path);
  ExclusiveLock storing(file.storeLock);
  OpenedFile opened;
  RecordIndex* index = nullptr;
  if (OpenForReading(path, opened) == 0 && opened.handle) CurrentIndex(file, opened, index, stopping);
}

unsigned long ClearMessageRecords(std::string_view fileName) {
  if (!HasDataDir()) return 0;
  const std::string path = DataFilePath(fileName);
  RecordFile& file = FileEntry(path);
  ExclusiveLock storing(file.storeLock);
  // The snapshot first: it could never match a new file, but nothing of the old one is kept.
  DeleteIndexSnapshot(path);
  file.snapshotMatches = FileStamp{};
  const FileError error = DeleteFileAt(path);
  // A file that stayed is as it was: its index still stands while its stamp does.
  if (!error) Drop(file);
  return error;
}

void ReleaseMessageRecords(const Deadline& deadline) {
  // A store stuck behind a file call may hold its file's lock: the indexes
  // are then left to the process's end rather than waited for beyond the deadline.
  std::vector<SRWLOCK*> held;
  std::vector<RecordFile*> files;  // entries stay until the plugin is unloaded
  const auto releaseHeld = [&] {
    for (SRWLOCK* lock : held) ReleaseSRWLockExclusive(lock);
  };
  {
    SharedLock hold(stateLock);
    for (auto& entry : Files()) {
      held.push_back(&entry.second.storeLock);
      files.push_back(&entry.second);
    }
  }
  std::size_t taken = 0;
  for (; taken < held.size(); ++taken) {
    while (!TryAcquireSRWLockExclusive(held[taken])) {
      if (deadline.LeftMs() == 0) {
        held.resize(taken);
        releaseHeld();
        return;
      }
      Sleep(5);
    }
  }
  // Each large index that moved on since its snapshot leaves a new one, while the deadline allows.
  for (RecordFile* each : files) {
    RecordFile& file = *each;
    if (file.index && file.stamp.exists && file.stamp != file.snapshotMatches &&
        SaveIndexSnapshot(file.path, *file.index, file.stamp, deadline)) {
      file.snapshotMatches = file.stamp;
    }
  }
  {
    ExclusiveLock hold(stateLock);
    for (auto& entry : Files()) {
      entry.second.index.reset();
      entry.second.stamp = FileStamp{};
      ++entry.second.generation;
      entry.second.kept = KeptBytes{};
      entry.second.keptValid = false;
    }
  }
  releaseHeld();
}
