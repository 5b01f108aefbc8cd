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

void ReportStorageFailure(std::string_view fileName, unsigned long error) {
  if (error == 0) return;
  const ULONGLONG now = GetTickCount64();
  {
    ExclusiveLock hold(reportLock);
    auto& reports = LastReports();
    const auto last = reports.find(std::string(fileName));
    if (last != reports.end() && now - last->second < kQuietMs) return;
    reports[std::string(fileName)] = now;
  }
  // Outside the lock: the host call may take its time.
  Host.OutputLog("「Lumaret」" + std::string(fileName) + " 保存失败（错误 " + std::to_string(error) + "）");
}
