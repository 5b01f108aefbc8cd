/*
 * Sorts posts into one line per target and lends a line's front out as a ticket, from Add or
 * TakeDue, until Finish takes the ticket back. The totals rise in Append and fall in Finish, so a
 * post being sent still counts. A ticket holds a list iterator, which survives splices and the
 * erasure of other lines, but not Clear.
 */
#include "workers/ForwardLines.h"

#include <iterator>
#include <limits>
#include <utility>

std::size_t ForwardLines::BytesOf(const SendJob& post) noexcept {
  return sizeof(post) + post.target.size() + post.content.size() + post.replyTo.size();
}

ForwardLines::Lines::iterator ForwardLines::LineOf(const SendJob& post) noexcept {
  for (auto line = lines_.begin(); line != lines_.end(); ++line) {
    if (line->privateChat == post.privateChat && line->target == post.target) return line;
  }
  return lines_.end();
}

bool ForwardLines::Append(const std::shared_ptr<const SendJob>& post, bool& newLine) noexcept {
  const std::size_t bytes = BytesOf(*post);
  auto line = LineOf(*post);
  newLine = line == lines_.end();
  try {
    if (newLine) {
      // The new line is built in a local list, because splicing a node in cannot throw: if an
      // allocation fails, lines_ and the totals are still as they were.
      Lines fresh;
      fresh.push_back(Line{post->privateChat, post->target, {}, false, 0});
      fresh.front().posts.push_back(Waiting{post, bytes});
      lines_.splice(lines_.end(), fresh);
    } else {
      line->posts.push_back(Waiting{post, bytes});
    }
  } catch (...) {
    return false;  // out of memory: nothing changed
  }
  ++posts_;
  bytes_ += bytes;
  return true;
}

void ForwardLines::CountLost(const SendJob& post) noexcept {
  ++lost_;
  try {
    latestLost_ = SendJob{post.privateChat, post.target, {}, post.replyTo};
  } catch (...) {
    // Out of memory: the notice goes where an earlier lost post was headed.
  }
}

bool ForwardLines::OverBounds() const noexcept { return posts_ > kItems || bytes_ > kBytes; }

ForwardLines::Arrival ForwardLines::Add(std::shared_ptr<const SendJob> post, Ticket& ticket) noexcept {
  // A post that goes out at once needs no room; the bounds hold once it waits.
  const bool waits = LineOf(*post) != lines_.end();
  // The bytes_ > kBytes test must come before the subtraction: posts sent at once and loss notices
  // may take the total past the bound, and kBytes - bytes_ would then wrap to a huge value.
  if (waits && (posts_ >= kItems || bytes_ > kBytes || BytesOf(*post) > kBytes - bytes_)) {
    CountLost(*post);
    return Arrival::Lost;
  }
  bool newLine = false;
  if (!Append(post, newLine)) {
    CountLost(*post);
    return Arrival::Lost;
  }
  if (!newLine) return Arrival::Waits;
  // Alone in a line of its own: nothing of its target waits, so it goes now.
  ticket.line_ = std::prev(lines_.end());
  ticket.line_->inFlight = true;
  ticket.post_ = std::move(post);
  return Arrival::SendNow;
}

bool ForwardLines::TakeDue(std::uint64_t now, Ticket& ticket) noexcept {
  for (auto line = lines_.begin(); line != lines_.end(); ++line) {
    if (line->inFlight || line->pausedUntil > now) continue;
    line->inFlight = true;
    ticket.line_ = line;
    ticket.post_ = line->posts.front().post;
    lines_.splice(lines_.end(), lines_, line);  // to the back of the turns; the iterator stays valid
    return true;
  }
  return false;
}

std::uint64_t ForwardLines::NextDue(std::uint64_t now) const noexcept {
  std::uint64_t next = std::numeric_limits<std::uint64_t>::max();
  for (const Line& line : lines_) {
    if (line.inFlight) continue;
    if (line.pausedUntil <= now) return 0;
    if (line.pausedUntil < next) next = line.pausedUntil;
  }
  return next;
}

void ForwardLines::Finish(Ticket& ticket, bool rateLimited, std::uint64_t resendAt) noexcept {
  Line& line = *ticket.line_;
  line.inFlight = false;
  ticket.post_.reset();
  // The totals still include this post, so with 1000 posts it may stay, while with 1001 it is
  // lost.
  if (rateLimited && !OverBounds()) {
    line.pausedUntil = resendAt;
    return;
  }
  // Counted before the pop below, since the line's entry still owns the post after the ticket has
  // let go.
  if (rateLimited) CountLost(*line.posts.front().post);  // no room to wait
  posts_ -= 1;
  bytes_ -= line.posts.front().bytes;
  line.posts.pop_front();
  // The pause belonged to the front that is gone; the next post of this target may go at once.
  line.pausedUntil = 0;
  if (line.posts.empty()) lines_.erase(ticket.line_);
}

bool ForwardLines::AddLossNotice(std::shared_ptr<const SendJob> notice) noexcept {
  // Reset before the append, so a null notice or a failed allocation clears the count too, and the
  // caller does not try the same notice forever.
  lost_ = 0;
  bool newLine = false;
  return notice && Append(notice, newLine);
}

void ForwardLines::Clear() noexcept {
  lines_.clear();
  posts_ = 0;
  bytes_ = 0;
  lost_ = 0;
}
