#pragma once
// The plugin's INI files in DataDir, read and written one key at a time through
// the Windows profile functions.
#include <string>
#include <string_view>
#include <vector>

// File names (GBK).
extern const char* const MasterFile;    // "主人.ini"
extern const char* const ReplyIdFile;   // "回复ID.ini"
extern const char* const RecallIdFile;  // "撤回ID.ini"

std::string DataFilePath(std::string_view fileName);

// Value of a key, or the default when file, section or key is missing; at most 10239 bytes.
std::string ReadDataKey(std::string_view fileName, std::string_view section, std::string_view key,
                        std::string_view defaultValue = {});
void WriteDataKey(std::string_view fileName, std::string_view section, std::string_view key,
                  std::string_view value);
bool DataFileExists(std::string_view fileName);
void DeleteDataFile(std::string_view fileName);
void HideDataFile(std::string_view fileName);

// Key names of a section of a file, by the scan of ListSectionKeysInText.
std::vector<std::string> ListSectionKeys(std::string_view path, std::string_view section);
