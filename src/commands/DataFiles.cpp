#include "commands/DataFiles.h"

#include <windows.h>

#include "plugin/Globals.h"
#include "support/TextHelpers.h"

const char* const ConfigFile = "config.ini";
const char* const MasterFile = "主人.ini";
const char* const EchoFile = "复读.ini";
const char* const ReplyIdFile = "回复ID.ini";
const char* const RecallIdFile = "撤回ID.ini";

namespace {

constexpr DWORD kReadBufferBytes = 10240;
constexpr const char* kRecordSection = "msgid";

// Counting and writing a new short ID must not interleave with another store.
SRWLOCK recordStoreLock = SRWLOCK_INIT;

// Before Init there is no data folder; a bare file name would make the profile
// functions use the Windows folder instead, so nothing is read or written then.
bool HasDataDir() { return !DataDir.empty(); }

std::string ReadWholeFile(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < 0x7FFFFFFF) {
    text.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    if (!ReadFile(file, &text[0], static_cast<DWORD>(text.size()), &read, nullptr)) read = 0;
    text.resize(read);
  }
  CloseHandle(file);
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

}  // namespace

std::string DataFilePath(std::string_view fileName) { return DataDir + std::string(fileName); }

std::string ReadDataKey(std::string_view fileName, std::string_view section, std::string_view key,
                        std::string_view defaultValue) {
  if (!HasDataDir() || fileName.empty() || section.empty() || key.empty()) return {};
  const std::string path = DataFilePath(fileName);
  const std::string sectionText(section), keyText(key), defaultText(defaultValue);
  std::string value(kReadBufferBytes, '\0');
  const DWORD length = GetPrivateProfileStringA(sectionText.c_str(), keyText.c_str(), defaultText.c_str(), &value[0],
                                                kReadBufferBytes, path.c_str());
  value.resize(length);
  return value;
}

void WriteDataKey(std::string_view fileName, std::string_view section, std::string_view key,
                  std::string_view value) {
  if (!HasDataDir() || fileName.empty() || section.empty() || key.empty()) return;
  const std::string path = DataFilePath(fileName);
  const std::string sectionText(section), keyText(key), valueText(value);
  WritePrivateProfileStringA(sectionText.c_str(), keyText.c_str(), valueText.c_str(), path.c_str());
}

bool DataFileExists(std::string_view fileName) {
  if (!HasDataDir()) return false;
  const DWORD attributes = GetFileAttributesA(DataFilePath(fileName).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void DeleteDataFile(std::string_view fileName) {
  if (HasDataDir()) DeleteFileA(DataFilePath(fileName).c_str());
}

void HideDataFile(std::string_view fileName) {
  if (HasDataDir()) SetFileAttributesA(DataFilePath(fileName).c_str(), FILE_ATTRIBUTE_HIDDEN);
}

std::vector<std::string> ListSectionKeysInText(std::string_view text, std::string_view section) {
  const std::string header = "[" + std::string(section) + "]";
  const std::size_t headerAt = FindText(text, header);
  if (headerAt == std::string_view::npos) return {};
  const std::size_t sectionLength = section.size();
  // The body starts after the header's "]" and its CR LF, and ends before the
  // next "["; without one it runs to the end less the file's last byte.
  const std::size_t nextBracket = FindText(text, "[", headerAt + sectionLength + 1);
  const std::size_t bodyStart = headerAt + sectionLength + 4;
  const std::size_t bodyEnd = nextBracket != std::string_view::npos ? nextBracket
                              : text.empty()                       ? 0
                                                                   : text.size() - 1;
  if (bodyEnd <= bodyStart || bodyStart >= text.size()) return {};
  const std::string_view body = text.substr(bodyStart, bodyEnd - bodyStart);
  if (body.find('=') == std::string_view::npos) return {};

  const std::vector<std::string> chunks = SplitText(body, "=");
  const bool endsWithLineBreak = text.size() >= 2 && text.substr(text.size() - 2) == "\r\n";
  std::size_t keyChunks = endsWithLineBreak ? chunks.size() - 1 : chunks.size();
  if (keyChunks < 1) keyChunks = 1;

  std::string joined;
  for (std::size_t i = 0; i < keyChunks && i < chunks.size(); ++i) {
    const std::string& chunk = chunks[i];
    const std::size_t lineBreak = chunk.rfind("\r\n");
    if (i > 0) joined += '|';
    joined.append(lineBreak == std::string::npos ? chunk : chunk.substr(lineBreak + 2));
  }
  return SplitText(joined, "|");
}

std::vector<std::string> ListSectionKeys(std::string_view path, std::string_view section) {
  const std::string pathText(path);
  const DWORD attributes = GetFileAttributesA(pathText.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return ListSectionKeysInText(ReadWholeFile(pathText), section);
}

std::string MessageRecordText(const MessageRecord& record) {
  return record.conversationId + ":" + record.messageId + ":" + record.kind;
}

std::string StoreMessageRecord(std::string_view fileName, std::string_view recordText) {
  AcquireSRWLockExclusive(&recordStoreLock);
  std::string shortId;
  try {
    const std::size_t count = HasDataDir() ? ListSectionKeys(DataFilePath(fileName), kRecordSection).size() : 0;
    shortId = std::to_string(count + 1);
    WriteDataKey(fileName, kRecordSection, shortId, recordText);
  } catch (...) {
    ReleaseSRWLockExclusive(&recordStoreLock);
    throw;
  }
  ReleaseSRWLockExclusive(&recordStoreLock);
  return shortId;
}

LookedUpRecord LookUpMessageRecord(std::string_view fileName, std::string_view idText) {
  LookedUpRecord found;
  if (!HasDataDir()) return found;
  const std::size_t count = ListSectionKeys(DataFilePath(fileName), kRecordSection).size();
  const std::int32_t wanted = TextToInt(idText);
  if (wanted < 1 || static_cast<std::size_t>(wanted) > count) return found;
  const std::vector<std::string> fields = SplitText(ReadDataKey(fileName, kRecordSection, idText), ":");
  if (fields.size() < 3) {
    found.result = LookUpResult::Incomplete;
    return found;
  }
  found.result = LookUpResult::Found;
  found.record = MessageRecord{fields[0], fields[1], fields[2]};
  return found;
}
