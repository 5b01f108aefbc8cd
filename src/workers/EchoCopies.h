#pragma once
// Echo copies: sends repeated while the platform rate-limits, on threads of
// their own, so that a flood of them never holds up a recall.
//
// Bounds: 4 threads; at most 64 requesters (the users who asked) waiting for a
// turn, each with at most 256 copies and 256 KiB of messages queued or
// running; requesters take turns one attempt at a time. Idle threads end
// after 2 s.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/SendOutcome.h"
#include "workers/WorkerPool.h"

constexpr PoolLimits kEchoLimits{4, 64, 256, 256 * 1024};

// Queues copies sends of job for requester, each resent every 100 ms while
// the platform refuses it for the rate limit, and returns at once. Copies
// beyond the requester's share are not sent.
void StartEchoCopies(std::string_view requester, SendJob job, std::int32_t copies);

// Echo copies not sent yet, of every requester: queued for their turn, being
// sent, or waiting to be sent again for the rate limit. A copy that has been
// sent for the last time is not counted during the pause after it.
std::size_t PendingEchoCopies();

class Deadline;

// Teardown: every copy dropped, the running ones told to stop; waits for
// their threads until the deadline at most.
void StopEchoCopies(const Deadline& deadline);
