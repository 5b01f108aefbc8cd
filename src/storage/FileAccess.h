#pragma once
// Inside storage only: what the data files and the short-ID records share.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A file's size and last write time, the cheap test of whether it changed.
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

FileStamp StampOf(const std::string& path);

// Before Init there is no data folder; a bare file name would make the profile
// functions use the Windows folder instead, so nothing is read or written then.
bool HasDataDir();

// The whole file up to its first NUL; "" for a missing file, nothing when the
// file exists but cannot be read (another program holds it, say).
std::optional<std::string> ReadWholeFile(const std::string& path);
// length bytes from offset, or nothing when they cannot all be read.
std::optional<std::string> ReadFileRange(const std::string& path, std::uint64_t offset, std::uint32_t length);
// Appends the bytes to a file that must be expectedSize bytes long now (0 for a
// missing file, which is made); false, with nothing written, when it is not.
bool AppendToFile(const std::string& path, std::uint64_t expectedSize, std::string_view bytes);
// Replaces the file's contents in one step: the bytes go to a file beside it,
// are flushed to disk, and that file then takes the old one's place, so a
// process killed at any moment leaves either the old contents or the new.
// False, with the old file untouched, when any step fails.
bool ReplaceFileContents(const std::string& path, std::string_view bytes);
// Whether the file can be opened for reading now, as the profile functions open it.
bool CanOpenForReading(const std::string& path);

// One profile read of a key, at most 10239 bytes: the default when the file,
// section or key is missing, or when the file cannot be opened.
std::string ReadProfileValue(const std::string& path, const std::string& section, const std::string& key,
                             const std::string& defaultValue);
// The same, with nothing when the key is missing.
std::optional<std::string> ReadProfileKey(const std::string& path, const std::string& section, const std::string& key);
// Writes the profile functions' cached copy of the file out and drops it, so
// that they and a direct write of ours never hide a change from each other.
void FlushProfileCache(const std::string& path);

// Storing a record (count, then write) must not interleave with another store
// into any short-ID file, nor with the deletion of one.
SRWLOCK& RecordStoreLock();

// Whatever the records keep about a file is dropped after a write or a deletion
// through the data-file functions. The caller holds RecordStoreLock().
void ForgetRecordsOf(const std::string& path);
