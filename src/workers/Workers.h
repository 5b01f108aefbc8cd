#pragma once
// The background work of the plugin: echo copies sent with retry while the
// platform rate-limits, recall attempts, and the timer that forgets a
// captured interaction.
//
// Bounds, each kind on threads of its own, so a flood of echo copies never
// holds up a recall:
// - echo copies: 4 threads; at most 64 requesters (the users who asked)
//   waiting for a turn, each with at most 256 copies and 256 KiB of messages
//   queued or running; requesters take turns one attempt at a time, and a
//   copy refused for the rate limit goes behind that requester's other
//   copies, so one limited target never holds back a user's copies elsewhere.
// - recall attempts: 2 threads; at most 256 messages waiting, each with at
//   most 256 attempts and 64 KiB of IDs queued or running; repeated recalls
//   of one message join its queue.
// - one thread per timer (this one and the monitoring period's).
// Idle threads end after 2 s.
#include <cstdint>
#include <string>
#include <string_view>

#include "workers/WorkerPool.h"

constexpr PoolLimits kEchoLimits{4, 64, 256, 256 * 1024};
constexpr PoolLimits kRecallLimits{2, 256, 256, 64 * 1024};

// One message to send, as the host's send functions take it.
struct SendJob {
  bool privateChat = false;
  std::string target;   // the group, or the user of a private chat
  std::string content;
  std::string replyTo;  // the message or event the send answers
};

struct RecallJob {
  bool privateChat = false;
  std::string conversationId;  // the group, or the user of a private chat
  std::string messageId;
};

extern const char* const RateLimitText;

// Queues copies sends of job for requester, each resent every 100 ms while
// the host answers RateLimitText, and returns at once. Copies beyond the
// requester's share are not sent.
void StartEchoCopies(std::string_view requester, SendJob job, std::int32_t copies);

// Queues attempts recalls of the message and returns at once. False when it
// cannot be queued: every waiting place holds a message that has not had
// its first attempt yet, which happens only while the host's recall calls
// do not return.
bool StartRecallAttempts(RecallJob job, std::int32_t attempts);

// Deletes "复读.ini" once the latest capture is this old.
void RestartEchoTimer();

class Deadline;

// Teardown: the echo timer ended, background work dropped and told to stop;
// waits for their threads until the deadline at most.
void StopBackgroundWork(const Deadline& deadline);
