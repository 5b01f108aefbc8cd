#pragma once
// A chat message as the handlers see it, the answer path every command shares,
// and the commands themselves.
#include <string>
#include <string_view>

struct IncomingMessage {
  bool isGroup = true;
  std::string conversationId;  // the group, or in a private chat the sender
  std::string senderId;
  std::string messageId;
  std::string content;
};

// Answers in the message's own conversation, as a reply to it; fire and forget.
void ReplyToMessage(const IncomingMessage& message, std::string_view text);

void RequestVerificationCode(const IncomingMessage& message);
void AttemptBinding(const IncomingMessage& message);

void EchoCommand(const IncomingMessage& message);
void ArmMentionFreeEcho(const IncomingMessage& message);
void MentionFreeEchoCommand(const IncomingMessage& message);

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

// "复读" alone: taken, and answered with nothing.
void IgnoreCommand(const IncomingMessage& message);

// The shared answers.
extern const char* const UnknownIdAnswer;  // "ID不存在，请重新输入"
