#include "workers/ForwardQueue.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/Deadline.h"
#include "shared/Locks.h"
#include "shared/SwallowedException.h"
#include "shared/UniqueHandle.h"
#include "host/HostApi.h"
#include "support/JsonDocument.h"
#include "workers/ModuleReference.h"
#include "workers/Timings.h"

namespace {

struct WaitingPost {
  std::shared_ptr<const SendJob> job;
  std::size_t bytes;
};

struct ForwardQueueState {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;  // a post queued, or the queue stopped
  std::deque<WaitingPost> waiting;                       // front: the post being retried
  std::size_t bytes = 0;
  ULONGLONG retryAt = 0;  // the front is not sent again before this tick
  std::size_t lost = 0;   // posts that found no room since the latest notice
  SendJob lastLost;       // where the latest of them was headed
  LossNoticeTarget noticeTarget = nullptr;
  // Stop starts a new generation; a thread of an older one ends as soon as it notices.
  unsigned long generation = 1;
  bool threadRunning = false;  // a thread of the current generation serves the queue
  std::vector<UniqueHandle> handles;  // every thread not yet seen to have ended
};

ForwardQueueState& Queue() {
  static ForwardQueueState state;
  return state;
}

std::size_t PostBytes(const SendJob& job) {
  return sizeof(job) + job.target.size() + job.content.size() + job.replyTo.size();
}

bool SendIsRateLimited(const SendJob& job) {
  JsonDocument reply;
  reply.Parse(SendChatMessage(Host, job.privateChat, job.target, job.content, job.replyTo));
  return reply.GetText("message") == RateLimitText;
}

// Under the lock, from here on.

void CountLost(ForwardQueueState& queue, const SendJob& job) noexcept {
  ++queue.lost;
  try {
    queue.lastLost = SendJob{job.privateChat, job.target, {}, job.replyTo};
  } catch (...) {
    NoteSwallowedException("ForwardQueue: CountLost");  // the notice then goes where an earlier lost post was headed
  }
}

bool Enqueue(ForwardQueueState& queue, const std::shared_ptr<const SendJob>& job) noexcept {
  const std::size_t bytes = PostBytes(*job);
  if (queue.waiting.size() >= kForwardQueueItems || bytes > kForwardQueueBytes - queue.bytes) {
    CountLost(queue, *job);
    return false;
  }
  try {
    queue.waiting.push_back(WaitingPost{job, bytes});
  } catch (...) {
    NoteSwallowedException("ForwardQueue: Enqueue");
    CountLost(queue, *job);
    return false;
  }
  queue.bytes += bytes;
  return true;
}

DWORD WINAPI ServeQueue(void* argument);

void PruneEndedThreads(ForwardQueueState& queue) {
  const auto ended = std::remove_if(queue.handles.begin(), queue.handles.end(), [](const UniqueHandle& handle) {
    return WaitForSingleObject(handle.Get(), 0) == WAIT_OBJECT_0;
  });
  queue.handles.erase(ended, queue.handles.end());
}

// Wakes the queue's thread, or starts it when none serves this generation.
void OfferWork(ForwardQueueState& queue) noexcept {
  if (queue.threadRunning) {
    WakeAllConditionVariable(&queue.changed);
    return;
  }
  if (queue.waiting.empty() && queue.lost == 0) return;
  try {
    PruneEndedThreads(queue);
    queue.handles.reserve(queue.handles.size() + 1);
  } catch (...) {
    NoteSwallowedException("ForwardQueue: OfferWork");
    return;  // no thread now; the next post tries again
  }
  void* generation = reinterpret_cast<void*>(static_cast<std::uintptr_t>(queue.generation));
  UniqueHandle thread(StartReferencedThread(ServeQueue, generation));
  if (!thread) return;
  queue.handles.push_back(std::move(thread));  // room was reserved: cannot throw
  queue.threadRunning = true;
}

// Once the queue has drained: the notice of what was lost goes last in line,
// and is retried like any post.
void QueueLossNotice(ForwardQueueState& queue, ExclusiveLock& hold, unsigned long generation) {
  SendJob notice;
  bool toPeriod = false;
  const LossNoticeTarget target = queue.noticeTarget;
  {
    ExclusiveUnlock asking(hold);  // reads the period's files
    try {
      toPeriod = target && target(notice);
    } catch (...) {
      NoteSwallowedException("ForwardQueue: loss notice target");
      toPeriod = false;
    }
  }
  if (queue.generation != generation || !queue.waiting.empty()) return;  // stopped, or not drained after all
  if (!toPeriod) notice = queue.lastLost;
  notice.content = "┃限流期间有 " + std::to_string(queue.lost) + " 条消息未能转发";
  const std::size_t bytes = PostBytes(notice);
  queue.waiting.push_back(WaitingPost{std::make_shared<const SendJob>(std::move(notice)), bytes});
  queue.bytes += bytes;
  queue.lost = 0;
}

DWORD WINAPI ServeQueue(void* argument) {
  {
    const unsigned long generation = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(argument));
    ForwardQueueState& queue = Queue();
    ExclusiveLock hold(queue.lock);
    for (;;) {
      if (queue.generation != generation) break;  // stopped: the queue is no longer ours
      if (queue.waiting.empty()) {
        if (queue.lost == 0) {
          queue.threadRunning = false;
          break;
        }
        try {
          QueueLossNotice(queue, hold, generation);
        } catch (...) {
          NoteSwallowedException("ForwardQueue: loss notice");
          queue.lost = 0;  // out of memory: the notice is given up
        }
        continue;
      }
      const ULONGLONG now = GetTickCount64();
      if (now < queue.retryAt) {
        SleepConditionVariableSRW(&queue.changed, &queue.lock, static_cast<DWORD>(queue.retryAt - now), 0);
        continue;
      }
      const std::shared_ptr<const SendJob> post = queue.waiting.front().job;
      bool limited = false;
      {
        ExclusiveUnlock sending(hold);
        try {
          limited = SendIsRateLimited(*post);
        } catch (...) {
          NoteSwallowedException("ForwardQueue: resend");
          limited = false;  // a failing send is given up, as a refused one is
        }
      }
      if (queue.generation != generation) break;
      if (limited) {
        queue.retryAt = GetTickCount64() + PluginTimings().retryPauseMs;
        continue;
      }
      queue.bytes -= queue.waiting.front().bytes;  // only this thread takes posts off the queue
      queue.waiting.pop_front();
      queue.retryAt = 0;
    }
  }
  ExitReferencedThread();
}

}  // namespace

void SendInArrivalOrder(SendJob job, LossNoticeTarget noticeTarget) {
  ForwardQueueState& queue = Queue();
  auto post = std::make_shared<const SendJob>(std::move(job));
  unsigned long generation = 0;
  {
    ExclusiveLock hold(queue.lock);
    queue.noticeTarget = noticeTarget;
    if (!queue.waiting.empty()) {  // behind the waiting ones
      Enqueue(queue, post);
      OfferWork(queue);
      return;
    }
    generation = queue.generation;
  }
  // Nothing waits: sent now, on the host's thread, as any answer is.
  if (!SendIsRateLimited(*post)) return;
  ExclusiveLock hold(queue.lock);
  if (queue.generation != generation) return;  // the plugin was torn down meanwhile
  if (Enqueue(queue, post) && queue.waiting.size() == 1) {
    queue.retryAt = GetTickCount64() + PluginTimings().retryPauseMs;
  }
  OfferWork(queue);
}

std::size_t WaitingPostCount() {
  ForwardQueueState& queue = Queue();
  SharedLock hold(queue.lock);
  return queue.waiting.size();
}

void StopForwardQueue(const Deadline& deadline) {
  ForwardQueueState& queue = Queue();
  std::vector<UniqueHandle> waitingFor;
  {
    ExclusiveLock hold(queue.lock);
    ++queue.generation;
    queue.waiting.clear();
    queue.bytes = 0;
    queue.lost = 0;
    queue.retryAt = 0;
    queue.threadRunning = false;
    waitingFor.swap(queue.handles);
    WakeAllConditionVariable(&queue.changed);
  }
  std::vector<UniqueHandle> still;
  for (UniqueHandle& handle : waitingFor) {
    // One still inside a host call holds its own module reference; its handle is kept.
    if (WaitForSingleObject(handle.Get(), deadline.LeftMs()) != WAIT_OBJECT_0) still.push_back(std::move(handle));
  }
  if (still.empty()) return;
  ExclusiveLock hold(queue.lock);
  try {
    for (UniqueHandle& handle : still) queue.handles.push_back(std::move(handle));
  } catch (...) {
    NoteSwallowedException("StopForwardQueue");  // the threads go on; only the handles not kept are let go
  }
}
