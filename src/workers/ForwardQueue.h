#pragma once
// Posts into the monitored conversation (forwarded messages and notices) reach
// the master in the order they arrived, on whichever host thread, and those
// the platform refuses for its rate limit are not lost: every post is queued
// first, in its target's line (ForwardLines), and then delivered. A post whose
// line is empty goes out at once on the thread that brought it; one that
// arrives while a post of its target is being sent or waits waits behind it.
// A rate-limited front is resent every 100 ms until it passes or is refused
// for another reason; lines of other targets go on meanwhile.
//
// The queue has a thread of its own (one at most, started when a post has to
// wait, ended when the queue has drained), so echo copies and recalls never
// hold it up and it holds none of them up. A post beyond the queue's bounds is
// lost and counted, and once the queue has drained one notice tells the master
// how many were.
//
// Portable: the thread, the lock and the clock come from a PoolPlatform, and
// the sends go through the Sender given.
#include <cstddef>
#include <memory>

#include "host/SendOutcome.h"
#include "workers/PoolPlatform.h"

// Fills in where the notice of lost posts goes (target, reply-to, private or
// group); false when there is no monitored conversation now, and the notice
// goes where the latest lost post was headed.
using LossNoticeTarget = bool (*)(SendJob& notice);

struct ForwardQueueState;

class ForwardQueue {
public:
  using Sender = SendOutcome (*)(const SendJob& post);

  ForwardQueue(std::unique_ptr<PoolPlatform> platform, Sender send, unsigned resendPauseMs);
  ~ForwardQueue();
  ForwardQueue(const ForwardQueue&) = delete;
  ForwardQueue& operator=(const ForwardQueue&) = delete;

  // Queues the post, and sends it on the calling thread when nothing of its
  // target waits. The post keeps its target and reply-to however long it
  // waits.
  void Send(SendJob post, LossNoticeTarget noticeTarget);

  // Posts waiting now, the ones being sent included.
  std::size_t Waiting() const;

  // Teardown: drops what waits, the marks of the posts being sent included,
  // tells the thread to stop and waits for it at most timeoutMs. A send still
  // under way changes nothing when it returns. Posts may be sent again
  // afterwards.
  void Stop(unsigned timeoutMs);

  // For tests: threads started and not yet seen to end.
  std::size_t LiveThreads() const;

private:
  std::unique_ptr<ForwardQueueState> state_;
};

// The plugin's queue, on Win32 and sending through the host; in the DLL only.
void SendInArrivalOrder(SendJob job, LossNoticeTarget noticeTarget);
std::size_t WaitingPostCount();

class Deadline;

// The plugin queue's Stop, within the teardown's deadline. A thread still
// inside a host call keeps the module loaded until it returns.
void StopForwardQueue(const Deadline& deadline);
