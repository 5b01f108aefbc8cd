#pragma once
// Recall attempts, on threads of their own, so that a flood of echo copies
// never holds up a recall.
//
// Bounds: 2 threads; at most 256 messages waiting, each with at most 256
// attempts and 64 KiB of IDs queued or running; repeated recalls of one
// message join its queue. Idle threads end after 2 s.
#include <cstdint>
#include <string>

#include "workers/WorkerPool.h"

constexpr PoolLimits kRecallLimits{2, 256, 256, 64 * 1024};

struct RecallJob {
  bool privateChat = false;
  std::string conversationId;  // the group, or the user of a private chat
  std::string messageId;
};

// Queues attempts recalls of the message and returns at once. False when it
// cannot be queued: every waiting place holds a message that has not had
// its first attempt yet, which happens only while the host's recall calls
// do not return.
bool StartRecallAttempts(RecallJob job, std::int32_t attempts);

class Deadline;

// Teardown: every attempt dropped, the running ones told to stop; waits for
// their threads until the deadline at most.
void StopRecallAttempts(const Deadline& deadline);
