#pragma once
// Forwarded messages and sent replies under short IDs: "回复ID.ini" and
// "撤回ID.ini", section [msgid], keys 1, 2, 3, ...
#include <string>
#include <string_view>

#include "storage/SectionKeys.h"

// Stores the record under the next short ID and returns that ID.
std::string StoreMessageRecord(std::string_view fileName, std::string_view recordText);

enum class LookUpResult { Found, OutOfRange, Incomplete };
struct LookedUpRecord {
  LookUpResult result = LookUpResult::OutOfRange;
  MessageRecord record;
};
// Finds the record a short ID typed by the master names.
LookedUpRecord LookUpMessageRecord(std::string_view fileName, std::string_view idText);
