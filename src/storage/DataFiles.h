#pragma once
// The plugin's INI files in DataDir, read and written one key at a time through
// the Windows profile functions; the short-ID records have a seam of their own
// (MessageRecords.h).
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
// False, with nothing written, when there is no data folder yet, the write
// fails, or a name or the value holds CR, LF or NUL (which would plant lines of
// their own). The short-ID files are written only through MessageRecords.h.
bool WriteDataKey(std::string_view fileName, std::string_view section, std::string_view key,
                  std::string_view value);
// Whether a text may go into a data file: none with CR, LF or NUL does.
bool IsStorableText(std::string_view text);
bool DataFileExists(std::string_view fileName);
void DeleteDataFile(std::string_view fileName);
void HideDataFile(std::string_view fileName);

// Key names of a section of a file, by the scan of ListSectionKeysInText.
std::vector<std::string> ListSectionKeys(std::string_view path, std::string_view section);
