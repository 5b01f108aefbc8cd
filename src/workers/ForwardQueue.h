#pragma once
// Posts into the monitored conversation (forwarded messages and notices) that
// the platform refuses for its rate limit are not lost: they wait here, in
// the order they arrived, and are resent every 100 ms until they pass or are
// refused for another reason. While any post waits, later posts queue behind
// it, so the master reads them in order.
//
// The queue has a thread of its own (one at most, started when a post has to
// wait, ended when the queue has drained), so echo copies and recalls never
// hold it up and it holds none of them up. It keeps at most kForwardQueueItems
// posts or kForwardQueueBytes of them; a post beyond that is lost and counted,
// and once the queue has drained one notice tells the master how many were.
#include <cstddef>

#include "workers/EchoCopies.h"

constexpr std::size_t kForwardQueueItems = 1000;
constexpr std::size_t kForwardQueueBytes = 1024 * 1024;

// Fills in where the notice of lost posts goes (target, reply-to, private or
// group); false when there is no monitored conversation now, and the notice
// goes where the latest lost post was headed.
using LossNoticeTarget = bool (*)(SendJob& notice);

// Sends the post at once on the calling thread when nothing waits; queues it
// when something does, or when the host answers with the rate limit. The job
// keeps its target and reply-to however long it waits.
void SendInArrivalOrder(SendJob job, LossNoticeTarget noticeTarget);

// Posts waiting now, the one being retried included.
std::size_t WaitingPostCount();

class Deadline;

// Teardown: drops what waits and tells the thread to stop, then waits for it
// until the deadline at most. A thread still inside a host call keeps the
// module loaded until it returns. Posts may be sent again afterwards.
void StopForwardQueue(const Deadline& deadline);
