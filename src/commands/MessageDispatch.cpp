#include "commands/MessageDispatch.h"

#include "shared/PluginState.h"
#include "commands/CommandTable.h"
#include "commands/Commands.h"
#include "monitoring/MonitoringPeriod.h"
#include "storage/DataFiles.h"

void HandleIncomingMessage(const IncomingMessage& message) {
  // config.ini is read for several keys on the way: looked at once.
  const DataReadScope oneLook;
  KeepMonitoringPeriodAlive(message.senderId, message.isGroup, message.messageId);
  const CommandRule* rule = MatchCommand(message.content, IsMaster(message.senderId));
  if (rule) {
    rule->handler(message, CommandArgument(*rule, message.content));
  } else {
    ForwardMessage(message);
  }
}
