#include "storage/FileAccess.h"

#include "shared/PluginState.h"
#include "shared/UniqueHandle.h"
#include "storage/SectionKeys.h"

namespace {

constexpr DWORD kReadBufferBytes = 10240;
constexpr DWORD kPieceBytes = 1 << 20;

// The profile functions open files for reading with these sharing rights.
HANDLE OpenForReading(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

bool ReadAt(HANDLE file, std::uint64_t offset, std::uint32_t length, std::string& bytes) {
  bytes.assign(length, '\0');
  if (length == 0) return true;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  return ReadFile(file, &bytes[0], length, &read, &at) && read == length;
}

bool SizeOf(HANDLE file, std::uint64_t& size) {
  LARGE_INTEGER value{};
  if (!GetFileSizeEx(file, &value) || value.QuadPart < 0) return false;
  size = static_cast<std::uint64_t>(value.QuadPart);
  return true;
}

TailCheck CheckTail(HANDLE file, std::uint64_t expectedSize, std::string_view tail) {
  std::uint64_t size = 0;
  if (!SizeOf(file, size)) return TailCheck::Unreadable;
  if (size != expectedSize || tail.size() > size) return TailCheck::Changed;
  std::string last;
  if (!ReadAt(file, size - tail.size(), static_cast<std::uint32_t>(tail.size()), last)) return TailCheck::Unreadable;
  return last == tail ? TailCheck::Same : TailCheck::Changed;
}

// Flushes the staged file to disk and puts it in the place of path in one step.
bool CommitStaged(const std::string& staging, const std::string& path) {
  {
    UniqueHandle file(CreateFileA(staging.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file || !FlushFileBuffers(file.Get())) {
      DeleteFileA(staging.c_str());
      return false;
    }
  }
  if (MoveFileExA(staging.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  DeleteFileA(staging.c_str());
  return false;
}

std::string StagingPath(const std::string& path) { return path + ".new"; }

}  // namespace

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
    stamp.exists = true;
    stamp.written = data.ftLastWriteTime;
    stamp.sizeHigh = data.nFileSizeHigh;
    stamp.sizeLow = data.nFileSizeLow;
  }
  return stamp;
}

bool HasDataDir() { return !DataDir.empty(); }

bool IsStorableValue(std::string_view text) { return !BreaksFileStructure(text); }

bool ReadFileInPieces(const std::string& path, const std::function<void(std::string_view)>& sink) {
  UniqueHandle file(OpenForReading(path));
  if (!file) return IsMissing(GetLastError());
  std::string piece(kPieceBytes, '\0');
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.Get(), &piece[0], kPieceBytes, &read, nullptr)) return false;
    if (read == 0) return true;
    sink(std::string_view(piece.data(), read));
  }
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::string text;
  if (!ReadFileInPieces(path, [&](std::string_view piece) { text.append(piece); })) return std::nullopt;
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

TailCheck ReadIfUnchanged(const std::string& path, std::uint64_t expectedSize, std::string_view tail,
                          std::uint64_t offset, std::uint32_t length, std::string& bytes) {
  UniqueHandle file(OpenForReading(path));
  if (!file) {
    if (!IsMissing(GetLastError())) return TailCheck::Unreadable;
    bytes.clear();
    return expectedSize == 0 ? TailCheck::Same : TailCheck::Changed;  // a missing file reads as empty
  }
  const TailCheck check = CheckTail(file.Get(), expectedSize, tail);
  if (check != TailCheck::Same) return check;
  return ReadAt(file.Get(), offset, length, bytes) ? TailCheck::Same : TailCheck::Unreadable;
}

TailCheck AppendIfUnchanged(const std::string& path, std::uint64_t expectedSize, std::string_view tail,
                            std::string_view bytes) {
  UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          expectedSize == 0 ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return IsMissing(GetLastError()) ? TailCheck::Changed : TailCheck::Unreadable;
  const TailCheck check = CheckTail(file.Get(), expectedSize, tail);
  if (check != TailCheck::Same) return check;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(expectedSize);
  at.OffsetHigh = static_cast<DWORD>(expectedSize >> 32);
  DWORD written = 0;
  if (!WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, &at) ||
      written != bytes.size()) {
    return TailCheck::Unreadable;
  }
  return TailCheck::Same;
}

bool ReplaceFileContents(const std::string& path, std::string_view bytes) {
  const std::string staging = StagingPath(path);
  bool written = false;
  {
    UniqueHandle file(CreateFileA(staging.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD count = 0;
    written = WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr) &&
              count == bytes.size();
  }
  if (!written) {
    DeleteFileA(staging.c_str());
    return false;
  }
  return CommitStaged(staging, path);
}

bool ReplaceWithProfileWrite(const std::string& path, const std::string& section, const std::string& key,
                             const std::string& value) {
  if (!IsStorableValue(section) || !IsStorableValue(key) || !IsStorableValue(value)) return false;
  const std::string staging = StagingPath(path);
  const FileStamp before = StampOf(path);
  if (before.exists) {
    if (!CopyFileA(path.c_str(), staging.c_str(), FALSE)) return false;
    SetFileAttributesA(staging.c_str(), FILE_ATTRIBUTE_NORMAL);
  } else {
    DeleteFileA(staging.c_str());
  }
  const bool written = WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), staging.c_str());
  // The copy is the file the profile functions now hold: out of their cache
  // before it takes the record file's place.
  FlushProfileCache(staging);
  if (!written || StampOf(path) != before) {
    DeleteFileA(staging.c_str());
    return false;
  }
  return CommitStaged(staging, path);
}

bool CanOpenForReading(const std::string& path) {
  const UniqueHandle file(OpenForReading(path));
  return file || IsMissing(GetLastError());
}

std::string ReadProfileValue(const std::string& path, const std::string& section, const std::string& key,
                             const std::string& defaultValue) {
  std::string value(kReadBufferBytes, '\0');
  const DWORD length = GetPrivateProfileStringA(section.c_str(), key.c_str(), defaultValue.c_str(), &value[0],
                                                kReadBufferBytes, path.c_str());
  value.resize(length);
  return value;
}

std::optional<std::string> ReadProfileKey(const std::string& path, const std::string& section, const std::string& key) {
  // A default that no stored value can be: values hold no control characters.
  static const std::string kMissing = "\x01";
  std::string value = ReadProfileValue(path, section, key, kMissing);
  if (value == kMissing) return std::nullopt;
  return value;
}

bool ProfileFunctionsReadUtf8Mark() {
  static const bool reads = [] {
    char folder[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathA(MAX_PATH, folder);
    if (length == 0 || length > MAX_PATH) return true;
    const std::string probe = std::string(folder) + "lumaret-mark-" + std::to_string(GetCurrentProcessId()) + ".ini";
    if (!ReplaceFileContents(probe, "\xEF\xBB\xBF[probe]\r\nkey=value\r\n")) return true;
    const bool found = ReadProfileValue(probe, "probe", "key", "") == "value";
    FlushProfileCache(probe);
    DeleteFileA(probe.c_str());
    return found;
  }();
  return reads;
}

void FlushProfileCache(const std::string& path) {
  // The documented flush: null section, key and value. Windows keeps the most
  // recently used file cached and would otherwise serve (and write back) what it
  // read before our write; Wine checks the file's time instead, and takes this
  // as a flush of its copy as well.
  WritePrivateProfileStringA(nullptr, nullptr, nullptr, path.c_str());
}
