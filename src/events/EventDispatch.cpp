#include "events/EventDispatch.h"

#include "shared/PluginState.h"
#include "echo/MentionFreeEcho.h"
#include "host/HostApi.h"
#include "monitoring/MonitoringPeriod.h"
#include "storage/DataFiles.h"
#include "support/JsonDocument.h"
#include "support/TextHelpers.h"
#include "support/TimeText.h"

namespace {

constexpr const char* kInteraction = "INTERACTION_CREATE";

std::string EventIdFromJson(const std::string& json) {
  JsonDocument document;
  document.Parse(json);
  return document.GetText("id");
}

bool CaptureForMentionFreeEcho(const PlatformEvent& event) {
  if (event.type != kInteraction || event.data != "艾特" || !IsMaster(event.operatorId)) return false;
  if (!IsCaptureArmed()) return false;
  const std::string callbackId = EventIdFromJson(event.json);
  // An id or group that would plant lines in 复读.ini is no capture: the echo stays armed.
  if (!IsStorableText(callbackId) || !IsStorableText(event.conversationId)) return false;
  Host.AnswerInteraction(event.eventId, 0);
  KeepCapturedInteraction(callbackId, event.conversationId);
  return true;
}

// The four membership events and their notices, each written once. A group's
// notice also shows the group and when it happened.
struct MembershipKind {
  const char* type;
  const char* heading;
  const char* userLabel;
  const char* timeLabel;  // nullptr: a friend's notice
};

const MembershipKind kMembershipKinds[] = {
    {"FRIEND_ADD", "┃被添加好友", "┃添加好友：", nullptr},
    {"FRIEND_DEL", "┃被删除好友", "┃删除好友：", nullptr},
    {"GROUP_ADD_ROBOT", "┃被邀请入群", "┃邀请ID：", "┃邀请时间："},
    {"GROUP_DEL_ROBOT", "┃被踢出群", "┃踢出者ID：", "┃踢出时间："},
};

const MembershipKind* MembershipKindOf(const std::string& type) {
  for (const MembershipKind& kind : kMembershipKinds) {
    if (type == kind.type) return &kind;
  }
  return nullptr;
}

std::string NoticeText(const MembershipKind& kind, const PlatformEvent& event) {
  const std::string rule = "───────────────";
  std::string text = rule + "\r\n" + kind.heading + "\r\n" + rule + "\r\n";
  if (kind.timeLabel) text += "┃群聊ID：\r\n" + ShortIdText(event.conversationId, 10) + "\r\n";
  text += kind.userLabel + ShortIdText(event.operatorId, 11);
  if (kind.timeLabel) text += "\r\n" + rule + "\r\n" + kind.timeLabel + "\r\n┃" + DateTimeText(CurrentLocalDateTime());
  return text + "\r\n" + rule;
}

bool PostMembershipNotice(const PlatformEvent& event) {
  const MembershipKind* kind = MembershipKindOf(event.type);
  if (!kind || !IsMonitoringPeriodOpen()) return false;
  PostToMonitoredConversation(NoticeText(*kind, event));
  return true;
}

// The "测试" button toggles a monitoring period as "监控" does, in the
// conversation it was pressed in.
bool ToggleMonitoringByButton(const PlatformEvent& event) {
  if (event.type != kInteraction || event.data != "测试" || !IsMaster(event.operatorId)) return false;
  Host.AnswerInteraction(event.eventId, 0);
  ToggleMonitoringPeriod(!event.InPrivateChat(), event.conversationId, EventIdFromJson(event.json));
  return true;
}

}  // namespace

int DispatchEvent(const PlatformEvent& event) {
  const DataReadScope oneLook;  // each data file looked at once per event
  if (CaptureForMentionFreeEcho(event)) return 1;
  if (PostMembershipNotice(event)) return 0;
  ToggleMonitoringByButton(event);
  return 0;
}
