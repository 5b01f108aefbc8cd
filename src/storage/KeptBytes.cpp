/*
 * Keeps one unbroken run of a file's bytes, cut where file offsets are multiples of the block
 * size, so that a byte's block follows from its offset by division. Only the first and the last
 * block may be partly filled. Adding and dropping bytes move from_, size_ and the blocks in step,
 * and reading relies on that to reach its block without a search.
 */
#include "storage/KeptBytes.h"

#include <algorithm>

void KeptBytes::StartAt(std::uint64_t offset) {
  from_ = offset;
  size_ = 0;
  blocks_.clear();
}

void KeptBytes::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::uint64_t end = End();
    // Where bytes are kept, the last block is full when the end stands on a boundary.
    const std::size_t room = static_cast<std::size_t>(kBlockBytes - end % kBlockBytes);
    if (blocks_.empty() || end % kBlockBytes == 0) {
      blocks_.emplace_back();
      blocks_.back().reserve(room);  // grown once, not by doubling
    }
    const std::size_t taken = std::min(room, bytes.size());
    blocks_.back().append(bytes.data(), taken);
    size_ += taken;
    bytes.remove_prefix(taken);
  }
}

void KeptBytes::Prepend(std::string_view bytes) {
  if (bytes.empty()) return;
  if (blocks_.empty()) {
    // Nothing kept: the bytes are kept from their start on.
    StartAt(from_ - bytes.size());
    Append(bytes);
    return;
  }
  // Works from the end of bytes backwards. With from_ at 300 KiB, 100 KiB more puts 44 KiB into
  // the first block, then 56 KiB into a new one that ends at 256 KiB, leaving from_ at 200 KiB.
  while (!bytes.empty()) {
    // Room left in the first block before from_.
    const std::size_t room = static_cast<std::size_t>(from_ % kBlockBytes);
    if (room == 0) {
      blocks_.emplace_front();
      const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, bytes.size()));
      blocks_.front().assign(bytes.data() + bytes.size() - taken, taken);
      from_ -= taken;
      size_ += taken;
      bytes.remove_suffix(taken);
      continue;
    }
    const std::size_t taken = std::min(room, bytes.size());
    blocks_.front().insert(0, bytes.data() + bytes.size() - taken, taken);
    from_ -= taken;
    size_ += taken;
    bytes.remove_suffix(taken);
  }
}

void KeptBytes::KeepAtMost(std::uint64_t limit) {
  while (size_ > limit && !blocks_.empty()) {
    const std::uint64_t excess = size_ - limit;
    std::string& first = blocks_.front();
    // What size_ loses from_ gains, here and below, so End() stays where it was.
    if (excess >= first.size()) {
      from_ += first.size();
      size_ -= first.size();
      blocks_.pop_front();
      continue;
    }
    first.erase(0, static_cast<std::size_t>(excess));
    from_ += excess;
    size_ -= excess;
  }
  if (blocks_.empty()) size_ = 0;
}

bool KeptBytes::Read(std::uint64_t offset, std::uint32_t length, std::string& bytes) const {
  // Compared by subtraction, since offset + length could wrap; on false, bytes is left untouched.
  if (offset < from_ || offset > End() || End() - offset < length) return false;
  bytes.clear();
  bytes.reserve(length);
  std::uint64_t at = offset;
  std::uint64_t left = length;
  // The deque's positions count from the block holding from_, not from the file's start.
  std::size_t block = static_cast<std::size_t>(BlockOf(at) - BlockOf(from_));
  while (left > 0) {
    const std::string& kept = blocks_[block];
    // The first block starts at from_, every later one on its boundary.
    const std::uint64_t blockStart = block == 0 ? from_ : (BlockOf(from_) + block) * kBlockBytes;
    const std::size_t inBlock = static_cast<std::size_t>(at - blockStart);
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(left, kept.size() - inBlock));
    bytes.append(kept, inBlock, taken);
    at += taken;
    left -= taken;
    ++block;
  }
  return true;
}
