#include "commands/MessageDispatch.h"

#include "shared/PluginState.h"
#include "commands/CommandTable.h"
#include "commands/Commands.h"
#include "monitoring/MonitoringPeriod.h"

void HandleIncomingMessage(const IncomingMessage& message) {
  KeepMonitoringPeriodAlive(message.senderId, message.isGroup, message.messageId);
  const CommandRule* rule = MatchCommand(message.content, IsMaster(message.senderId));
  if (rule) {
    rule->handler(message, CommandArgument(*rule, message.content));
  } else {
    ForwardMessage(message);
  }
}
