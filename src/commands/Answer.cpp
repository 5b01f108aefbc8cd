#include "commands/Answer.h"

#include <windows.h>

#include "host/HostApi.h"
#include "support/JsonDocument.h"
#include "workers/EchoCopies.h"
#include "workers/Timings.h"

const char* const UnknownIdAnswer = "ID不存在，请重新输入";

void ReplyToMessage(const IncomingMessage& message, std::string_view text) {
  SendChatMessage(Host, !message.isGroup, message.conversationId, text, message.messageId);
}

void ReplyToMessageRetrying(const IncomingMessage& message, std::string_view text) {
  for (int attempt = 1;; ++attempt) {
    JsonDocument reply;
    reply.Parse(SendChatMessage(Host, !message.isGroup, message.conversationId, text, message.messageId));
    if (reply.GetText("message") != RateLimitText || attempt == kRetriedAnswerTries) return;
    Sleep(PluginTimings().retryPauseMs);
  }
}
