#pragma once
// The answer path every command shares, and the answers several give.
#include <string_view>

#include "host/IncomingMessage.h"

// Answers in the message's own conversation, as a reply to it; fire and forget.
void ReplyToMessage(const IncomingMessage& message, std::string_view text);

extern const char* const UnknownIdAnswer;  // "ID不存在，请重新输入"
