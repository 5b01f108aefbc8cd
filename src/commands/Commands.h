#pragma once
// The chat commands; each answers through the shared answer path. Each is
// handed the text after its command word (empty for a command that is only
// its word).
#include <string_view>

#include "commands/Answer.h"
#include "host/IncomingMessage.h"

void RequestVerificationCode(const IncomingMessage& message, std::string_view argument);
void AttemptBinding(const IncomingMessage& message, std::string_view argument);

void EchoCommand(const IncomingMessage& message, std::string_view argument);
void ArmMentionFreeEcho(const IncomingMessage& message, std::string_view argument);
void MentionFreeEchoCommand(const IncomingMessage& message, std::string_view argument);
// "复读" alone: taken, and answered with nothing.
void IgnoreCommand(const IncomingMessage& message, std::string_view argument);

void ToggleMonitoringCommand(const IncomingMessage& message, std::string_view argument);
// Every message that no command takes: posted into the monitored conversation
// while a period is on.
void ForwardMessage(const IncomingMessage& message);

void ReplyCommand(const IncomingMessage& message, std::string_view argument);
void RecallCommand(const IncomingMessage& message, std::string_view argument);
void DeleteAllIdsCommand(const IncomingMessage& message, std::string_view argument);
void QueryCommand(const IncomingMessage& message, std::string_view argument);

void MuteCommand(const IncomingMessage& message, std::string_view argument);
void UnmuteCommand(const IncomingMessage& message, std::string_view argument);
void UnmuteAllCommand(const IncomingMessage& message, std::string_view argument);
void MuteListCommand(const IncomingMessage& message, std::string_view argument);
void StatusCommand(const IncomingMessage& message, std::string_view argument);
