#pragma once
// A message to send and what the host's answer to the send says. The answer's
// JSON is read here alone; every sender acts on the typed outcome.
#include <string>
#include <string_view>

// One message to send, as the host's send functions take it.
struct SendJob {
  bool privateChat = false;
  std::string target;   // the group, or the user of a private chat
  std::string content;
  std::string replyTo;  // the message or event the send answers
};

// The answer's "message" while the platform rate-limits the robot.
extern const char* const RateLimitText;
// How long a sender waits after an attempt before it sends a rate-limited
// post again.
constexpr unsigned kRateLimitPauseMs = 100;

struct SendOutcome {
  enum class Kind {
    Sent,         // no "message" in the answer; id is the new message's "id", which may be missing
    RateLimited,  // "message" is RateLimitText: the same send may pass later
    Refused,      // any other "message", with its "code"
    Unreadable,   // an empty answer, or one that is no JSON: nothing can be told
  };

  Kind kind = Kind::Unreadable;
  std::string id;
  std::string message;  // RateLimited and Refused
  std::string code;

  bool IsRateLimited() const { return kind == Kind::RateLimited; }
};

SendOutcome ReadSendReply(std::string_view reply);
