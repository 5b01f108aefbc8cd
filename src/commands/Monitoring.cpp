// Monitoring periods and the forwarding of every other message to the master.
#include "commands/Commands.h"
#include "commands/DataFiles.h"
#include "host/HostApi.h"
#include "plugin/Globals.h"
#include "support/TextHelpers.h"
#include "workers/Workers.h"

namespace {

// Opens and closes a monitoring period and posts other messages into the monitored conversation.
// The existence of config.ini is the on/off state, and its keys name the target conversation. Each
// post also takes the current passive message ID, which is shared state set when a period starts.
constexpr std::size_t kShortenBy = 11;

std::string ForwardedText(const IncomingMessage& message, const std::string& shortId) {
  std::string text;
  text.reserve(message.content.size() + 512);
  if (message.isGroup) {
    text += "───────────────\r\n┃收到群聊消息\r\n───────────────\r\n┃消息来源：\r\n";
    text += ShortIdText(message.conversationId, kShortenBy);
    text += "\r\n┃消息触发者：";
  } else {
    text += "───────────────\r\n┃收到好友消息\r\n───────────────\r\n┃消息触发者：";
  }
  text += ShortIdText(message.senderId, kShortenBy);
  text += "\r\n───────────────\r\n┃消息内容：";
  text += message.content;
  text += "\r\n───────────────\r\n┃可用「回复";
  text += shortId;
  text += "  xxx」来回复\r\n───────────────";
  return text;
}

}  // namespace

void ToggleMonitoring(const IncomingMessage& message) {
  if (DataFileExists(ConfigFile)) {
    // With the file gone, forwarding stops and the next toggle starts a new period.
    DeleteDataFile(ConfigFile);
    EndMonitorTimer();
    ReplyToMessage(message, "结束");
    return;
  }
  // The first write creates the file, which by itself marks the period as on.
  WriteDataKey(ConfigFile, "msg", "from", message.conversationId);
  WriteDataKey(ConfigFile, "状态", "是否为群组", message.isGroup ? "真" : "假");
  ReplacePassiveMsgId(message.messageId);
  RestartMonitorTimer();
  ReplyToMessage(message, "开始");
}

void ForwardMessage(const IncomingMessage& message) {
  if (!DataFileExists(ConfigFile)) return;
  // Checked before storing, so a message that is not posted uses up no short ID.
  if (ReadPassiveMsgId().empty()) return;
  const MessageRecord record{message.conversationId, message.messageId, message.isGroup ? "2" : "1"};
  // Stored before the text is built, because the text quotes the short ID.
  const std::string shortId = StoreMessageRecord(ReplyIdFile, MessageRecordText(record));
  PostToMonitoredConversation(ForwardedText(message, shortId));
}

void PostToMonitoredConversation(std::string_view text) {
  // A missing key reads as empty, which counts as a group.
  const bool privatePeriod = ReadDataKey(ConfigFile, "状态", "是否为群组") == "假";
  SendChatMessage(Host, privatePeriod, ReadDataKey(ConfigFile, "msg", "from"), text, ReadPassiveMsgId());
}
