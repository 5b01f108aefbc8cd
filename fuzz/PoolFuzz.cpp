// The worker pool's schedule under random requesters, copies, refusals and
// rate limits per target, with a few simulated threads. Checks after every
// step that the caps hold and that the schedule's counts agree with a model
// of the copies queued and running; then, with the limits left as they are,
// that every copy to a target without a limit goes out within a bounded
// number of turns (none waits behind a refused one), and finally, with every
// limit lifted, that every copy goes out and nothing is left behind.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "workers/PoolSchedule.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

constexpr std::size_t kRequesters = 6;
constexpr std::size_t kTargets = 4;

class TargetJob final : public PoolJob {
public:
  TargetJob(std::size_t target, std::size_t bytes) : target_(target), bytes_(bytes) {}
  bool Attempt(const AttemptControl&) const override { return false; }
  std::size_t Bytes() const override { return bytes_; }
  std::size_t Target() const { return target_; }

private:
  std::size_t target_;
  std::size_t bytes_;
};

struct Model {
  explicit Model(const PoolLimits& poolLimits) : limits(poolLimits), schedule(poolLimits) {}

  const PoolLimits limits;
  PoolSchedule schedule;
  std::vector<PoolSchedule::Turn> running;
  std::array<bool, kTargets> limited{};
  // Per requester: copies queued, per target, and copies running.
  std::array<std::array<std::size_t, kTargets>, kRequesters> queued{};
  std::array<std::size_t, kRequesters> runningOf{};

  static std::string Name(std::size_t requester) { return "R" + std::to_string(requester); }
  static std::size_t Index(const std::string& name) { return static_cast<std::size_t>(std::stoul(name.substr(1))); }
  static std::size_t TargetOf(const PoolSchedule::Turn& turn) {
    return static_cast<const TargetJob&>(turn.Job()).Target();
  }

  std::size_t Queued(std::size_t r) const {
    std::size_t sum = 0;
    for (const std::size_t n : queued[r]) sum += n;
    return sum;
  }
  std::size_t Outstanding(std::size_t r) const { return Queued(r) + runningOf[r]; }

  void Check() const {
    std::size_t waiting = 0;
    for (std::size_t r = 0; r < kRequesters; ++r) {
      const std::size_t held = schedule.Outstanding(Name(r));
      Require(held <= limits.copiesPerRequester, "a requester holds more copies than its share");
      Require(schedule.Bytes(Name(r)) <= limits.bytesPerRequester, "a requester holds more bytes than its share");
      Require(held == Outstanding(r), "the schedule's count of a requester's copies disagrees with the model");
      if (Queued(r) > 0) ++waiting;
    }
    // A refused copy takes its requester back into the line even when every
    // place is taken, rather than being dropped: the line may hold one more
    // requester per running attempt.
    Require(schedule.WaitingRequesters() <= limits.waitingRequesters + limits.threads,
            "more requesters waiting than places and threads");
    Require(schedule.WaitingRequesters() == waiting, "the line holds requesters with nothing queued, or misses some");
    Require(schedule.HasWaiting() == (waiting > 0), "HasWaiting disagrees with the line");
    Require(running.size() <= limits.threads, "more attempts running than threads");
  }

  // A queue may evict another requester: all its queued copies go, its running ones stay.
  void Queue(std::size_t requester, std::size_t target, std::size_t copies, std::size_t bytes) {
    const std::size_t before = Outstanding(requester);
    const QueueOutcome outcome =
        schedule.Queue(PoolSchedule::Request(Name(requester), std::make_shared<TargetJob>(target, bytes), copies));
    const std::size_t now = schedule.Outstanding(Name(requester));
    if (outcome == QueueOutcome::Queued) {
      const std::size_t room = limits.copiesPerRequester - before;
      Require(now - before == (copies < room ? copies : room), "a queue took other than its share");
      if (copies > 0) {
        Require(before < limits.copiesPerRequester, "a full requester could queue");
      }
      queued[requester][target] += now - before;
    } else {
      Require(now == before, "a refused queue changed the requester's count");
      Require(copies > 0, "nothing to queue, yet refused");
    }
    for (std::size_t r = 0; r < kRequesters; ++r) {
      if (r == requester) continue;
      const std::size_t held = schedule.Outstanding(Name(r));
      if (held == Outstanding(r)) continue;
      Require(outcome == QueueOutcome::Queued && Queued(requester) > 0, "a copy was dropped without a new one queued");
      Require(held == runningOf[r], "an evicted requester kept queued copies or lost running ones");
      queued[r].fill(0);
    }
  }

  void Start() {
    if (!schedule.HasWaiting() || running.size() >= limits.threads) return;
    running.push_back(schedule.TakeTurn());
    const std::size_t r = Index(running.back().Requester());
    const std::size_t t = TargetOf(running.back());
    Require(queued[r][t] > 0, "a turn for a copy that was not queued");
    --queued[r][t];
    ++runningOf[r];
  }

  void Finish(std::size_t which) {
    if (running.empty()) return;
    which %= running.size();
    PoolSchedule::Turn turn = running[which];
    running.erase(running.begin() + static_cast<std::ptrdiff_t>(which));
    const std::size_t r = Index(turn.Requester());
    const std::size_t t = TargetOf(turn);
    const std::size_t before = schedule.Outstanding(Name(r));
    schedule.FinishTurn(turn, limited[t]);
    --runningOf[r];
    const std::size_t after = schedule.Outstanding(Name(r));
    if (after == before) {
      Require(limited[t], "a copy that passed is attempted again");
      ++queued[r][t];
    } else {
      Require(after + 1 == before, "finishing one copy ended more than one");
    }
  }

  std::size_t FreeCopiesQueued() const {
    std::size_t left = 0;
    for (std::size_t r = 0; r < kRequesters; ++r) {
      for (std::size_t t = 0; t < kTargets; ++t) left += limited[t] ? 0 : queued[r][t];
    }
    return left;
  }

  // Turns one at a time, each finished at once, the limits as they are. A
  // requester's copies come up in turn, refused ones going behind, and the
  // requesters take turns, so within a share's worth of rounds of the line
  // every queued copy has had a turn: no copy to a free target is left.
  void DrainFreeTargets() {
    while (!running.empty()) Finish(0);
    Check();
    const std::size_t bound = limits.copiesPerRequester * (limits.waitingRequesters + limits.threads);
    for (std::size_t turns = 0; turns < bound && FreeCopiesQueued() > 0; ++turns) {
      Start();
      Finish(running.size() - 1);
      Check();
    }
    Require(FreeCopiesQueued() == 0, "a copy to a target without a limit waits behind refused copies");
  }

  void DrainAll() {
    limited.fill(false);
    DrainFreeTargets();
    Require(!schedule.HasWaiting() && schedule.KnownRequesters() == 0, "records left once every copy went out");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const PoolLimits limits{input.ConsumeIntegralInRange<std::size_t>(1, 4),
                          input.ConsumeIntegralInRange<std::size_t>(1, kRequesters),
                          input.ConsumeIntegralInRange<std::size_t>(1, 40),
                          input.ConsumeIntegralInRange<std::size_t>(16, 4096)};
  Model model(limits);
  while (input.remaining_bytes() > 0) {
    switch (input.ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
      case 1: {
        const std::size_t requester = input.ConsumeIntegralInRange<std::size_t>(0, kRequesters - 1);
        const std::size_t target = input.ConsumeIntegralInRange<std::size_t>(0, kTargets - 1);
        const std::size_t copies = input.ConsumeIntegralInRange<std::size_t>(0, 60);
        const std::size_t bytes = input.ConsumeIntegralInRange<std::size_t>(0, 1200);
        model.Queue(requester, target, copies, bytes);
        break;
      }
      case 2:
      case 3:
        model.Start();
        break;
      case 4:
        model.Finish(input.ConsumeIntegral<std::uint8_t>());
        break;
      case 5:
        model.limited[input.ConsumeIntegralInRange<std::size_t>(0, kTargets - 1)] ^= true;
        break;
      case 6:
        if (input.ConsumeIntegralInRange<int>(0, 15) == 0) {
          model.running.clear();  // turns taken before a clear are never finished
          model.schedule.Clear();
          for (auto& perTarget : model.queued) perTarget.fill(0);
          model.runningOf.fill(0);
        } else {
          model.DrainFreeTargets();
        }
        break;
    }
    model.Check();
  }
  model.DrainFreeTargets();
  model.DrainAll();
  return 0;
}
