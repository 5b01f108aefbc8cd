#pragma once
// Which waiting post into the monitored conversation goes next, with no
// threads, locks or clocks, so that it runs the same in the DLL and natively
// (tests, fuzzing). The caller serialises every call.
//
// Posts wait in one line per target, in the order they arrived. Only a line's
// front is ever sent, and only by one sender at a time: while it is being
// sent it is marked in flight, and posts that arrive meanwhile wait behind
// it. A front refused for the rate limit stays at the front and pauses its
// line; the other lines go on, so a target that stays rate-limited (the
// conversation of a period that has ended, say) never holds back posts to
// another one.
//
// Bounded: kItems posts or kBytes of them over all lines, the ones in flight
// included. A post that would wait beyond that is lost and counted, and where
// the latest lost one was headed is kept for the notice that tells of them. A
// post that goes out at once needs no room, but one refused for the rate
// limit stays only while the bounds hold.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>

#include "host/SendOutcome.h"

class ForwardLines {
  struct Waiting {
    std::shared_ptr<const SendJob> post;
    std::size_t bytes;
  };
  struct Line {
    bool privateChat;
    std::string target;
    std::deque<Waiting> posts;  // front: the one sent next, or being sent
    bool inFlight = false;
    std::uint64_t pausedUntil = 0;  // the front is not sent again before this
  };
  using Lines = std::list<Line>;

public:
  static constexpr std::size_t kItems = 1000;
  static constexpr std::size_t kBytes = 1024 * 1024;

  // The front of a line, taken for one send.
  class Ticket {
  public:
    const SendJob& Post() const { return *post_; }

  private:
    friend class ForwardLines;
    Lines::iterator line_;
    std::shared_ptr<const SendJob> post_;
  };

  enum class Arrival {
    SendNow,  // the first in its line: taken for sending by the caller
    Waits,    // behind others of its target
    Lost,     // no room: counted
  };
  // Queues the post at the end of its target's line.
  Arrival Add(std::shared_ptr<const SendJob> post, Ticket& ticket) noexcept;

  // A front that is neither in flight nor paused at now, taken for sending;
  // false when there is none. Lines take turns: the one served goes to the
  // back of the order.
  bool TakeDue(std::uint64_t now, Ticket& ticket) noexcept;
  // When a line's pause ends next: the earliest time TakeDue may give one
  // more; 0 when one is due now, UINT64_MAX when every front is in flight.
  std::uint64_t NextDue(std::uint64_t now) const noexcept;

  // The end of a send of the front. Rate-limited: it stays, and its line
  // pauses until resendAt (unless it does not fit: then it is lost);
  // otherwise (passed, refused, failed) it is done with, and an empty line
  // goes.
  void Finish(Ticket& ticket, bool rateLimited, std::uint64_t resendAt) noexcept;

  // The notice of lost posts: queued last in its target's line, whatever the
  // bounds; the count starts afresh. False when out of memory: the notice is
  // given up.
  bool AddLossNotice(std::shared_ptr<const SendJob> notice) noexcept;
  std::size_t Lost() const noexcept { return lost_; }
  const SendJob& LatestLost() const noexcept { return latestLost_; }

  // Forgets every post, the marks of the ones in flight included, and the
  // count of lost ones; tickets taken before must not be finished afterwards.
  void Clear() noexcept;

  bool Empty() const noexcept { return lines_.empty(); }
  std::size_t Posts() const noexcept { return posts_; }  // the ones in flight included
  std::size_t Bytes() const noexcept { return bytes_; }
  std::size_t LineCount() const noexcept { return lines_.size(); }

  static std::size_t BytesOf(const SendJob& post) noexcept;

private:
  Lines::iterator LineOf(const SendJob& post) noexcept;
  bool Append(const std::shared_ptr<const SendJob>& post, bool& newLine) noexcept;
  bool OverBounds() const noexcept;
  void CountLost(const SendJob& post) noexcept;

  Lines lines_;
  std::size_t posts_ = 0;
  std::size_t bytes_ = 0;
  std::size_t lost_ = 0;
  SendJob latestLost_;  // where the latest lost post was headed; its content is not kept
};
