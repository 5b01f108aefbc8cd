#pragma once
// Who runs next in a worker pool: the requesters' queues, their turns and the
// caps, with no threads, locks or clocks, so it runs the same in the DLL and
// natively (tests, fuzzing). The caller serialises every call.
//
// Requesters are served in turn, one attempt each. An attempt that must be
// repeated (a rate-limited send) goes behind its requester's other copies,
// so a copy that keeps being refused never holds back that requester's
// copies to other targets, and the requester goes back into the line of
// turns, so no backlog delays another requester for more than one attempt
// per requester ahead of it.
//
// Everything is bounded by PoolLimits: the requesters waiting for a turn,
// and the copies and job memory each requester may have queued or running.
// When every waiting place is taken, the requester that has been served the
// most loses what it still has queued to make room for a new one; only when
// no waiting requester has been served yet is a new one refused. A refused
// copy is never dropped for want of a place: its requester goes back into the
// line even when the places are taken, so the line holds at most one more
// requester per running attempt.
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <string>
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

namespace pool_detail {

// The copies queued by one call of Queue, sharing one job.
struct Batch {
  std::shared_ptr<const PoolJob> job;
  std::size_t bytes = 0;
  std::size_t unfinished = 0;  // copies queued or running
};

struct Run {
  std::shared_ptr<Batch> batch;
  std::size_t copies;
};

struct Requester {
  std::string name;
  std::deque<Run> queued;
  std::size_t outstanding = 0;  // copies queued or running
  std::size_t bytes = 0;        // jobs of unfinished batches
  std::size_t served = 0;       // attempts begun
  std::size_t running = 0;
  bool waiting = false;         // has copies queued, so it is in the line of turns
  bool evicted = false;         // its queue was dropped: running copies are not repeated
};

}  // namespace pool_detail

class PoolSchedule {
  using Batch = pool_detail::Batch;
  using Requester = pool_detail::Requester;
  using Requesters = std::list<Requester>;

public:
  explicit PoolSchedule(const PoolLimits& limits);
  PoolSchedule(const PoolSchedule&) = delete;
  PoolSchedule& operator=(const PoolSchedule&) = delete;

  // A request made ready for Queue: everything that allocates is made here,
  // so that the caller can do it before taking its lock.
  class Request {
  public:
    Request(std::string_view requester, std::shared_ptr<const PoolJob> job, std::size_t copies);

  private:
    friend class PoolSchedule;
    std::shared_ptr<Batch> batch_;
    Requesters fresh_;  // the record of a requester not known yet
    std::size_t copies_;
  };

  QueueOutcome Queue(Request request);

  // One attempt taken from the front of the line.
  class Turn {
  public:
    const PoolJob& Job() const;
    const std::string& Requester() const;

  private:
    friend class PoolSchedule;
    Requesters::iterator who_;
    std::shared_ptr<Batch> batch_;
  };

  bool HasWaiting() const noexcept { return !waiting_.empty(); }
  // Only while HasWaiting().
  Turn TakeTurn() noexcept;
  // again: the copy is attempted once more, behind its requester's other copies.
  void FinishTurn(Turn& turn, bool again) noexcept;
  // Drops what one requester has queued (its running copies go on); false when
  // it has nothing queued.
  bool DropQueued(std::string_view requester) noexcept;
  // Forgets everything; turns taken before must not be finished afterwards.
  void Clear() noexcept;

  // For tests and fuzzing.
  std::size_t WaitingRequesters() const noexcept { return waiting_.size(); }
  std::size_t KnownRequesters() const noexcept { return waiting_.size() + resting_.size(); }
  std::size_t Outstanding(std::string_view requester) const noexcept;  // copies queued or running
  std::size_t Outstanding() const noexcept;                            // the same, of every requester
  std::size_t Bytes(std::string_view requester) const noexcept;        // job memory held

private:
  Requesters::iterator Find(std::string_view name, bool& found) noexcept;
  void DropQueued(Requesters::iterator who, bool evicted) noexcept;
  bool EvictMostServed() noexcept;
  static void Complete(Requester& who, Batch& batch, std::size_t copies) noexcept;

  const PoolLimits limits_;
  // Requesters with copies queued, in the order of their turns (front is
  // next), and requesters whose copies are all running. Records move between
  // the two by splicing, which neither allocates nor moves them.
  Requesters waiting_;
  Requesters resting_;
};
