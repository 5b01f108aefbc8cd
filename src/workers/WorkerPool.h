#pragma once
// A small pool of threads that runs background attempts (an echo copy's send,
// a recall) for many requesters, in the order PoolSchedule gives: requesters
// in turn, one attempt each, a repeated attempt behind its requester's other
// copies, everything bounded by PoolLimits (the threads included).
//
// Portable: the threads, the lock and the clock come from a PoolPlatform.
#include <cstddef>
#include <memory>
#include <string_view>

#include "workers/PoolPlatform.h"
#include "workers/PoolSchedule.h"

struct WorkerPoolState;

class WorkerPool {
public:
  WorkerPool(const PoolLimits& limits, std::unique_ptr<PoolPlatform> platform);
  // On the Win32 platform; defined with it, in the DLL only.
  explicit WorkerPool(const PoolLimits& limits);
  // At unload the threads have ended, since each holds the module; natively,
  // waits for threads still running.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues copies attempts of job for requester and returns at once.
  QueueOutcome Queue(std::string_view requester, std::shared_ptr<const PoolJob> job, std::size_t copies);

  // Copies queued or running, of every requester: bounded by the limits.
  std::size_t Outstanding() const;

  // Drops everything queued, tells running attempts to stop and waits for the
  // pool's threads at most timeoutMs. A thread still inside a host call keeps
  // the module loaded until it returns. Work may be queued again afterwards.
  void Stop(unsigned timeoutMs);

  // For tests: threads started and not yet seen to end.
  std::size_t LiveThreads() const;

private:
  std::unique_ptr<WorkerPoolState> state_;
};
