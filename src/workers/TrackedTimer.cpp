#include "workers/TrackedTimer.h"

#include <utility>

namespace {

// A wait of the platform is an unsigned count of milliseconds, whose top value
// may mean "for ever": a long wait is slept in pieces below it.
constexpr std::uint64_t kLongestSleepMs = 0x7FFFFFFF;

constexpr PoolPlatform::Signal kChanged = PoolPlatform::Signal::WorkQueued;

}  // namespace

TrackedTimer::TrackedTimer(std::unique_ptr<PoolPlatform> platform)
    : platform_(std::move(platform)), thread_(*platform_, 1) {}

void TrackedTimer::Restart(unsigned waitMs, Action action, int tag) {
  PoolLock hold(*platform_);
  armed_ = true;
  deadline_ = platform_->NowMs() + waitMs;
  action_ = action;
  tag_ = tag;
  if (thread_.Running() > 0) {
    // The thread takes the new wait, after an action it may be in. One that
    // waits until before the new deadline takes it when it wakes: a restart
    // that only moves the deadline on (every message of the master) wakes nothing.
    if (waitingUntil_ == 0 || deadline_ < waitingUntil_) platform_->WakeAll(kChanged);
    return;
  }
  if (!thread_.Start(&TrackedTimer::Run, this)) armed_ = false;
}

void TrackedTimer::End() {
  PoolLock hold(*platform_);
  armed_ = false;
  platform_->WakeAll(kChanged);
}

void TrackedTimer::Stop(unsigned timeoutMs) {
  End();
  thread_.Join(timeoutMs);
}

long long TrackedTimer::TimeLeftMs() {
  PoolLock hold(*platform_);
  if (!armed_) return -1;
  const std::uint64_t now = platform_->NowMs();
  return now < deadline_ ? static_cast<long long>(deadline_ - now) : 0;
}

void TrackedTimer::Run(void* self, unsigned long generation) {
  TrackedTimer& timer = *static_cast<TrackedTimer*>(self);
  PoolPlatform& platform = *timer.platform_;
  PoolLock hold(platform);
  while (timer.armed_) {
    const std::uint64_t now = platform.NowMs();
    if (now < timer.deadline_) {
      const std::uint64_t left = timer.deadline_ - now;
      const std::uint64_t wait = left < kLongestSleepMs ? left : kLongestSleepMs;
      timer.waitingUntil_ = now + wait;
      platform.Wait(kChanged, static_cast<unsigned>(wait));
      timer.waitingUntil_ = 0;
      continue;
    }
    timer.armed_ = false;
    const Action action = timer.action_;
    const int tag = timer.tag_;
    PoolUnlock firing(platform);
    try {
      if (action) action(tag);
    } catch (...) {
      platform.NoteSwallowedException("a timer's action");  // nothing may escape a plugin thread
    }
  }
  timer.thread_.Leave(generation);
}
