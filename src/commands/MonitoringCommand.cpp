// "监控": the master opens a monitoring period in this conversation, or ends the open one.
#include "commands/Commands.h"
#include "monitoring/MonitoringPeriod.h"

void ToggleMonitoringCommand(const IncomingMessage& message, std::string_view) {
  ToggleMonitoringPeriod(message.isGroup, message.conversationId, message.messageId);
}
