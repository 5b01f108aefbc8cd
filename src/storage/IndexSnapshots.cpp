/*
 * Keeps a saved copy of a record file's index beside that file, so that a later load can take the
 * index from it. Loading, counting and saving all describe the record file in the same way, by
 * name, size, write and change times and its last bytes, and RecordIndex gets that description
 * along with the snapshot's bytes. Saving replaces the snapshot in one step through a staged copy.
 * Whatever goes wrong ends as no index, no count or false, without an error code; only deleting
 * reports one.
 */
#include "storage/IndexSnapshots.h"

#include <windows.h>

#include "shared/Deadline.h"
#include "storage/FileAccess.h"

namespace {

// The least time a large snapshot is begun with; short of it, the next load parses the file.
constexpr unsigned kLeastTimeToWriteMs = 200;

// A path without a slash is returned whole. The folder is dropped, so the origin does not depend
// on where the file lies.
std::string FileNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

SnapshotOrigin OriginOf(const std::string& recordPath, const FileStamp& stamp) {
  SnapshotOrigin origin;
  origin.name = FileNameOf(recordPath);
  origin.size = stamp.size;
  origin.written = stamp.written;
  origin.changed = stamp.changed;
  return origin;
}

// Only files worth it, on a file system that tells change times.
bool Eligible(const OpenedFile& record) {
  return record.handle && record.stamp.exists && record.stamp.size >= kSnapshotFromBytes && record.stamp.changed != 0;
}

bool TailOf(HANDLE file, std::uint64_t size, std::string& tail) {
  // Taking the smaller of the two keeps size - length from wrapping below zero: 100 bytes are read
  // from offset 84, 10 bytes from offset 0.
  const std::uint64_t length = size < 16 ? size : 16;
  return ReadAt(file, size - length, static_cast<std::uint32_t>(length), tail) == 0;
}

// Reads the next bytes of the file into the buffer, whole or not at all.
class SequentialReader {
public:
  explicit SequentialReader(HANDLE file) : file_(file) {}
  bool Read(char* into, std::size_t length) {
    while (length > 0) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset_);
      at.OffsetHigh = static_cast<DWORD>(offset_ >> 32);
      // One ReadFile call counts in 32 bits, so a longer request goes in steps of at most 1 GiB:
      // 2.5 GiB takes at least three.
      const DWORD ask = static_cast<DWORD>(length < (1u << 30) ? length : (1u << 30));
      DWORD read = 0;
      // A read of 0 bytes is the file's end; without this check a file cut short would keep the
      // loop running forever.
      if (!ReadFile(file_, into, ask, &read, &at) || read == 0) return false;
      into += read;
      length -= read;
      offset_ += read;
    }
    return true;
  }

private:
  HANDLE file_;
  std::uint64_t offset_ = 0;
};

}  // namespace

std::string IndexSnapshotPath(const std::string& recordPath) { return recordPath + ".index"; }

std::unique_ptr<RecordIndex> LoadIndexSnapshot(const std::string& recordPath, const OpenedFile& record) {
  if (!Eligible(record)) return nullptr;
  std::string tail;
  if (!TailOf(record.handle.Get(), record.stamp.size, tail)) return nullptr;
  OpenedFile snapshot;
  // A missing snapshot opens without error but with no handle, so both are tested.
  if (OpenForReading(IndexSnapshotPath(recordPath), snapshot) != 0 || !snapshot.handle) return nullptr;
  SequentialReader reader(snapshot.handle.Get());
  std::unique_ptr<RecordIndex> index = RecordIndex::ReadSnapshot(
      OriginOf(recordPath, record.stamp), tail, snapshot.stamp.size,
      [&](char* into, std::size_t length) { return reader.Read(into, length); });
  // Both files as they were while they were read.
  FileStamp recordNow, snapshotNow;
  // The stamps are taken again through the same handles once the reading is over, so a change made
  // meanwhile discards the index just built.
  if (!index || StampOfOpen(record.handle.Get(), recordNow) != 0 || recordNow != record.stamp ||
      StampOfOpen(snapshot.handle.Get(), snapshotNow) != 0 || snapshotNow != snapshot.stamp) {
    return nullptr;
  }
  return index;
}

std::optional<std::size_t> IndexSnapshotRecordCount(const std::string& recordPath, const OpenedFile& record) {
  if (!Eligible(record)) return std::nullopt;
  std::string tail, front;
  if (!TailOf(record.handle.Get(), record.stamp.size, tail)) return std::nullopt;
  OpenedFile snapshot;
  if (OpenForReading(IndexSnapshotPath(recordPath), snapshot) != 0 || !snapshot.handle ||
      snapshot.stamp.size < RecordIndex::kSnapshotFrontBytes ||
      ReadAt(snapshot.handle.Get(), 0, RecordIndex::kSnapshotFrontBytes, front) != 0) {
    return std::nullopt;
  }
  // The count comes from the snapshot's front bytes alone; no index is built.
  return RecordIndex::SnapshotRecordCount(OriginOf(recordPath, record.stamp), tail, snapshot.stamp.size, front);
}

bool SaveIndexSnapshot(const std::string& recordPath, const RecordIndex& index, const FileStamp& stamp,
                       const Deadline& deadline) {
  if (deadline.LeftMs() < kLeastTimeToWriteMs || !index.Snapshottable()) return false;
  // The snapshot names the file as the file system tells it now, and only when that is what the index saw.
  OpenedFile record;
  std::string tail;
  if (OpenForReading(recordPath, record) != 0 || !Eligible(record) || record.stamp != stamp ||
      record.stamp.size != index.Size() || !TailOf(record.handle.Get(), record.stamp.size, tail) ||
      tail != index.Tail()) {
    return false;
  }
  // The record file is not held open during the writing, which may be long.
  record.handle.Reset();
  StagedFile staged(IndexSnapshotPath(recordPath));
  if (staged.Create() != 0) return false;
  FileError error = 0;
  const bool written = index.WriteSnapshot(OriginOf(recordPath, stamp), [&](std::string_view piece) {
    // Time is looked at between pieces, so a piece already being written is finished first.
    if (deadline.LeftMs() == 0) return false;
    error = staged.Write(piece);
    return error == 0;
  });
  // Commit is reached only after a complete write and flush. On an earlier failure the staged copy
  // is deleted as it goes out of scope, and the previous snapshot stays in place.
  return written && staged.Finish() == 0 && staged.Commit() == 0;
}

unsigned long DeleteIndexSnapshot(const std::string& recordPath) { return DeleteFileAt(IndexSnapshotPath(recordPath)); }
