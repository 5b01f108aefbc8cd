#include "commands/MessageDispatch.h"

#include "base/PluginState.h"
#include "commands/CommandTable.h"
#include "commands/Commands.h"
#include "host/HostApi.h"
#include "monitoring/MonitoringPeriod.h"

namespace {

std::string TakeText(std::vector<std::string>& texts, std::size_t index) {
  return index < texts.size() ? std::move(texts[index]) : std::string();
}

void Dispatch(const IncomingMessage& message) {
  KeepMonitoringPeriodAlive(message.senderId, message.isGroup, message.messageId);
  const CommandRule* rule = MatchCommand(message.content, IsMaster(message.senderId));
  if (rule) {
    rule->handler(message);
  } else {
    ForwardMessage(message);
  }
}

}  // namespace

void ReplyToMessage(const IncomingMessage& message, std::string_view text) {
  SendChatMessage(Host, !message.isGroup, message.conversationId, text, message.messageId);
}

void IgnoreCommand(const IncomingMessage&) {}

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
