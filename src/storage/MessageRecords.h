#pragma once
// The one seam for the short-ID records: forwarded messages in "回复ID.ini" and
// sent replies in "撤回ID.ini", section [msgid], keys 1, 2, 3, ... Commands
// store, look up, count and clear records here and never see how they are kept.
//
// Each file is indexed in memory from its bytes (read in pieces, once, and
// again only after a change by someone else), so that storing and looking up
// cost the same at any size. A new record is appended as one line; a file
// that an append cannot serve (another section after [msgid], a torn last
// line) is copied once into a form that it can, the copy is read back and
// must hold every record plus the new one, and then it replaces the file in
// one step. A file is never rewritten in place: a process killed at any
// moment leaves every record whose short ID was handed out.
//
// The newest bytes of each file are kept in memory too, at most
// kKeptRecordBytes: a look-up of a recent record, while the file's stamp by
// path is the one the index last matched, reads no file at all, and so is
// answered even while another program holds the file without sharing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class Deadline;

// A master replies to and asks about the IDs of the frames just shown, so the
// newest tens of thousands of records are what matter: 4 MiB holds about
// 70,000 lines of 60 bytes (still 40,000 of 100). The plugin lives in a 32-bit
// host process whose 2 GB of address space other plugins share, and two files
// keep bytes; an older record costs one read at a known offset.
constexpr std::uint64_t kKeptRecordBytes = 4u << 20;

#include "storage/MessageRecord.h"

// A store's short ID, or the Win32 error that kept it from being stored
// (ERROR_INVALID_DATA for a text with CR, LF or NUL, ERROR_UNSUPPORTED_TYPE
// for a file in a form that is never written, such as UTF-16).
struct StoredRecord {
  std::string shortId;  // "" when not stored
  unsigned long error = 0;
};
StoredRecord StoreMessageRecord(std::string_view fileName, std::string_view recordText);

// Unreadable: the file could not be read (held by a program that shares no
// reading, access denied), so whether the ID holds a record is not known.
enum class LookUpResult { Found, OutOfRange, Incomplete, Unreadable };
struct LookedUpRecord {
  LookUpResult result = LookUpResult::OutOfRange;
  MessageRecord record;
  unsigned long error = 0;  // the Win32 error, for Unreadable
};
// Finds the record a short ID typed by the master names.
LookedUpRecord LookUpMessageRecord(std::string_view fileName, std::string_view idText);

// How many short IDs of the file hold a record; cheap at any size. A file
// that cannot be read has no count, only the Win32 error that says why.
struct RecordCount {
  std::size_t count = 0;
  unsigned long error = 0;
};
RecordCount CountMessageRecords(std::string_view fileName);

// Indexes a large record file ahead of its first use, from its snapshot or
// its bytes, so that the first look-up or store after a load need not wait
// for it; ends between pieces of the file once stopping says so. For a worker.
void PrepareMessageRecords(std::string_view fileName, const std::function<bool()>& stopping);

// Deletes the file, so that numbering starts at 1 again; the Win32 error when
// it cannot be deleted (held by a program that does not share deletion,
// read-only), with the numbering and the index left as they were.
unsigned long ClearMessageRecords(std::string_view fileName);

// Drops the indexes, for a plugin being unloaded; waits for a store or a
// look-up under way only until the deadline.
void ReleaseMessageRecords(const Deadline& deadline);
