// The bytes a record file keeps in memory: added at either end and let go of
// at the front across block boundaries, every stretch read back as the file
// holds it, and nothing outside what is kept read at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/KeptBytes.h"

namespace {

constexpr std::uint64_t kBlock = KeptBytes::kBlockBytes;

// The file the kept bytes stand for: byte i is a function of i.
std::string FileBytes(std::uint64_t from, std::uint64_t to) {
  std::string bytes;
  for (std::uint64_t i = from; i < to; ++i) bytes.push_back(static_cast<char>((i * 131 + i / 251) & 0xFF));
  return bytes;
}

// Every read of a few lengths at offsets around the ends and the block
// boundaries gives the file's bytes exactly when it lies inside [from, end).
void ExpectReadsMatch(const KeptBytes& kept, std::uint64_t from, std::uint64_t end, const char* step) {
  ASSERT_EQ(kept.From(), from) << step;
  ASSERT_EQ(kept.End(), end) << step;
  std::vector<std::uint64_t> offsets = {from, end, from + 1, end > 0 ? end - 1 : 0, from > 0 ? from - 1 : 0};
  for (std::uint64_t boundary = (from / kBlock) * kBlock; boundary <= end + kBlock; boundary += kBlock) {
    if (boundary >= 3) offsets.push_back(boundary - 3);
    offsets.push_back(boundary);
    offsets.push_back(boundary + 2);
  }
  for (const std::uint64_t offset : offsets) {
    for (const std::uint32_t length : {0u, 1u, 7u, 300u}) {
      std::string bytes;
      const bool inside = offset >= from && offset + length <= end;
      ASSERT_EQ(kept.Read(offset, length, bytes), inside) << step << " at " << offset << " length " << length;
      if (inside) {
        ASSERT_EQ(bytes, FileBytes(offset, offset + length)) << step << " at " << offset;
      }
    }
  }
}

TEST(KeptBytes, GrowsAtBothEndsAndLetsGoOfTheOldestAcrossBlocks) {
  KeptBytes kept;
  const std::uint64_t start = 3 * kBlock + 1000;
  kept.StartAt(start);
  ExpectReadsMatch(kept, start, start, "empty");

  struct Step {
    const char* name;
    char what;  // a: append, p: prepend, k: keep at most
    std::uint64_t amount;
  };
  const Step steps[] = {
      {"a line", 'a', 60},
      {"up to the block's end and over it", 'a', kBlock},
      {"several blocks at once", 'a', 2 * kBlock + 17},
      {"older bytes within the first block", 'p', 500},
      {"older bytes over a boundary", 'p', kBlock},
      {"older bytes from the file's start", 'p', 0},  // filled in below: down to offset 0
      {"let go of part of a block", 'k', 4 * kBlock + 99},
      {"let go of whole blocks", 'k', kBlock + 5},
      {"more after letting go", 'a', kBlock / 2},
      {"let go of everything", 'k', 0},
  };
  std::uint64_t from = start, end = start;
  for (const Step& step : steps) {
    if (step.what == 'a') {
      kept.Append(FileBytes(end, end + step.amount));
      end += step.amount;
    } else if (step.what == 'p') {
      const std::uint64_t amount = step.amount == 0 ? from : step.amount;
      kept.Prepend(FileBytes(from - amount, from));
      from -= amount;
    } else {
      kept.KeepAtMost(step.amount);
      if (end - from > step.amount) from = end - step.amount;
    }
    ExpectReadsMatch(kept, from, end, step.name);
  }
}

TEST(KeptBytes, BytesPrependedToNothingStartAtTheirOwnOffset) {
  KeptBytes kept;
  kept.StartAt(kBlock + 10);
  kept.Prepend(FileBytes(kBlock - 20, kBlock + 10));
  ExpectReadsMatch(kept, kBlock - 20, kBlock + 10, "prepended");
  kept.Append(FileBytes(kBlock + 10, kBlock + 40));
  ExpectReadsMatch(kept, kBlock - 20, kBlock + 40, "appended after");
}

}  // namespace
