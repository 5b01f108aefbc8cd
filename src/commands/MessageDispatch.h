#pragma once
#include "host/IncomingMessage.h"

// Every chat message, group or private: keeps the monitoring period alive,
// then the first command that takes it runs, or it is forwarded.
void HandleIncomingMessage(const IncomingMessage& message);
