#include "workers/EchoCopies.h"

#include <atomic>
#include <memory>
#include <utility>

#include "shared/Deadline.h"
#include "host/HostApi.h"

namespace {

// Copies sent for the last time and still in the pause after their attempt:
// they no longer wait, and are not counted as pending.
std::atomic<std::size_t> finishedInPause{0};

class EchoCopy final : public PoolJob {
public:
  explicit EchoCopy(SendJob job) : job_(std::move(job)) {}

  // One send, then the pause that follows every attempt; another attempt is
  // due while the host reports the rate limit.
  bool Attempt(const AttemptControl& control) const override {
    if (control.Stopping()) return false;
    const bool again = SendChatMessage(Host, job_).IsRateLimited();
    if (!again) ++finishedInPause;
    const bool paused = control.Pause(kRateLimitPauseMs);
    if (!again) --finishedInPause;
    return paused && again;
  }

  std::size_t Bytes() const override {
    return sizeof(*this) + job_.target.size() + job_.content.size() + job_.replyTo.size();
  }

private:
  const SendJob job_;
};

WorkerPool& EchoPool() {
  static WorkerPool pool(kEchoLimits);
  return pool;
}

}  // namespace

void StartEchoCopies(std::string_view requester, SendJob job, std::int32_t copies) {
  if (copies <= 0) return;
  EchoPool().Queue(requester, std::make_shared<const EchoCopy>(std::move(job)), static_cast<std::size_t>(copies));
}

std::size_t PendingEchoCopies() {
  // Read first: a copy that finishes in between is then counted at most once too many.
  const std::size_t finished = finishedInPause.load();
  const std::size_t outstanding = EchoPool().Outstanding();
  return outstanding > finished ? outstanding - finished : 0;
}

void StopEchoCopies(const Deadline& deadline) { EchoPool().Stop(deadline.LeftMs()); }
