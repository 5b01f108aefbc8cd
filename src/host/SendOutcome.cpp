/*
 * Sorts a send reply by its "message" text, with an empty message counting as sent.
 */
#include "host/SendOutcome.h"

#include "support/JsonDocument.h"

const char* const RateLimitText = "接口调用超过频率限制";

SendOutcome ReadSendReply(std::string_view reply) {
  SendOutcome outcome;
  JsonDocument document;
  // The outcome returned here still has its default kind, Unreadable.
  if (reply.empty() || !document.Parse(reply)) return outcome;
  outcome.message = document.GetText("message");
  outcome.code = document.GetText("code");
  if (outcome.message.empty()) {
    outcome.kind = SendOutcome::Kind::Sent;
    outcome.id = document.GetText("id");
  } else {
    // The whole text must match; one extra character makes it Refused.
    outcome.kind = outcome.message == RateLimitText ? SendOutcome::Kind::RateLimited : SendOutcome::Kind::Refused;
  }
  return outcome;
}
