#pragma once
// The pure text rules of the short-ID files: which keys a section holds by the
// key scan, and how a record is written and read. Portable: no file access here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Key names of a section, scanned from the file text. The body starts after the
// header's "]" and its CR LF and ends before the next "["; without one it runs
// to the end less the file's last byte. Every "=" of the body ends a key: the
// key is what follows the chunk's last CR LF.
std::vector<std::string> ListSectionKeysInText(std::string_view text, std::string_view section);
// How many keys that scan finds, without making them.
std::size_t CountSectionKeysInText(std::string_view text, std::string_view section);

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

// A value that would change the structure of the file it is written into.
bool BreaksFileStructure(std::string_view value);
