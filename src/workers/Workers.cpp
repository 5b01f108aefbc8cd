#include "workers/Workers.h"

#include <windows.h>

#include <memory>
#include <utility>

#include "base/Deadline.h"
#include "host/HostApi.h"
#include "storage/DataFiles.h"
#include "support/JsonDocument.h"
#include "workers/Timings.h"
#include "workers/TrackedTimer.h"

const char* const RateLimitText = "接口调用超过频率限制";

namespace {

TrackedTimer EchoTimerThread;

class EchoCopy final : public PoolJob {
public:
  explicit EchoCopy(SendJob job) : job_(std::move(job)) {}

  // One send, then the pause that follows every attempt; another attempt is
  // due while the host reports the rate limit.
  bool Attempt(const AttemptControl& control) const override {
    if (control.Stopping()) return false;
    JsonDocument reply;
    reply.Parse(SendChatMessage(Host, job_.privateChat, job_.target, job_.content, job_.replyTo));
    if (!control.Pause(PluginTimings().retryPauseMs)) return false;
    return reply.GetText("message") == RateLimitText;
  }

  std::size_t Bytes() const override {
    return sizeof(*this) + job_.target.size() + job_.content.size() + job_.replyTo.size();
  }

private:
  const SendJob job_;
};

class RecallAttempt final : public PoolJob {
public:
  explicit RecallAttempt(RecallJob job) : job_(std::move(job)) {}

  bool Attempt(const AttemptControl& control) const override {
    if (job_.messageId.empty() || control.Stopping()) return false;  // nothing to name the message by
    if (job_.privateChat) {
      Host.RecallPrivateMessage(job_.conversationId, job_.messageId);
    } else {
      Host.RecallGroupMessage(job_.conversationId, job_.messageId);
    }
    return false;
  }

  std::size_t Bytes() const override { return sizeof(*this) + job_.conversationId.size() + job_.messageId.size(); }

  // Recalls of one message share a place in the line.
  std::string MessageKey() const {
    return std::string(job_.privateChat ? "1:" : "2:") + std::to_string(job_.conversationId.size()) + ":" +
           job_.conversationId + job_.messageId;
  }

private:
  const RecallJob job_;
};

WorkerPool& EchoPool() {
  static WorkerPool pool(kEchoLimits);
  return pool;
}

WorkerPool& RecallPool() {
  static WorkerPool pool(kRecallLimits);
  return pool;
}

void ForgetCapturedInteraction(int) { DeleteDataFile(EchoFile); }

}  // namespace

void StartEchoCopies(std::string_view requester, SendJob job, std::int32_t copies) {
  if (copies <= 0) return;
  EchoPool().Queue(requester, std::make_shared<const EchoCopy>(std::move(job)), static_cast<std::size_t>(copies));
}

bool StartRecallAttempts(RecallJob job, std::int32_t attempts) {
  if (attempts <= 0) return true;
  auto recall = std::make_shared<const RecallAttempt>(std::move(job));
  const std::string key = recall->MessageKey();
  // A full share means the message already has its attempts waiting.
  return RecallPool().Queue(key, std::move(recall), static_cast<std::size_t>(attempts)) != QueueOutcome::NoRoom;
}

void RestartEchoTimer() { EchoTimerThread.Restart(PluginTimings().echoCaptureMs, ForgetCapturedInteraction, 0); }

void StopBackgroundWork(const Deadline& deadline) {
  EchoTimerThread.End();
  // Both pools are told first, then waited for, so that a thread stuck in a
  // host call in one pool does not use up the other's wait.
  EchoPool().Stop(0);
  RecallPool().Stop(0);
  EchoPool().Stop(deadline.LeftMs());
  RecallPool().Stop(deadline.LeftMs());
  EchoTimerThread.Stop(deadline.LeftMs());
}
