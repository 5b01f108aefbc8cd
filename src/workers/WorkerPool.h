#pragma once
// A small pool of threads that runs background attempts (an echo copy's send,
// a recall) for many requesters. Requesters are served in turn, one attempt
// each, and an attempt that must be repeated (a rate-limited send) goes back
// into its requester's turn, so that no requester's backlog can delay another
// requester's work for more than one attempt per requester ahead of it.
//
// Everything is bounded by PoolLimits: the threads, the requesters waiting
// for a turn, and the copies and job memory each requester may have queued.
// When every waiting place is taken, the requester that has been served the
// most loses what it still has queued to make room for a new one; only when
// no waiting requester has been served yet is a new one refused.
#include <cstddef>
#include <memory>
#include <string_view>

// What a running attempt may ask of its pool.
class AttemptControl {
public:
  // Pauses; false once the pool is stopping, and the attempt should end at once.
  virtual bool Pause(unsigned milliseconds) const = 0;
  virtual bool Stopping() const = 0;

protected:
  ~AttemptControl() = default;
};

// Work that is attempted once per queued copy.
class PoolJob {
public:
  virtual ~PoolJob() = default;
  // One attempt; true when this copy needs another attempt in a later turn.
  virtual bool Attempt(const AttemptControl& control) const = 0;
  // The memory the job holds, counted against its requester's share.
  virtual std::size_t Bytes() const = 0;
};

struct PoolLimits {
  std::size_t threads;             // attempts running at once
  std::size_t waitingRequesters;   // requesters with copies queued
  std::size_t copiesPerRequester;  // copies of one requester queued or running
  std::size_t bytesPerRequester;   // job memory of one requester
};

enum class QueueOutcome {
  Queued,         // the copies, or as many as the requester's share allowed
  RequesterFull,  // the requester's share is used up: nothing queued
  NoRoom,         // every waiting place is held by a requester not served yet
};

struct WorkerPoolState;  // Win32 objects: defined in WorkerPool.cpp

class WorkerPool {
public:
  explicit WorkerPool(const PoolLimits& limits);
  ~WorkerPool();  // at unload: the threads have ended, since each holds the module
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

private:
  const PoolLimits limits_;
  std::unique_ptr<WorkerPoolState> state_;
};
