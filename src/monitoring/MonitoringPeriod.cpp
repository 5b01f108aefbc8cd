#include "monitoring/MonitoringPeriod.h"

#include "shared/Deadline.h"
#include "shared/PluginState.h"
#include "host/HostApi.h"
#include "monitoring/PeriodDurations.h"
#include "storage/DataFiles.h"
#include "workers/TrackedTimer.h"

namespace {

// Exists while a period is open.
constexpr const char* ConfigFile = "config.ini";

GuardedText PassiveMsgId;
TrackedTimer MonitorTimerThread;

constexpr const char* kTrue = "真";
constexpr const char* kFalse = "假";

bool IsPrivatePeriod() { return ReadDataKey(ConfigFile, "状态", "是否为群组") == kFalse; }

std::string PeriodConversation() { return ReadDataKey(ConfigFile, "msg", "from"); }

void EndOnSilence(int isPrivate) {
  // The kind is the one the timer was started for, not what config.ini says now.
  SendChatMessage(Host, isPrivate != 0, PeriodConversation(), "结束", PassiveMsgId.Read());
  DeleteDataFile(ConfigFile);
}

void RestartPeriodTimer(bool isPrivate) {
  MonitorTimerThread.Restart(PeriodLengthMs(isPrivate), EndOnSilence, isPrivate ? 1 : 0);
}

}  // namespace

void ToggleMonitoringPeriod(bool inGroup, std::string_view conversationId, std::string_view replyToId) {
  if (IsMonitoringPeriodOpen()) {
    DeleteDataFile(ConfigFile);
    MonitorTimerThread.End();
    SendChatMessage(Host, !inGroup, conversationId, "结束", replyToId);
    return;
  }
  WriteDataKey(ConfigFile, "msg", "from", conversationId);
  WriteDataKey(ConfigFile, "状态", "是否为群组", inGroup ? kTrue : kFalse);
  PassiveMsgId.Replace(replyToId);
  RestartPeriodTimer(!inGroup);
  SendChatMessage(Host, !inGroup, conversationId, "开始", replyToId);
}

void KeepMonitoringPeriodAlive(std::string_view senderId, bool inGroup, std::string_view messageId) {
  if (!IsMaster(senderId) || !IsMonitoringPeriodOpen()) return;
  if (ReadDataKey(ConfigFile, "状态", "是否为群组") != (inGroup ? kTrue : kFalse)) return;
  RestartPeriodTimer(!inGroup);
  PassiveMsgId.Replace(messageId);
}

bool IsMonitoringPeriodOpen() { return DataFileExists(ConfigFile); }

bool IsForwardingOn() { return IsMonitoringPeriodOpen() && !PassiveMsgId.Read().empty(); }

void PostToMonitoredConversation(std::string_view text) {
  SendChatMessage(Host, IsPrivatePeriod(), PeriodConversation(), text, PassiveMsgId.Read());
}

void StopMonitoringPeriod(const Deadline& deadline) {
  MonitorTimerThread.Stop(deadline.LeftMs());
  DeleteDataFile(ConfigFile);
}
