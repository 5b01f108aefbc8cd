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

std::string NoticeText(const PlatformEvent& event) {
  const std::string user = ShortIdText(event.operatorId, 11);
  const std::string line = "\r\n───────────────";
  if (event.type == "FRIEND_ADD") {
    return "───────────────\r\n┃被添加好友\r\n───────────────\r\n┃添加好友：" + user + line;
  }
  if (event.type == "FRIEND_DEL") {
    return "───────────────\r\n┃被删除好友\r\n───────────────\r\n┃删除好友：" + user + line;
  }
  const std::string group = ShortIdText(event.conversationId, 10);
  const std::string when = DateTimeText(CurrentLocalDateTime());
  if (event.type == "GROUP_ADD_ROBOT") {
    return "───────────────\r\n┃被邀请入群\r\n───────────────\r\n┃群聊ID：\r\n" + group + "\r\n┃邀请ID：" + user +
           "\r\n───────────────\r\n┃邀请时间：\r\n┃" + when + line;
  }
  if (event.type == "GROUP_DEL_ROBOT") {
    return "───────────────\r\n┃被踢出群\r\n───────────────\r\n┃群聊ID：\r\n" + group + "\r\n┃踢出者ID：" + user +
           "\r\n───────────────\r\n┃踢出时间：\r\n┃" + when + line;
  }
  return {};
}

bool IsMembershipEvent(const std::string& type) {
  return type == "FRIEND_ADD" || type == "FRIEND_DEL" || type == "GROUP_ADD_ROBOT" || type == "GROUP_DEL_ROBOT";
}

bool PostMembershipNotice(const PlatformEvent& event) {
  if (!IsMembershipEvent(event.type) || !IsMonitoringPeriodOpen()) return false;
  PostToMonitoredConversation(NoticeText(event));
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
