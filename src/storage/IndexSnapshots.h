#pragma once
// Inside storage only: the snapshot of a large short-ID file's index, kept
// beside the file ("回复ID.ini.index"), so that the first use after a load
// reads the index instead of parsing the whole file. It is only a cache: it
// is used only while the file is exactly as it was when the snapshot was
// taken (size, last write time, change time and last bytes), and whole
// (format, checksums, counts); on any doubt the file is read as ever.
// Deleting it is always safe.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "storage/RecordIndex.h"

class Deadline;
struct FileStamp;
struct OpenedFile;

// Below this size a file is parsed faster than a snapshot pays its way.
constexpr std::uint64_t kSnapshotFromBytes = 1 << 20;

std::string IndexSnapshotPath(const std::string& recordPath);
// The index of the open record file from its snapshot, or nothing.
std::unique_ptr<RecordIndex> LoadIndexSnapshot(const std::string& recordPath, const OpenedFile& record);
// The record count from the snapshot's front alone, or nothing.
std::optional<std::size_t> IndexSnapshotRecordCount(const std::string& recordPath, const OpenedFile& record);
// Writes the index's snapshot, through a staged copy, when the file still
// stands as the index last saw it (`stamp`); gives up, leaving no copy, when
// the deadline passes. Whether a snapshot now matches the file.
bool SaveIndexSnapshot(const std::string& recordPath, const RecordIndex& index, const FileStamp& stamp,
                       const Deadline& deadline);
// 0, or the Win32 error; a missing snapshot is no error.
unsigned long DeleteIndexSnapshot(const std::string& recordPath);
