#pragma once
// Inside storage only: the file operations that the data files and the
// short-ID records are built on. Paths are GBK texts, opened through the wide
// functions, so that they name the same file whatever the machine's code page;
// file contents are bytes, never converted here. Every failure is a Win32
// error code (0 for success), for the caller to report.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "shared/UniqueHandle.h"

using FileError = DWORD;

// What a file looked like: size, last write time and change time. The change
// time moves with every change of the contents or of the times themselves, so
// a same-size edit whose write time was put back is still seen.
struct FileStamp {
  bool exists = false;
  std::uint64_t size = 0;
  std::uint64_t written = 0;
  std::uint64_t changed = 0;  // 0 where the file system tells none
  bool operator==(const FileStamp& other) const {
    return exists == other.exists && size == other.size && written == other.written && changed == other.changed;
  }
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// Before Init there is no data folder, and nothing is read or written.
bool HasDataDir();
std::wstring WidePath(const std::string& path);
// Creates every missing folder along the path (which ends in a backslash).
FileError CreateFolderPath(const std::string& path);

// Size, write time and change time through the path alone: one call, no open.
FileStamp StampOfPath(const std::string& path);

// An open file: missing is no error, it is a file that does not exist.
struct OpenedFile {
  UniqueHandle handle;
  FileStamp stamp;
};
FileError OpenForReading(const std::string& path, OpenedFile& file);
// Opens for appending, making the file when it is missing. The handle may
// only append: a write lands at the file's end whatever its offset, so no
// byte before the end can ever be written over.
FileError OpenForAppending(const std::string& path, OpenedFile& file);
FileError StampOfOpen(HANDLE file, FileStamp& stamp);
// The stamp of a file just written through the handle, its times set to now.
FileError StampAfterWrite(HANDLE file, FileStamp& stamp);
// Sets the write and change times of a file just written through the handle
// to now, and says what they were set to; where the file system keeps them as
// set, the file's stamp is then known without asking.
FileError SetWrittenNow(HANDLE file, std::uint64_t& time);
FileError ReadAt(HANDLE file, std::uint64_t offset, std::uint32_t length, std::string& bytes);
// The same into the caller's buffer, which holds at least length bytes.
FileError ReadInto(HANDLE file, std::uint64_t offset, std::uint32_t length, char* into);
// Hands the bytes of [from, to) to the sink in pieces of at most 1 MiB, in
// order; a sink that returns false ends the reading (ERROR_OPERATION_ABORTED).
FileError ReadRange(HANDLE file, std::uint64_t from, std::uint64_t to,
                    const std::function<bool(std::string_view)>& sink);
// Writes the bytes at the end of a file opened for appending.
FileError Append(HANDLE file, std::string_view bytes);
// Cuts the file back to the size, as after an append that stopped part way
// (through a handle of its own: one that may only append cannot cut).
FileError TruncateFile(const std::string& path, std::uint64_t size);
// A whole file of at most maxBytes; a missing one is empty with exists false.
FileError ReadSmallFile(const std::string& path, std::size_t maxBytes, std::string& bytes, FileStamp& stamp);

// A new copy of a file, written beside it and then put in its place in one
// step: a process killed at any moment leaves the old file or the new one.
class StagedFile {
public:
  explicit StagedFile(std::string path);
  ~StagedFile();  // a copy never committed is deleted
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  FileError Create();
  FileError Write(std::string_view bytes);
  // Copies [from, to) of another file, in pieces.
  FileError CopyRange(HANDLE source, std::uint64_t from, std::uint64_t to);
  // Whether the bytes written so far end with a line end (or are none).
  bool AtLineStart() const { return lastByte_ == 0 || lastByte_ == '\n' || lastByte_ == '\r'; }
  // Flushes to disk and closes; the copy can then be read back before Commit.
  FileError Finish();
  const std::string& StagingPath() const { return staging_; }
  // Takes the place of the file, which keeps its attributes (a hidden file
  // stays hidden). Other programs may hold the file for a moment (a virus
  // scanner, the search indexer): sharing refusals are tried again, a few
  // times with growing pauses, half a second in all.
  FileError Commit();

private:
  std::string path_;
  std::string staging_;
  UniqueHandle file_;
  char lastByte_ = 0;
  bool committed_ = false;
};

// The whole contents replaced by the bytes, through a staged copy.
FileError ReplaceContents(const std::string& path, std::string_view bytes);
// Deletes the file; a missing one is no error. Sharing refusals are tried again as in Commit.
FileError DeleteFileAt(const std::string& path);
FileError HideFileAt(const std::string& path);
