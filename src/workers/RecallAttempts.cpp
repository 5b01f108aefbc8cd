#include "workers/RecallAttempts.h"

#include <memory>
#include <utility>

#include "shared/Deadline.h"
#include "host/HostApi.h"

namespace {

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

WorkerPool& RecallPool() {
  static WorkerPool pool(kRecallLimits);
  return pool;
}

}  // namespace

bool StartRecallAttempts(RecallJob job, std::int32_t attempts) {
  if (attempts <= 0) return true;
  auto recall = std::make_shared<const RecallAttempt>(std::move(job));
  const std::string key = recall->MessageKey();
  // A full share means the message already has its attempts waiting.
  return RecallPool().Queue(key, std::move(recall), static_cast<std::size_t>(attempts)) != QueueOutcome::NoRoom;
}

void StopRecallAttempts(const Deadline& deadline) { RecallPool().Stop(deadline.LeftMs()); }
