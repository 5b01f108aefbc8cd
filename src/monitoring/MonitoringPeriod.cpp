#include "monitoring/MonitoringPeriod.h"

#include <string>

#include "shared/Deadline.h"
#include "shared/PluginState.h"
#include "host/HostApi.h"
#include "host/StorageFailures.h"
#include "monitoring/PeriodDurations.h"
#include "storage/DataFiles.h"
#include "workers/ForwardQueue.h"
#include "workers/TrackedTimer.h"

namespace {

// The open period's state; the file exists while a period is open.
constexpr const char* PeriodFile = "config.ini";

GuardedText PassiveMsgId;
TrackedTimer PeriodTimer;

constexpr const char* kTrue = "真";
constexpr const char* kFalse = "假";

bool IsPrivatePeriod() { return ReadDataKey(PeriodFile, "状态", "是否为群组") == kFalse; }

std::string PeriodConversation() { return ReadDataKey(PeriodFile, "msg", "from"); }

std::string PeriodNotChangedAnswer(const char* what, unsigned long error) {
  return std::string(what) + "（错误 " + std::to_string(error) + "），config.ini 被其他程序占用或为只读，请稍后再试";
}

void EndOnSilence(int isPrivate) {
  // The kind is the one the timer was started for, not what the period file says now.
  SendChatMessage(Host, isPrivate != 0, PeriodConversation(), "结束", PassiveMsgId.Read());
  DeleteDataFile(PeriodFile);
}

// Where the notice of posts lost to the rate limit goes: the period open now.
bool CurrentPeriodTarget(SendJob& notice) {
  if (!IsForwardingOn()) return false;
  notice.privateChat = IsPrivatePeriod();
  notice.target = PeriodConversation();
  notice.replyTo = PassiveMsgId.Read();
  return true;
}

void RestartPeriodTimer(bool isPrivate) {
  PeriodTimer.Restart(PeriodLengthMs(isPrivate), EndOnSilence, isPrivate ? 1 : 0);
}

}  // namespace

void ToggleMonitoringPeriod(bool inGroup, std::string_view conversationId, std::string_view replyToId) {
  if (IsMonitoringPeriodOpen()) {
    // A config.ini that stays would keep forwarding on: the period goes on, and the master is told.
    if (const unsigned long error = DeleteDataFile(PeriodFile)) {
      ReportStorageFailure(PeriodFile, error);
      SendChatMessage(Host, !inGroup, conversationId, PeriodNotChangedAnswer("结束失败", error), replyToId);
      return;
    }
    PeriodTimer.End();
    SendChatMessage(Host, !inGroup, conversationId, "结束", replyToId);
    return;
  }
  // A conversation whose ID would plant lines in config.ini gets no period.
  if (!IsStorableText(conversationId)) return;
  unsigned long error = WriteDataKey(PeriodFile, "msg", "from", conversationId);
  if (!error) error = WriteDataKey(PeriodFile, "状态", "是否为群组", inGroup ? kTrue : kFalse);
  if (error) {
    // Half a period written is none: nothing would be forwarded, so none is announced.
    DeleteDataFile(PeriodFile);
    ReportStorageFailure(PeriodFile, error);
    SendChatMessage(Host, !inGroup, conversationId, PeriodNotChangedAnswer("开始失败", error), replyToId);
    return;
  }
  PassiveMsgId.Replace(replyToId);
  RestartPeriodTimer(!inGroup);
  SendChatMessage(Host, !inGroup, conversationId, "开始", replyToId);
}

void KeepMonitoringPeriodAlive(std::string_view senderId, bool inGroup, std::string_view messageId) {
  if (!IsMaster(senderId) || !IsMonitoringPeriodOpen()) return;
  if (ReadDataKey(PeriodFile, "状态", "是否为群组") != (inGroup ? kTrue : kFalse)) return;
  RestartPeriodTimer(!inGroup);
  PassiveMsgId.Replace(messageId);
}

bool IsMonitoringPeriodOpen() { return DataFileExists(PeriodFile); }

bool IsForwardingOn() { return IsMonitoringPeriodOpen() && !PassiveMsgId.Read().empty(); }

void PostToMonitoredConversation(std::string_view text) {
  // Target and reply-to are the ones of now, however long the post has to wait.
  SendInArrivalOrder(SendJob{IsPrivatePeriod(), PeriodConversation(), std::string(text), PassiveMsgId.Read()},
                     CurrentPeriodTarget);
}

MonitoringPeriodState DescribeMonitoringPeriod() {
  MonitoringPeriodState state;
  state.open = IsMonitoringPeriodOpen();
  if (!state.open) return state;
  state.privateChat = IsPrivatePeriod();
  state.conversationId = PeriodConversation();
  state.timeLeftMs = PeriodTimer.TimeLeftMs();
  return state;
}

void StopMonitoringPeriod(const Deadline& deadline) {
  PeriodTimer.Stop(deadline.LeftMs());
  DeleteDataFile(PeriodFile);
}
