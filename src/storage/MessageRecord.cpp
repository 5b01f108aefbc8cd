/*
 * Joins a record's three fields with colons and splits such text back.
 */
#include "storage/MessageRecord.h"

#include <vector>

#include "support/TextHelpers.h"

std::string MessageRecordText(const MessageRecord& record) {
  return record.conversationId + ":" + record.messageId + ":" + record.kind;
}

bool ParseMessageRecord(std::string_view text, MessageRecord& record) {
  const std::vector<std::string> fields = SplitText(text, ":");
  // With too few fields record stays untouched; fields past the third are ignored.
  if (fields.size() < 3) return false;
  record = MessageRecord{fields[0], fields[1], fields[2]};
  return true;
}
