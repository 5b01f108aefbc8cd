#pragma once
// The plugin's small INI files in DataDir (config.ini, 主人.ini, 复读.ini),
// read and written one key at a time through the one model of the data files
// (ProfileText.h); the short-ID records have a seam of their own
// (MessageRecords.h), and so has the mute list (MuteList.h).
#include <string>
#include <string_view>

#include "storage/ProfileText.h"  // IsStorableText: the one rule of what may go into a data file

// File names (GBK).
extern const char* const MasterFile;    // "主人.ini"
extern const char* const ReplyIdFile;   // "回复ID.ini"
extern const char* const RecallIdFile;  // "撤回ID.ini"

std::string DataFilePath(std::string_view fileName);
// Creates every missing folder along the GBK path; 0, or the Win32 error.
unsigned long CreateDataFolder(const std::string& folder);

// While one stands on a thread, each data file is looked at once there (for
// 50 ms at most): its later reads see the file as it was then, or as our own
// writes left it. One message's handling reads config.ini for several keys;
// a change by someone else meanwhile is seen by the next message. Scopes nest.
class DataReadScope {
public:
  DataReadScope();
  ~DataReadScope();
  DataReadScope(const DataReadScope&) = delete;
  DataReadScope& operator=(const DataReadScope&) = delete;
};

// Value of a key, or the default when file, section or key is missing, or the
// file cannot be read; at most 10239 bytes.
std::string ReadDataKey(std::string_view fileName, std::string_view section, std::string_view key,
                        std::string_view defaultValue = {});
// The same, told apart from a file that cannot be read: 0 with the value (empty
// when missing), or the Win32 error.
unsigned long ReadDataKeyChecked(std::string_view fileName, std::string_view section, std::string_view key,
                                 std::string& value);
// 0, or the Win32 error, with nothing written: no data folder yet, a name or
// the value that would break the file (IsStorableText), a file that cannot be
// read (so that nothing it holds is lost), or a failed write. The file is
// changed only where the key stands, its other bytes kept, and replaced in
// one step.
unsigned long WriteDataKey(std::string_view fileName, std::string_view section, std::string_view key,
                           std::string_view value);
bool DataFileExists(std::string_view fileName);
// 0, or the Win32 error; a missing file is no error.
unsigned long DeleteDataFile(std::string_view fileName);
unsigned long HideDataFile(std::string_view fileName);
