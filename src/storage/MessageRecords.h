#pragma once
// Forwarded messages and sent replies under short IDs: "回复ID.ini" and
// "撤回ID.ini", section [msgid], keys 1, 2, 3, ...
//
// A file in the exact form the profile functions write is indexed in memory,
// checked against its size and time at every use, and a new record is appended
// as the very bytes the profile functions would write; any other file, or one
// that cannot be vouched for, is read and written through the profile
// functions. Either way a new record never takes a key that holds one.
#include <cstddef>
#include <string>
#include <string_view>

#include "storage/SectionKeys.h"

// Stores the record under the next free short ID and returns that ID; "" when
// the record is not stored: it would break the file's structure (a CR, LF or
// NUL from the host or the platform), or the file cannot be read or written.
std::string StoreMessageRecord(std::string_view fileName, std::string_view recordText);

enum class LookUpResult { Found, OutOfRange, Incomplete };
struct LookedUpRecord {
  LookUpResult result = LookUpResult::OutOfRange;
  MessageRecord record;
};
// How many short IDs hold a record: from the index when it vouches for the
// file (then without reading it), else by one key scan of the file.
std::size_t CountMessageRecords(std::string_view fileName);

// Finds the record a short ID typed by the master names.
LookedUpRecord LookUpMessageRecord(std::string_view fileName, std::string_view idText);
