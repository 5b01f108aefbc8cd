#pragma once
// The chat commands; each answers through the shared answer path.
#include "commands/Answer.h"
#include "host/IncomingMessage.h"

void RequestVerificationCode(const IncomingMessage& message);
void AttemptBinding(const IncomingMessage& message);

void EchoCommand(const IncomingMessage& message);
void ArmMentionFreeEcho(const IncomingMessage& message);
void MentionFreeEchoCommand(const IncomingMessage& message);
// "复读" alone: taken, and answered with nothing.
void IgnoreCommand(const IncomingMessage& message);

void ToggleMonitoringCommand(const IncomingMessage& message);
// Every message that no command takes: posted into the monitored conversation
// while a period is on.
void ForwardMessage(const IncomingMessage& message);

void ReplyCommand(const IncomingMessage& message);
void RecallCommand(const IncomingMessage& message);
void DeleteAllIdsCommand(const IncomingMessage& message);
void QueryCommand(const IncomingMessage& message);

void MuteCommand(const IncomingMessage& message);
void UnmuteCommand(const IncomingMessage& message);
void UnmuteAllCommand(const IncomingMessage& message);
void MuteListCommand(const IncomingMessage& message);
void StatusCommand(const IncomingMessage& message);
