#include "plugin/Lifecycle.h"

#include <windows.h>

#include <cstring>

#include "LumaretVersion.h"

#include "shared/Deadline.h"
#include "shared/PluginState.h"
#include "echo/MentionFreeEcho.h"
#include "host/HostApi.h"
#include "monitoring/MonitoringPeriod.h"
#include "storage/DataFiles.h"
#include "storage/MessageRecords.h"
#include "support/TextHelpers.h"
#include "workers/EchoCopies.h"
#include "workers/ForwardQueue.h"
#include "workers/RecallAttempts.h"
#include "workers/RecordPreparation.h"

// The version is set in CMakeLists.txt; the version resource shows the same text.
const char* const VersionText = LUMARET_VERSION_TEXT;

namespace {

constexpr std::size_t kHostBufferBytes = 256;
// Uninit never waits longer than this for a thread stuck in a host call.
constexpr unsigned kTeardownWaitMs = 2000;

void WriteHostBuffer(char* buffer, const std::string& text) {
  if (!buffer) return;
  const std::size_t length = text.size() < kHostBufferBytes - 1 ? text.size() : kHostBufferBytes - 1;
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

std::string WideToGbk(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length = static_cast<int>(wide.size());
  const int needed = WideCharToMultiByte(936, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string gbk(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(936, 0, wide.data(), length, &gbk[0], needed, nullptr, nullptr);
  return gbk;
}

// The folder of the host's executable, without a trailing backslash, in GBK
// whatever the machine's code page.
std::string HostExecutableDir() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::size_t lastSlash = path.rfind(L'\\');
  if (lastSlash == std::wstring::npos) return {};
  return WideToGbk(path.substr(0, lastSlash));
}

}  // namespace

bool InitPlugin(char* nameBuffer, char* descriptionBuffer, const std::string& tableJson) {
  PluginName = "Lumaret";
  PluginDescription = "接收群聊及好友消息并转发到主人";
  // Timers of an earlier Init may still read DataDir: it is only ever set, never changed.
  const std::string dataDir = HostExecutableDir() + "\\插件数据\\" + PluginName + "\\";
  if (DataDir != dataDir) DataDir = dataDir;
  WriteHostBuffer(nameBuffer, PluginName);
  WriteHostBuffer(descriptionBuffer, PluginDescription);
  return Host.Load(tableJson);
}

void EnablePlugin() {
  std::string folder = DataDir;
  if (folder.empty()) return;
  if (folder.back() != '\\') folder += '\\';
  CreateDataFolder(folder);
  ReplaceMasterId(ReadDataKey(MasterFile, "主人", "主人"));
  PrepareRecordFilesAhead();
}

// Each unit stops on its own and waits only for what the ones before it left
// of the budget. The timers come first: they wait only while firing, and once
// ended they can fire no more during the workers' wait.
void UninitPlugin() {
  const Deadline deadline(kTeardownWaitMs);
  StopPreparingRecordFiles(deadline);
  StopMonitoringPeriod(deadline);
  StopMentionFreeEcho(deadline);
  StopEchoCopies(deadline);
  StopRecallAttempts(deadline);
  StopForwardQueue(deadline);
  ReleaseMessageRecords(deadline);
}
