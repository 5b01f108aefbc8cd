#pragma once
// The one seam for the short-ID records: forwarded messages in "回复ID.ini" and
// sent replies in "撤回ID.ini", section [msgid], keys 1, 2, 3, ... Commands
// store, look up, count and clear records here and never see how they are kept.
//
// Each file is indexed in memory from its bytes (read in pieces, once, and
// again only after a change by someone else), so that storing and looking up
// cost the same at any size and in any form the file takes. A new record is
// appended as the very bytes the profile functions would write; a file that an
// append cannot serve so (another section after [msgid], say) gets a copy with
// the profile functions' write applied, which then replaces it in one step. A
// file is never rewritten in place: a process killed at any moment leaves every
// record whose short ID was handed out.
#include <cstddef>
#include <string>
#include <string_view>

#include "storage/MessageRecord.h"

// Stores the record under the next free short ID and returns that ID; "" when
// the record is not stored: it would break the file's structure (a CR, LF or
// NUL from the host or the platform), or the file cannot be read or written.
std::string StoreMessageRecord(std::string_view fileName, std::string_view recordText);

enum class LookUpResult { Found, OutOfRange, Incomplete };
struct LookedUpRecord {
  LookUpResult result = LookUpResult::OutOfRange;
  MessageRecord record;
};
// Finds the record a short ID typed by the master names.
LookedUpRecord LookUpMessageRecord(std::string_view fileName, std::string_view idText);

// How many short IDs of the file hold a record; cheap at any size.
std::size_t CountMessageRecords(std::string_view fileName);

// Deletes the file: numbering starts at 1 again.
void ClearMessageRecords(std::string_view fileName);

// Drops the indexes and hands back whatever the profile functions cached of the
// record files, for a plugin being unloaded.
void ReleaseMessageRecords();
