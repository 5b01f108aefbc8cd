// The forward queue's lines under posts from several simulated host threads at
// once, the queue's own thread, sends that end in any order with any outcome,
// a clock, and stops. Checks after every step against a model of arrival
// order: per target, posts go out in the order they arrived, each once; only
// a line's front is ever sent, and never by two senders at once; a line that
// is due is served however long others stay rate-limited; the counts, the
// bounds and the lost posts agree with the model. Finally, with every limit
// lifted, everything left goes out in order.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "workers/ForwardLines.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

constexpr std::size_t kTargets = 4;
constexpr std::size_t kHostThreads = 3;
constexpr std::size_t kSenders = kHostThreads + 1;  // the last one is the queue's own thread

// Targets 0 and 1 share an ID, one a group and one a private chat: two lines.
SendJob JobFor(std::size_t target, std::uint32_t serial, std::size_t padding) {
  SendJob job;
  job.privateChat = target == 1;
  job.target = target <= 1 ? "T0" : "T" + std::to_string(target);
  job.content = std::to_string(target) + ":" + std::to_string(serial) + std::string(padding, '.');
  job.replyTo = "r";
  return job;
}

std::size_t TargetOf(const SendJob& job) { return static_cast<std::size_t>(job.content[0] - '0'); }
std::uint32_t SerialOf(const SendJob& job) {
  return static_cast<std::uint32_t>(std::stoul(job.content.substr(2, job.content.find('.') - 2)));
}

struct Model {
  ForwardLines lines;
  std::array<std::optional<ForwardLines::Ticket>, kSenders> sending;
  std::array<std::deque<std::uint32_t>, kTargets> waiting;  // serials in arrival order, the one in flight first
  std::array<std::size_t, kTargets> bytes{};
  std::array<std::uint64_t, kTargets> pausedUntil{};
  std::array<bool, kTargets> limited{};
  std::uint32_t serial = 0;
  std::uint64_t now = 0;
  std::size_t lost = 0;

  std::size_t Posts() const {
    std::size_t sum = 0;
    for (const auto& line : waiting) sum += line.size();
    return sum;
  }
  std::size_t Bytes() const {
    std::size_t sum = 0;
    for (const std::size_t b : bytes) sum += b;
    return sum;
  }
  bool InFlight(std::size_t target) const {
    for (const auto& ticket : sending) {
      if (ticket && TargetOf(ticket->Post()) == target) return true;
    }
    return false;
  }
  bool AnyDue() const {
    for (std::size_t t = 0; t < kTargets; ++t) {
      if (!waiting[t].empty() && !InFlight(t) && pausedUntil[t] <= now) return true;
    }
    return false;
  }

  void Check() const {
    Require(lines.Posts() == Posts(), "the lines hold other than the posts that arrived and did not go");
    Require(lines.Bytes() == Bytes(), "the lines' bytes disagree with the model");
    Require(lines.Lost() == lost, "the lost count disagrees with the model");
    Require(lines.Empty() == (Posts() == 0), "Empty disagrees with the posts held");
    std::size_t lineCount = 0;
    for (const auto& line : waiting) lineCount += line.empty() ? 0 : 1;
    Require(lines.LineCount() == lineCount, "a line per target with posts, and no other");
    Require(Posts() <= ForwardLines::kItems + kSenders, "more posts held than the bounds and the senders allow");
  }

  // The ticket must be its target's front, and the only sender of that target.
  void CheckTaken(const ForwardLines::Ticket& ticket, std::size_t sender) const {
    const std::size_t t = TargetOf(ticket.Post());
    Require(!waiting[t].empty() && waiting[t].front() == SerialOf(ticket.Post()), "a post sent before its target's front");
    for (std::size_t s = 0; s < kSenders; ++s) {
      if (s != sender && sending[s]) Require(TargetOf(sending[s]->Post()) != t, "two senders of one target at once");
    }
  }

  void Arrive(std::size_t sender, std::size_t target, std::size_t padding) {
    if (sending[sender]) return;  // a host thread inside a send brings nothing
    const SendJob job = JobFor(target, ++serial, padding);
    const std::size_t size = ForwardLines::BytesOf(job);
    const bool alone = waiting[target].empty();
    const bool room = Posts() < ForwardLines::kItems && Bytes() <= ForwardLines::kBytes &&
                      size <= ForwardLines::kBytes - Bytes();
    ForwardLines::Ticket ticket;
    const ForwardLines::Arrival arrival = lines.Add(std::make_shared<const SendJob>(job), ticket);
    if (!alone && !room) {
      Require(arrival == ForwardLines::Arrival::Lost, "a post that would wait beyond the bounds was queued");
      ++lost;
      return;
    }
    Require(arrival == (alone ? ForwardLines::Arrival::SendNow : ForwardLines::Arrival::Waits),
            alone ? "a post with nothing of its target ahead did not go at once" : "a post overtook its target's line");
    waiting[target].push_back(serial);
    bytes[target] += size;
    if (arrival == ForwardLines::Arrival::SendNow) {
      CheckTaken(ticket, sender);
      sending[sender] = ticket;
    }
  }

  void TakeForQueueThread() {
    if (sending[kHostThreads]) return;
    ForwardLines::Ticket ticket;
    const bool taken = lines.TakeDue(now, ticket);
    Require(taken == AnyDue(), taken ? "a post taken that was not due" : "a due line was not served");
    if (!taken) {
      const std::uint64_t next = lines.NextDue(now);
      Require(next > now, "NextDue says now, yet nothing was due");
      return;
    }
    Require(pausedUntil[TargetOf(ticket.Post())] <= now, "a paused line was served");
    CheckTaken(ticket, kHostThreads);
    sending[kHostThreads] = ticket;
  }

  void Finish(std::size_t sender, bool refusedOtherwise, std::uint64_t pause) {
    if (!sending[sender]) return;
    ForwardLines::Ticket ticket = *sending[sender];
    sending[sender].reset();
    const std::size_t t = TargetOf(ticket.Post());
    const std::size_t size = ForwardLines::BytesOf(ticket.Post());
    const bool rateLimited = limited[t] && !refusedOtherwise;
    const bool fits = Posts() <= ForwardLines::kItems && Bytes() <= ForwardLines::kBytes;
    lines.Finish(ticket, rateLimited, now + pause);
    if (rateLimited && fits) {
      pausedUntil[t] = now + pause;
      return;
    }
    if (rateLimited) ++lost;
    waiting[t].pop_front();  // delivered, given up, or lost: in arrival order, once
    bytes[t] -= size;
    pausedUntil[t] = 0;
  }

  void Stop() {
    lines.Clear();
    for (auto& ticket : sending) ticket.reset();  // the sends under way end unheard
    for (auto& line : waiting) line.clear();
    bytes.fill(0);
    pausedUntil.fill(0);
    lost = 0;
  }

  void DrainAll() {
    limited.fill(false);
    for (std::size_t s = 0; s < kSenders; ++s) Finish(s, false, 0);
    Check();
    now += 1000;
    while (!lines.Empty()) {
      TakeForQueueThread();
      Require(sending[kHostThreads].has_value(), "posts left that nobody may send");
      Finish(kHostThreads, false, 0);
      Check();
    }
    Require(Posts() == 0, "posts left once every limit lifted");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Model model;
  while (input.remaining_bytes() > 0) {
    switch (input.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
      case 1:
      case 2: {
        const std::size_t sender = input.ConsumeIntegralInRange<std::size_t>(0, kHostThreads - 1);
        const std::size_t target = input.ConsumeIntegralInRange<std::size_t>(0, kTargets - 1);
        // Now and then a big one, so that the bytes bound is reached too.
        const std::size_t padding = input.ConsumeIntegralInRange<int>(0, 7) == 0
                                        ? input.ConsumeIntegralInRange<std::size_t>(0, 600 * 1024)
                                        : input.ConsumeIntegralInRange<std::size_t>(0, 40);
        model.Arrive(sender, target, padding);
        break;
      }
      case 3: {
        const std::size_t sender = input.ConsumeIntegralInRange<std::size_t>(0, kHostThreads - 1);
        const std::size_t target = input.ConsumeIntegralInRange<std::size_t>(0, kTargets - 1);
        const int count = input.ConsumeIntegralInRange<int>(1, 200);
        for (int i = 0; i < count; ++i) model.Arrive(sender, target, 0);
        break;
      }
      case 4:
        model.TakeForQueueThread();
        break;
      case 5:
      case 6:
        model.Finish(input.ConsumeIntegralInRange<std::size_t>(0, kSenders - 1), input.ConsumeBool(),
                     input.ConsumeIntegralInRange<std::uint64_t>(0, 200));
        break;
      case 7:
        model.limited[input.ConsumeIntegralInRange<std::size_t>(0, kTargets - 1)] ^= true;
        break;
      case 8:
        model.now += input.ConsumeIntegralInRange<std::uint64_t>(0, 150);
        break;
      case 9:
        if (input.ConsumeIntegralInRange<int>(0, 7) == 0) model.Stop();
        break;
    }
    model.Check();
  }
  model.DrainAll();
  return 0;
}
