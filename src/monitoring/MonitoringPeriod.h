#pragma once
// The monitoring period, the one owner of its state: the period file ([msg]
// from, [状态] 是否为群组; its name is written in MonitoringPeriod.cpp alone)
// exists while a period is open; PassiveMsgId is the master's latest message
// there, which every post of the period replies to; the period timer ends the
// period after the master's silence (PeriodDurations.h).
#include <string>
#include <string_view>

// Ends the open period, or opens one in the given conversation, and answers
// "结束" or "开始" there as a reply to replyToId, which a new period keeps as
// PassiveMsgId.
void ToggleMonitoringPeriod(bool inGroup, std::string_view conversationId, std::string_view replyToId);

// A message of the master during a period of the same kind (group or private),
// in whichever conversation, restarts the period timer and becomes PassiveMsgId.
void KeepMonitoringPeriodAlive(std::string_view senderId, bool inGroup, std::string_view messageId);

bool IsMonitoringPeriodOpen();
// Open, and with a message to reply to: what forwarding needs.
bool IsForwardingOn();
// Posts into the period's conversation, as a reply to PassiveMsgId; a post
// refused for the rate limit is resent until it passes, in order.
void PostToMonitoredConversation(std::string_view text);

struct MonitoringPeriodState {
  bool open = false;
  bool privateChat = false;
  std::string conversationId;
  long long timeLeftMs = -1;  // of the period timer; -1 while none is pending
};
MonitoringPeriodState DescribeMonitoringPeriod();

class Deadline;

// Teardown: the period timer ended and its thread waited for until the
// deadline at most; the period forgotten without a word.
void StopMonitoringPeriod(const Deadline& deadline);
