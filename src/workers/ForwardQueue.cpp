#include "workers/ForwardQueue.h"

#include <cstdint>
#include <string>
#include <utility>

#include "workers/ForwardLines.h"
#include "workers/ThreadOwner.h"

struct ForwardQueueState {
  ForwardQueueState(std::unique_ptr<PoolPlatform> queuePlatform, ForwardQueue::Sender sender, unsigned pauseMs)
      : platform(std::move(queuePlatform)), send(sender), resendPauseMs(pauseMs), thread(*platform, 1) {}

  const std::unique_ptr<PoolPlatform> platform;
  const ForwardQueue::Sender send;
  const unsigned resendPauseMs;
  // Everything below is guarded by the platform's lock. A stop retires the
  // thread's generation and clears the lines.
  ThreadOwner thread;
  ForwardLines lines;
  LossNoticeTarget noticeTarget = nullptr;
};

namespace {

constexpr PoolPlatform::Signal kChanged = PoolPlatform::Signal::WorkQueued;  // a line changed, or the queue stopped
constexpr std::uint64_t kLongestSleepMs = 0x7FFFFFFF;

// Without the lock: one send of the post, and what the host said.
SendOutcome AttemptSend(ForwardQueueState& queue, const SendJob& post) noexcept {
  try {
    return queue.send(post);
  } catch (...) {
    queue.platform->NoteSwallowedException("ForwardQueue: a send");
    return SendOutcome{};  // unreadable: a failing send is given up, as a refused one is
  }
}

void ServeQueue(void* context, unsigned long generation);

// Under the lock: wakes the queue's thread, or starts it, while anything is
// left for it to do.
void OfferWork(ForwardQueueState& queue) noexcept {
  if (queue.lines.Empty() && queue.lines.Lost() == 0) return;
  if (queue.thread.Running() > 0) {
    queue.platform->WakeAll(kChanged);
    return;
  }
  queue.thread.Start(ServeQueue, &queue);  // none could start: the next post tries again
}

// Under the lock, once every line has drained: the notice of what was lost
// goes last, and is resent like any post.
void QueueLossNotice(ForwardQueueState& queue, unsigned long generation) {
  SendJob notice;
  bool toPeriod = false;
  const LossNoticeTarget target = queue.noticeTarget;
  {
    PoolUnlock asking(*queue.platform);  // reads the period's files
    try {
      toPeriod = target && target(notice);
    } catch (...) {
      queue.platform->NoteSwallowedException("ForwardQueue: loss notice target");
      toPeriod = false;
    }
  }
  if (!queue.thread.IsCurrent(generation) || !queue.lines.Empty()) return;  // stopped, or not drained after all
  if (!toPeriod) notice = queue.lines.LatestLost();
  notice.content = "┃限流期间有 " + std::to_string(queue.lines.Lost()) + " 条消息未能转发";
  queue.lines.AddLossNotice(std::make_shared<const SendJob>(std::move(notice)));
}

void ServeQueue(void* context, unsigned long generation) {
  ForwardQueueState& queue = *static_cast<ForwardQueueState*>(context);
  PoolPlatform& platform = *queue.platform;
  PoolLock hold(platform);
  for (;;) {
    if (!queue.thread.IsCurrent(generation)) return;  // stopped: the queue is no longer ours
    if (queue.lines.Empty()) {
      if (queue.lines.Lost() == 0) {
        queue.thread.Leave(generation);
        return;
      }
      try {
        QueueLossNotice(queue, generation);
      } catch (...) {
        platform.NoteSwallowedException("ForwardQueue: loss notice");
        queue.lines.AddLossNotice(nullptr);  // out of memory: the notice is given up
      }
      continue;
    }
    const std::uint64_t now = platform.NowMs();
    ForwardLines::Ticket ticket;
    if (!queue.lines.TakeDue(now, ticket)) {
      // Paused lines, or fronts being sent on host threads, whose end wakes this one.
      const std::uint64_t next = queue.lines.NextDue(now);
      const std::uint64_t wait = next > now ? next - now : 0;
      platform.Wait(kChanged, static_cast<unsigned>(wait < kLongestSleepMs ? wait : kLongestSleepMs));
      continue;
    }
    bool limited = false;
    {
      PoolUnlock sending(platform);
      limited = AttemptSend(queue, ticket.Post()).IsRateLimited();
    }
    if (!queue.thread.IsCurrent(generation)) return;  // the lines were cleared: the ticket is void
    queue.lines.Finish(ticket, limited, platform.NowMs() + queue.resendPauseMs);
  }
}

}  // namespace

ForwardQueue::ForwardQueue(std::unique_ptr<PoolPlatform> platform, Sender send, unsigned resendPauseMs)
    : state_(std::make_unique<ForwardQueueState>(std::move(platform), send, resendPauseMs)) {}

ForwardQueue::~ForwardQueue() = default;

void ForwardQueue::Send(SendJob post, LossNoticeTarget noticeTarget) {
  ForwardQueueState& queue = *state_;
  PoolPlatform& platform = *queue.platform;
  auto shared = std::make_shared<const SendJob>(std::move(post));
  ForwardLines::Ticket ticket;
  unsigned long generation = 0;
  {
    PoolLock hold(platform);
    queue.noticeTarget = noticeTarget;
    if (queue.lines.Add(std::move(shared), ticket) != ForwardLines::Arrival::SendNow) {
      OfferWork(queue);  // behind others of its target, or lost and counted
      return;
    }
    generation = queue.thread.Generation();
  }
  // First in its line, and marked in flight: sent now, on the host's thread,
  // as any answer is. Posts of its target that arrive meanwhile wait behind it.
  const bool limited = AttemptSend(queue, ticket.Post()).IsRateLimited();
  PoolLock hold(platform);
  if (!queue.thread.IsCurrent(generation)) return;  // torn down meanwhile: the mark went with the lines
  queue.lines.Finish(ticket, limited, platform.NowMs() + queue.resendPauseMs);
  OfferWork(queue);  // a pause to wait out, or posts that arrived meanwhile
}

std::size_t ForwardQueue::Waiting() const {
  PoolLock hold(*state_->platform);
  return state_->lines.Posts();
}

void ForwardQueue::Stop(unsigned timeoutMs) {
  ForwardQueueState& queue = *state_;
  {
    PoolLock hold(*queue.platform);
    queue.thread.Retire();
    queue.lines.Clear();
    queue.platform->WakeAll(kChanged);
  }
  queue.thread.Join(timeoutMs);
}

std::size_t ForwardQueue::LiveThreads() const { return state_->thread.LiveThreads(); }
