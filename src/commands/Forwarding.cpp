// The forwarding of every message that no command takes to the master.
#include "commands/Commands.h"
#include "host/StorageFailures.h"
#include "monitoring/MonitoringPeriod.h"
#include "storage/DataFiles.h"
#include "storage/MessageRecords.h"
#include "storage/MuteList.h"
#include "support/TextHelpers.h"

namespace {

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
  text += "\r\n───────────────";
  // Without a stored record there is nothing to reply to: no hint that could
  // not be honoured, and the master is told why.
  if (shortId.empty()) return text + "\r\n┃此消息未能保存短ID，无法回复\r\n───────────────";
  text += "\r\n┃可用「回复";
  text += shortId;
  text += "  xxx」来回复\r\n───────────────";
  return text;
}

}  // namespace

void ForwardMessage(const IncomingMessage& message) {
  if (!IsForwardingOn()) return;
  unsigned long muteListError = 0;
  switch (ConversationMuteState(!message.isGroup, message.conversationId, muteListError)) {
    case MuteState::Muted:
      return;  // no record, no post
    case MuteState::Unknown:
      // Loaded while 屏蔽.ini cannot be read: any message may be of a muted
      // conversation, and the master asked never to see those.
      ReportReadFailure(MuteFile, muteListError, "消息暂不转发");
      return;
    case MuteState::NotMuted:
      break;
  }
  const MessageRecord record{message.conversationId, message.messageId, message.isGroup ? "2" : "1"};
  const StoredRecord stored = StoreMessageRecord(ReplyIdFile, MessageRecordText(record));
  ReportStorageFailure(ReplyIdFile, stored.error);
  PostToMonitoredConversation(ForwardedText(message, stored.shortId));
}
