// libFuzzer target: arbitrary bytes as a short-ID file and as a record. The key
// scan and the record parser must never fail. (The record index is checked
// against the key scan by RecordIndexFuzz.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/MessageRecord.h"
#include "SectionKeys.h"
#include "support/TextHelpers.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

void CheckRecord(const std::string& text) {
  MessageRecord record;
  const bool parsed = ParseMessageRecord(text, record);
  Check(parsed == (SplitText(text, ":").size() >= 3));
  // The kinds written are "1" and "2"; an empty last field is no field when read back.
  if (parsed && record.conversationId.find(':') == std::string::npos &&
      record.messageId.find(':') == std::string::npos && !record.kind.empty()) {
    MessageRecord again;
    Check(ParseMessageRecord(MessageRecordText(record), again));
    Check(again.conversationId == record.conversationId && again.messageId == record.messageId);
  }
  Check(BreaksFileStructure(text) == (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> keys = ListSectionKeysInText(text, "msgid");
  Check(keys.size() == CountSectionKeysInText(text, "msgid"));
  ListSectionKeysInText(text, "");
  CheckRecord(text);
  return 0;
}
