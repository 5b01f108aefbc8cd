// The plugin's forward queue: on Win32 objects, sending through the host.
#include <utility>

#include "shared/Deadline.h"
#include "host/HostApi.h"
#include "workers/ForwardQueue.h"

namespace {

SendOutcome SendThroughHost(const SendJob& post) { return SendChatMessage(Host, post); }

// Built on the first call of any function below, so even a count or a stop creates it.
// Initialisation of a local static is thread-safe, so host threads arriving together share one
// queue.
ForwardQueue& PluginQueue() {
  static ForwardQueue queue(MakeWin32PoolPlatform(), SendThroughHost, kRateLimitPauseMs);
  return queue;
}

}  // namespace

void SendInArrivalOrder(SendJob job, LossNoticeTarget noticeTarget) { PluginQueue().Send(std::move(job), noticeTarget); }

std::size_t WaitingPostCount() { return PluginQueue().Waiting(); }

void StopForwardQueue(const Deadline& deadline) { PluginQueue().Stop(deadline.LeftMs()); }
