#pragma once
// What one short ID names, and the text it is stored as in the short-ID files.
// Portable: no file access here.
#include <string>
#include <string_view>

// Conversation ID ":" message ID ":" kind ("1" private, anything else group).
struct MessageRecord {
  std::string conversationId;
  std::string messageId;
  std::string kind;
  bool IsPrivate() const { return kind == "1"; }
};

std::string MessageRecordText(const MessageRecord& record);
// False when the text has fewer than three fields.
bool ParseMessageRecord(std::string_view text, MessageRecord& record);
