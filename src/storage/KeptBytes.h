#pragma once
// A stretch of a file's bytes kept in memory, [From(), End()), in blocks of
// 256 KiB at fixed file offsets, so that adding bytes at either end or letting
// go of the oldest never copies more than one block, and no allocation needs
// a large free stretch of a crowded 32-bit address space. Portable.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

class KeptBytes {
public:
  static constexpr std::uint64_t kBlockBytes = 256u << 10;

  // Empty, standing at the offset.
  void StartAt(std::uint64_t offset);
  void Clear() { StartAt(0); }
  std::uint64_t From() const { return from_; }
  std::uint64_t End() const { return from_ + size_; }
  std::uint64_t Size() const { return size_; }

  // Bytes that follow End().
  void Append(std::string_view bytes);
  // Bytes that end at From(), and so start at From() - bytes.size() (which must not be below 0).
  void Prepend(std::string_view bytes);
  // Lets go of the oldest bytes until at most limit are kept.
  void KeepAtMost(std::uint64_t limit);

  // Whether [offset, offset + length) is kept; if so, it is copied into bytes.
  bool Read(std::uint64_t offset, std::uint32_t length, std::string& bytes) const;

private:
  // Block k holds the kept bytes of [k * kBlockBytes, (k + 1) * kBlockBytes).
  std::uint64_t BlockOf(std::uint64_t offset) const { return offset / kBlockBytes; }

  std::uint64_t from_ = 0;
  std::uint64_t size_ = 0;
  std::deque<std::string> blocks_;  // the first is block BlockOf(from_)
};
