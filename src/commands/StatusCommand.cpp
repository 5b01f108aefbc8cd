// "状态": how things stand, from what is kept in memory; no file is scanned.
#include <string>

#include "LumaretVersion.h"

#include "commands/Commands.h"
#include "monitoring/MonitoringPeriod.h"
#include "storage/DataFiles.h"
#include "storage/MessageRecords.h"
#include "storage/MuteList.h"
#include "workers/ForwardQueue.h"
#include "workers/EchoCopies.h"

namespace {

std::string PeriodLine() {
  const MonitoringPeriodState period = DescribeMonitoringPeriod();
  if (!period.open) return "监控：未开启";
  std::string line = period.privateChat ? "监控：私聊" : "监控：群聊 " + period.conversationId;
  if (period.timeLeftMs < 0) return line + "，等待主人发言";  // no timer, as after a reload
  const long long seconds = (period.timeLeftMs + 999) / 1000;  // whole seconds, rounded up
  return line + "，剩余 " + std::to_string(seconds) + " 秒";
}

// A count that cannot be had says so: 0 would claim an empty file.
std::string FailedRead(unsigned long error) { return "读取失败（错误 " + std::to_string(error) + "）"; }

std::string CountText(const RecordCount& records) {
  return records.error ? FailedRead(records.error) : std::to_string(records.count) + " 条";
}

}  // namespace

void StatusCommand(const IncomingMessage& message, std::string_view) {
  std::string text = "Lumaret " LUMARET_VERSION_TEXT;
  text += "\r\n" + PeriodLine();
  text += "\r\n回复ID：" + CountText(CountMessageRecords(ReplyIdFile)) + "，撤回ID：" +
          CountText(CountMessageRecords(RecallIdFile));
  const KnownMuteList muted = MutedConversations();
  text += "\r\n屏蔽：" + (muted.known ? std::to_string(muted.conversations.size()) + " 个会话" : FailedRead(muted.error));
  text += "\r\n待发：转发 " + std::to_string(WaitingPostCount()) + " 条，复读 " + std::to_string(PendingEchoCopies()) +
          " 条";
  ReplyToMessageRetrying(message, text);
}
