/*
 * Shares turns among requesters, one copy at a time. Requesters with queued copies stand in
 * waiting_ in turn order; those with only running copies are in resting_. Records move between the
 * lists by splicing, which keeps the iterators inside Turns valid. Queue admits copies, TakeTurn
 * hands one out, and FinishTurn either queues it again or completes it. Nothing here locks, so
 * callers must serialise their calls.
 */
#include "workers/PoolSchedule.h"

#include <algorithm>
#include <utility>

PoolSchedule::PoolSchedule(const PoolLimits& limits) : limits_(limits) {}

// Allocates the batch and a one-record list in advance, so Queue can splice a new requester in. A
// null job or zero copies leaves both empty, and Queue then has nothing to do.
PoolSchedule::Request::Request(std::string_view requester, std::shared_ptr<const PoolJob> job, std::size_t copies)
    : copies_(job ? copies : 0) {
  if (copies_ == 0) return;
  // Read before the job pointer is moved into the batch.
  const std::size_t bytes = job->Bytes();
  batch_ = std::make_shared<Batch>(Batch{std::move(job), bytes, 0});
  fresh_.emplace_back();
  fresh_.front().name.assign(requester.data(), requester.size());
}

const PoolJob& PoolSchedule::Turn::Job() const { return *batch_->job; }

const std::string& PoolSchedule::Turn::Requester() const { return who_->name; }

PoolSchedule::Requesters::iterator PoolSchedule::Find(std::string_view name, bool& found) noexcept {
  for (Requesters* list : {&waiting_, &resting_}) {
    for (auto who = list->begin(); who != list->end(); ++who) {
      if (who->name == name) {
        found = true;
        return who;
      }
    }
  }
  found = false;
  return resting_.end();
}

// A batch's bytes are charged once however many copies it has, and given back when its last copy
// ends: three copies of a 200-byte job hold 200 bytes until the third is done.
void PoolSchedule::Complete(Requester& who, Batch& batch, std::size_t copies) noexcept {
  batch.unfinished -= copies;
  who.outstanding -= copies;
  if (batch.unfinished == 0) who.bytes -= batch.bytes;
}

void PoolSchedule::DropQueued(Requesters::iterator who, bool evicted) noexcept {
  for (pool_detail::Run& run : who->queued) Complete(*who, *run.batch, run.copies);
  who->queued.clear();
  who->evicted = evicted;
  who->waiting = false;
  // Copies still running keep the record alive, because their turns point at it; FinishTurn erases
  // it after the last one.
  if (who->outstanding == 0) {
    waiting_.erase(who);
  } else {
    resting_.splice(resting_.end(), waiting_, who);
  }
}

bool PoolSchedule::DropQueued(std::string_view requester) noexcept {
  bool found = false;
  const auto who = Find(requester, found);
  if (!found || !who->waiting) return false;
  DropQueued(who, true);
  return true;
}

bool PoolSchedule::EvictMostServed() noexcept {
  auto most = waiting_.end();
  for (auto who = waiting_.begin(); who != waiting_.end(); ++who) {
    // A requester that has had no turn yet is not evicted. The strict comparison lets the earliest
    // in line lose a tie: with 2, 5 and 5 turns served, the second goes.
    if (who->served > 0 && (most == waiting_.end() || who->served > most->served)) most = who;
  }
  if (most == waiting_.end()) return false;
  DropQueued(most, true);
  return true;
}

QueueOutcome PoolSchedule::Queue(Request request) {
  if (request.copies_ == 0) return QueueOutcome::Queued;
  Batch& batch = *request.batch_;
  bool known = false;
  auto who = Find(request.fresh_.front().name, known);
  const std::size_t outstanding = known ? who->outstanding : 0;
  const std::size_t heldBytes = known ? who->bytes : 0;
  // This same check keeps heldBytes within the limit, so the subtraction cannot wrap.
  if (outstanding >= limits_.copiesPerRequester || batch.bytes > limits_.bytesPerRequester - heldBytes) {
    return QueueOutcome::RequesterFull;
  }
  // Only a requester not yet in line needs a place. Eviction touches waiting_ alone, so a resting
  // requester found above keeps its valid iterator.
  if (!(known && who->waiting) && waiting_.size() >= limits_.waitingRequesters && !EvictMostServed()) {
    return QueueOutcome::NoRoom;
  }
  // Takes what fits and drops the rest: with a limit of 256 and 250 outstanding, a request for 10
  // queues 6.
  const std::size_t queued = std::min(request.copies_, limits_.copiesPerRequester - outstanding);
  pool_detail::Run run{request.batch_, queued};
  if (known) {
    // The pushes come before the counters change, so a failed allocation leaves the counts right.
    who->queued.push_back(std::move(run));
  } else {
    request.fresh_.front().queued.push_back(std::move(run));
    who = request.fresh_.begin();
    resting_.splice(resting_.end(), request.fresh_);
  }
  batch.unfinished = queued;
  who->outstanding += queued;
  who->bytes += batch.bytes;
  who->evicted = false;
  if (!who->waiting) {
    who->waiting = true;
    waiting_.splice(waiting_.end(), resting_, who);
  }
  return QueueOutcome::Queued;
}

// Needs a non-empty waiting_. The copy taken stays in the outstanding count until FinishTurn. If A
// has 3 copies and B has 1, and none is resent, the turns go A, B, A, A.
PoolSchedule::Turn PoolSchedule::TakeTurn() noexcept {
  const auto who = waiting_.begin();
  pool_detail::Run& run = who->queued.front();
  Turn turn;
  turn.who_ = who;
  turn.batch_ = run.batch;
  // The turn took its share of the batch above, since popping destroys the run.
  if (--run.copies == 0) who->queued.pop_front();
  ++who->served;
  ++who->running;
  if (who->queued.empty()) {
    who->waiting = false;
    resting_.splice(resting_.end(), waiting_, who);
  } else {
    waiting_.splice(waiting_.end(), waiting_, who);  // to the back of the line
  }
  return turn;
}

void PoolSchedule::FinishTurn(Turn& turn, bool again) noexcept {
  Requester& who = *turn.who_;
  --who.running;
  if (again && !who.evicted) {
    // Behind the requester's other copies: the copies queued after this one,
    // to other targets maybe, do not wait while this one stays refused.
    bool requeued = false;
    // Joining the last run of the same batch needs no allocation; four queued copies simply become
    // five.
    if (!who.queued.empty() && who.queued.back().batch == turn.batch_) {
      ++who.queued.back().copies;
      requeued = true;
    } else {
      try {
        who.queued.push_back(pool_detail::Run{turn.batch_, 1});
        requeued = true;
      } catch (...) {
        // Out of memory: the copy ends here.
      }
    }
    if (requeued) {
      if (!who.waiting) {
        who.waiting = true;
        waiting_.splice(waiting_.end(), resting_, turn.who_);
      }
      // The copy is still unfinished, so Complete is skipped and the counts stay.
      turn.batch_.reset();
      return;
    }
  }
  Complete(who, *turn.batch_, 1);
  turn.batch_.reset();
  if (who.outstanding == 0) {
    // Nothing queued, nothing running: the record goes. It rests, since a
    // requester with nothing queued is never in the line.
    resting_.erase(turn.who_);
  }
}

// Turns taken earlier now hold dangling iterators and must not be passed to FinishTurn.
void PoolSchedule::Clear() noexcept {
  waiting_.clear();
  resting_.clear();
}

std::size_t PoolSchedule::Outstanding() const noexcept {
  std::size_t copies = 0;
  for (const Requesters* list : {&waiting_, &resting_}) {
    for (const Requester& who : *list) copies += who.outstanding;
  }
  return copies;
}

std::size_t PoolSchedule::Outstanding(std::string_view requester) const noexcept {
  for (const Requesters* list : {&waiting_, &resting_}) {
    for (const Requester& who : *list) {
      if (who.name == requester) return who.outstanding;
    }
  }
  return 0;
}

// Includes batches whose copies are all running; an unknown requester holds 0.
std::size_t PoolSchedule::Bytes(std::string_view requester) const noexcept {
  for (const Requesters* list : {&waiting_, &resting_}) {
    for (const Requester& who : *list) {
      if (who.name == requester) return who.bytes;
    }
  }
  return 0;
}
