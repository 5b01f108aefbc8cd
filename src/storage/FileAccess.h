#pragma once
// Inside storage only: the file operations that the data files and the
// short-ID records are built on. Every write of a value into any data file
// passes IsStorableValue first.
#include <windows.h>

#include <cstdint>
#include <functional>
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

// A value, section or key that may go into a data file: one without CR, LF or
// NUL, which would end the line early and plant keys or sections of its own.
bool IsStorableValue(std::string_view text);

// Hands the file's bytes to the sink in pieces of at most 1 MiB, in order.
// False when the file exists but cannot be read; a missing file gives no piece.
bool ReadFileInPieces(const std::string& path, const std::function<void(std::string_view)>& sink);
// The whole file up to its first NUL; "" for a missing file, nothing when the
// file exists but cannot be read (another program holds it, say).
std::optional<std::string> ReadWholeFile(const std::string& path);

// Whether a file still ends as the index of it expects: its size is
// expectedSize and its last bytes are tail.
enum class TailCheck { Same, Changed, Unreadable };
// Reads length bytes from offset after the tail check; the bytes only when it gave Same.
TailCheck ReadIfUnchanged(const std::string& path, std::uint64_t expectedSize, std::string_view tail,
                          std::uint64_t offset, std::uint32_t length, std::string& bytes);
// Appends the bytes after the tail check (a missing file counts as empty and is
// made); nothing is written unless it gave Same.
TailCheck AppendIfUnchanged(const std::string& path, std::uint64_t expectedSize, std::string_view tail,
                            std::string_view bytes);

// Replaces the file's contents in one step: the bytes go to a file beside it,
// are flushed to disk, and that file then takes the old one's place, so a
// process killed at any moment leaves either the old contents or the new.
// False, with the old file untouched, when any step fails.
bool ReplaceFileContents(const std::string& path, std::string_view bytes);
// The same for a profile write: WritePrivateProfileStringA of the key goes to a
// copy of the file beside it, never to the file itself, and the copy then takes
// its place. False, with the file untouched, when a step fails or the file
// changed meanwhile.
bool ReplaceWithProfileWrite(const std::string& path, const std::string& section, const std::string& key,
                             const std::string& value);
// Whether the file can be opened for reading now, as the profile functions open it.
bool CanOpenForReading(const std::string& path);

// One profile read of a key, at most 10239 bytes: the default when the file,
// section or key is missing, or when the file cannot be opened.
std::string ReadProfileValue(const std::string& path, const std::string& section, const std::string& key,
                             const std::string& defaultValue);
// The same, with nothing when the key is missing.
std::optional<std::string> ReadProfileKey(const std::string& path, const std::string& section, const std::string& key);
// Whether this system's profile functions take a leading UTF-8 byte order mark
// as the file's encoding (Wine does); asked once, of a file in the temporary folder.
bool ProfileFunctionsReadUtf8Mark();
// Writes the profile functions' cached copy of the file out and drops it, so
// that they and a direct write of ours never hide a change from each other.
void FlushProfileCache(const std::string& path);
