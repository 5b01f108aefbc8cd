#pragma once
// The pure text rules of the short-ID files: which keys a section holds, the
// exact form the profile functions write them in, and how a record is written
// and read. Portable: no file access here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The header of the section every record lives in, with its line end.
inline constexpr std::string_view kRecordHeader = "[msgid]\r\n";

// A short-ID file in the exact form the profile functions write: the header,
// then only "key=value" lines ended by CR LF, each key a decimal number without
// leading zeros, each value plain (see IsPlainRecordValue). For such a file the
// key scan, the profile functions and a person reading it all agree on every
// key and value, so a record can be found and added without them.
struct PlainRecordFile {
  struct Span {
    std::uint64_t offset = 0;  // of the value's first byte in the file
    std::uint32_t length = 0;
  };
  std::unordered_map<std::uint64_t, Span> values;
  std::uint64_t size = 0;  // bytes of the file
};

// True when the text is in that form (an empty text is: it holds no record).
bool ParsePlainRecordFile(std::string_view text, PlainRecordFile& file);
// Printable ASCII that the profile functions write and read back unchanged and
// that the key scan cannot take for a key or a section: no leading or trailing
// space, none of = [ ] ; | " '.
bool IsPlainRecordValue(std::string_view value);
// A key as that form writes it: 1, 2, ... without leading zeros; 0 otherwise.
std::uint64_t PlainKeyNumber(std::string_view key);
// The lowest free key from the key count on up: the key count plus one unless
// a record already holds that key.
std::uint64_t NextFreeKey(const PlainRecordFile& file);
// Adds the record's line to the form, as appending the returned bytes to the
// file does: the header first for an empty file.
std::string AppendRecordLine(PlainRecordFile& file, std::uint64_t key, std::string_view value);
