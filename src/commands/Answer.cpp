/*
 * Builds the answers for failed look-ups and sends them through Host into the conversation the
 * message came from, once or with retries.
 */
#include "commands/Answer.h"

#include <windows.h>

#include "host/HostApi.h"

const char* const UnknownIdAnswer = "ID不存在，请重新输入";

std::string ReadFailureAnswer(std::string_view fileName, unsigned long error) {
  return std::string(fileName) + " 读取失败（错误 " + std::to_string(error) + "），请稍后再试";
}

std::string NoRecordAnswer(std::string_view fileName, const LookedUpRecord& found) {
  // An Incomplete record gets the same answer as an unknown ID; just Unreadable reports the error
  // number.
  return found.result == LookUpResult::Unreadable ? ReadFailureAnswer(fileName, found.error)
                                                  : std::string(UnknownIdAnswer);
}

void ReplyToMessage(const IncomingMessage& message, std::string_view text) {
  SendChatMessage(Host, !message.isGroup, message.conversationId, text, message.messageId);
}

void ReplyToMessageRetrying(const IncomingMessage& message, std::string_view text) {
  for (int attempt = 1;; ++attempt) {
    const SendOutcome outcome = SendChatMessage(Host, !message.isGroup, message.conversationId, text, message.messageId);
    // Success and failures other than the rate limit both end the loop. Testing the count before
    // the pause means ten tries sleep at most nine times.
    if (!outcome.IsRateLimited() || attempt == kRetriedAnswerTries) return;
    Sleep(kRateLimitPauseMs);
  }
}
