#include "commands/MessageDispatch.h"

#include "commands/Commands.h"
#include "commands/DataFiles.h"
#include "host/HostApi.h"
#include "plugin/Globals.h"
#include "support/TextHelpers.h"
#include "workers/Workers.h"

namespace {

std::string TakeText(std::vector<std::string>& texts, std::size_t index) {
  return index < texts.size() ? std::move(texts[index]) : std::string();
}

// A message of the master during a period of the matching kind keeps the
// period alive and becomes what forwards reply to, in whichever conversation
// the master wrote.
void KeepAlive(const IncomingMessage& message) {
  if (!IsMaster(message.senderId)) return;
  if (!DataFileExists(ConfigFile)) return;
  if (ReadDataKey(ConfigFile, "状态", "是否为群组") != (message.isGroup ? "真" : "假")) return;
  RestartMonitorTimer();
  ReplacePassiveMsgId(message.messageId);
}

void Dispatch(const IncomingMessage& message) {
  KeepAlive(message);
  const std::string& content = message.content;
  const bool master = IsMaster(message.senderId);
  if (StartsWith(content, "#设置主人")) {
    if (content == "#设置主人") {
      RequestVerificationCode(message);
    } else {
      AttemptBinding(message);
    }
  } else if (StartsWith(content, "复读")) {
    if (content != "复读") EchoCommand(message);
  } else if (StartsWith(content, "无艾特复读")) {
    if (content == "无艾特复读") {
      ArmMentionFreeEcho(message);
    } else {
      MentionFreeEchoCommand(message);
    }
  } else if (master && content == "监控") {
    ToggleMonitoring(message);
  } else if (master && StartsWith(content, "回复")) {
    ReplyCommand(message);
  } else if (master && StartsWith(content, "撤回")) {
    RecallCommand(message);
  } else if (master && content == "删除所有ID") {
    DeleteAllIdsCommand(message);
  } else if (master && StartsWith(content, "查询")) {
    QueryCommand(message);
  } else {
    ForwardMessage(message);
  }
}

}  // namespace

void ReplyToMessage(const IncomingMessage& message, std::string_view text) {
  SendChatMessage(Host, !message.isGroup, message.conversationId, text, message.messageId);
}

int HandleGroupMessage(std::vector<std::string>& texts) {
  IncomingMessage message;
  message.isGroup = true;
  message.conversationId = TakeText(texts, 1);
  message.senderId = TakeText(texts, 2);
  message.messageId = TakeText(texts, 3);
  message.content = TakeText(texts, 4);
  Dispatch(message);
  return 0;
}

int HandlePrivateMessage(std::vector<std::string>& texts) {
  IncomingMessage message;
  message.isGroup = false;
  message.senderId = TakeText(texts, 1);
  message.conversationId = message.senderId;
  message.messageId = TakeText(texts, 2);
  message.content = TakeText(texts, 3);
  Dispatch(message);
  return 0;
}
