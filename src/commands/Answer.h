#pragma once
// The answer path every command shares, and the answers several give.
#include <string>
#include <string_view>

#include "host/IncomingMessage.h"
#include "storage/MessageRecords.h"

// Answers in the message's own conversation, as a reply to it; fire and forget.
void ReplyToMessage(const IncomingMessage& message, std::string_view text);

// The same, sent again while the platform reports the rate limit: at most
// kRetriedAnswerTries sends, the echo copies' retry pause apart, on the calling
// host thread, so that the answer never waits behind the queue of forwards.
// For the answers the master asks for to see how things stand.
constexpr int kRetriedAnswerTries = 10;
void ReplyToMessageRetrying(const IncomingMessage& message, std::string_view text);

extern const char* const UnknownIdAnswer;  // "ID不存在，请重新输入"
// A data file that could not be read: what it holds is not known, so neither
// "no such ID" nor an empty list would be true.
std::string ReadFailureAnswer(std::string_view fileName, unsigned long error);
// The answer to a short ID that names no usable record: not found, or its file unreadable.
std::string NoRecordAnswer(std::string_view fileName, const LookedUpRecord& found);
