/*
 * Gives the end-to-end tests their file helpers and the life cycle around each test: wipe the data
 * folder, load, initialise and enable the plugin, then print the host calls if the test failed,
 * and unload. The helpers work on the plugin's data folder below the test executable, so tests can
 * plant files before or during a run and read back what the plugin stored. Whatever the plugin
 * sends is read from the calls the simulator recorded.
 */
#include "PluginFixture.h"

#include <windows.h>

#include <cstdio>

#include "host/HostFunctions.h"

namespace e2e {

const char* const kSendGroup = NameOf(HostFunction::SendGroupMessage);
const char* const kSendPrivate = NameOf(HostFunction::SendPrivateMessage);
const char* const kOutputLog = NameOf(HostFunction::OutputLog);
const char* const kAnswer = NameOf(HostFunction::AnswerInteraction);
const char* const kRecallGroup = NameOf(HostFunction::RecallGroupMessage);
const char* const kRecallPrivate = NameOf(HostFunction::RecallPrivateMessage);

std::string DataFolder() { return HostSimulator::ExecutableDir() + "插件数据\\Lumaret\\"; }

std::string DataFilePath(const std::string& name) { return DataFolder() + name; }

// Only files directly in the folder are deleted. A subfolder is skipped, and then the folder
// itself stays too, since RemoveDirectoryA removes only an empty one.
void WipeDataFolder() {
  WIN32_FIND_DATAA found;
  const std::string folder = DataFolder();
  HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::string path = folder + found.cFileName;
    // DeleteFileA refuses a read-only file, so the attributes are reset first.
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
  } while (FindNextFileA(search, &found));
  // The open search holds the folder, so it must end before the folder can be removed.
  FindClose(search);
  RemoveDirectoryA(folder.c_str());
}

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

unsigned long FileAttributes(const std::string& path) { return GetFileAttributesA(path.c_str()); }

// A file that is missing or can't be opened reads as empty text, just like an empty file; use
// FileExists to tell them apart.
std::string ReadFileText(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text(static_cast<std::size_t>(GetFileSize(file, nullptr)), '\0');
  DWORD read = 0;
  if (!text.empty()) ReadFile(file, &text[0], static_cast<DWORD>(text.size()), &read, nullptr);
  CloseHandle(file);
  text.resize(read);
  return text;
}

// CreateDirectoryA makes one level at a time, hence two calls; each fails harmlessly when its
// folder exists. An existing file is replaced whole. A failed ASSERT leaves only this function,
// and the calling test runs on.
void WriteFileText(const std::string& path, const std::string& text) {
  CreateDirectoryA(HostSimulator::ExecutableDir().append("插件数据").c_str(), nullptr);
  CreateDirectoryA(DataFolder().c_str(), nullptr);
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// A missing file, section or key gives an empty string. The buffer includes the terminator, so a
// value is cut at 10239 bytes.
std::string ReadIni(const std::string& file, const std::string& section, const std::string& key) {
  std::string value(10240, '\0');
  const DWORD length = GetPrivateProfileStringA(section.c_str(), key.c_str(), "", &value[0], 10240,
                                                DataFilePath(file).c_str());
  value.resize(length);
  return value;
}

// Creates a missing file but not a missing folder, so the data folder must already exist.
void WriteIni(const std::string& file, const std::string& section, const std::string& key, const std::string& value) {
  WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), DataFilePath(file).c_str());
}

void SleepMs(unsigned ms) { Sleep(ms); }

// Arguments are taken by position; those a call doesn't have stay empty.
std::vector<Sent> SentBy(const HostSimulator& host, const std::string& function) {
  std::vector<Sent> sent;
  for (const HostCall& call : host.CallsTo(function)) {
    Sent one;
    if (call.args.size() > 0) one.target = call.args[0];
    if (call.args.size() > 1) one.content = call.args[1];
    if (call.args.size() > 2) one.third = call.args[2];
    if (call.args.size() > 3) one.replyTo = call.args[3];
    sent.push_back(one);
  }
  return sent;
}

void PluginTest::SetUp() {
  WipeDataFolder();
  host = std::make_unique<HostSimulator>(Options());
  ASSERT_TRUE(host->Load(PluginPath()));
  ASSERT_EQ(host->Init(), 1);
  host->Enable();
}

namespace {

// A failing test shows every host call since it began, in UTF-8, also those
// that a ClearCalls took out of what its checks see (marked where it ran).
void PrintCalls(const HostSimulator& host) {
  const CallHistory history = host.History();
  std::printf("host calls of this test (%u):\n", static_cast<unsigned>(history.leftOut + history.calls.size()));
  if (history.leftOut > 0) std::printf("  (the first %u left out)\n", static_cast<unsigned>(history.leftOut));
  std::size_t nextClear = 0;
  // Goes one past the last call so that a ClearCalls made after it is still marked: with 3 calls,
  // a clear stored as 3 prints at index 3, then the loop breaks.
  for (std::size_t index = 0; index <= history.calls.size(); ++index) {
    while (nextClear < history.clearedBefore.size() && history.clearedBefore[nextClear] == index) {
      std::printf("  ---- ClearCalls: the test's checks see only the calls below\n");
      ++nextClear;
    }
    if (index == history.calls.size()) break;
    const HostCall& call = history.calls[index];
    std::string line = GbkToUtf8Text(call.function) + "(";
    for (std::size_t i = 0; i < call.args.size(); ++i) {
      line += (i ? ", \"" : "\"") + GbkToUtf8Text(call.args[i]) + "\"";
    }
    line += ") -> \"" + GbkToUtf8Text(call.result) + "\"";
    std::string shown;
    for (char c : line) {
      if (c == '\r') {
        shown += "\\r";
      } else if (c == '\n') {
        shown += "\\n";
      } else {
        shown += c;
      }
    }
    std::printf("  %8.1f ms  thread %lu  %s\n", call.atMs, call.threadId, shown.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

// A test may have unloaded the plugin itself, so that is checked first.
void PluginTest::TearDown() {
  if (host && HasFailure()) PrintCalls(*host);
  if (host && host->IsLoaded()) {
    host->Uninit();
    host->Unload();
  }
  host.reset();
}

// Takes two messages: the first makes the plugin print a code of 10 characters, the second sends
// it back.
void PluginTest::BindMaster(const std::string& userId, const std::string& groupId) {
  Group(groupId, userId, "bind-1", "#设置主人");
  const std::string code = host->LatestConsoleCode();
  ASSERT_EQ(code.size(), 10u);
  Group(groupId, userId, "bind-2", "#设置主人" + code);
  host->ClearCalls();
}

}  // namespace e2e
