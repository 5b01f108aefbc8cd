#pragma once
// Inside storage only: what the data files and the short-ID records share.
#include <windows.h>

#include <string>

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

// The whole file up to its first NUL; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// Storing a record (count, then write) must not interleave with another store
// into any short-ID file, nor with the deletion of one.
SRWLOCK& RecordStoreLock();

// Whatever the records keep about a file is dropped after a write or a deletion
// through the data-file functions.
void ForgetRecordsOf(const std::string& path);
