#pragma once
// The plugin's INI files in DataDir, read and written one key at a time through
// the Windows profile functions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// File names (GBK).
extern const char* const ConfigFile;        // "config.ini": exists while a monitoring period is on
extern const char* const MasterFile;        // "主人.ini"
extern const char* const EchoFile;          // "复读.ini"
extern const char* const ReplyIdFile;       // "回复ID.ini"
extern const char* const RecallIdFile;      // "撤回ID.ini"

std::string DataFilePath(std::string_view fileName);

// Value of a key, or the default when file, section or key is missing; at most 10239 bytes.
std::string ReadDataKey(std::string_view fileName, std::string_view section, std::string_view key,
                        std::string_view defaultValue = {});
void WriteDataKey(std::string_view fileName, std::string_view section, std::string_view key,
                  std::string_view value);
bool DataFileExists(std::string_view fileName);
void DeleteDataFile(std::string_view fileName);
void HideDataFile(std::string_view fileName);

// Key names of a section, scanned from the file text (see the .cpp for the exact rules).
std::vector<std::string> ListSectionKeys(std::string_view path, std::string_view section);
// The same scan on a text already in memory.
std::vector<std::string> ListSectionKeysInText(std::string_view text, std::string_view section);

struct MessageRecord {
  std::string conversationId;
  std::string messageId;
  std::string kind;  // "1" private, anything else group
  bool IsPrivate() const { return kind == "1"; }
};

std::string MessageRecordText(const MessageRecord& record);

// Stores the record under the next short ID and returns that ID.
std::string StoreMessageRecord(std::string_view fileName, std::string_view recordText);

enum class LookUpResult { Found, OutOfRange, Incomplete };
struct LookedUpRecord {
  LookUpResult result = LookUpResult::OutOfRange;
  MessageRecord record;
};
// Finds the record a short ID typed by the master names.
LookedUpRecord LookUpMessageRecord(std::string_view fileName, std::string_view idText);
