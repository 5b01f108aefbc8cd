#include "host/StorageFailures.h"

#include <windows.h>

#include <map>
#include <string>

#include "host/HostApi.h"
#include "shared/Locks.h"

namespace {

constexpr ULONGLONG kQuietMs = 60 * 1000;

SRWLOCK reportLock = SRWLOCK_INIT;

std::map<std::string, ULONGLONG>& LastReports() {
  static std::map<std::string, ULONGLONG> reports;
  return reports;
}

}  // namespace

namespace {

// Whether the report of this kind for this file is due: the first, or a minute after the last.
bool Due(const std::string& kindAndFile) {
  const ULONGLONG now = GetTickCount64();
  ExclusiveLock hold(reportLock);
  auto& reports = LastReports();
  const auto last = reports.find(kindAndFile);
  if (last != reports.end() && now - last->second < kQuietMs) return false;
  reports[kindAndFile] = now;
  return true;
}

}  // namespace

void ReportStorageFailure(std::string_view fileName, unsigned long error) {
  if (error == 0 || !Due("w" + std::string(fileName))) return;
  // Outside the lock: the host call may take its time.
  Host.OutputLog("「Lumaret」" + std::string(fileName) + " 保存失败（错误 " + std::to_string(error) + "）");
}

void ReportReadFailure(std::string_view fileName, unsigned long error, std::string_view consequence) {
  if (error == 0 || !Due("r" + std::string(fileName))) return;
  Host.OutputLog("「Lumaret」" + std::string(fileName) + " 读取失败（错误 " + std::to_string(error) + "），" +
                 std::string(consequence));
}
