// The DLL's operator new and delete (SmallBlocks.cpp), which this executable
// is linked with: blocks freed on one thread and taken again on another keep
// to their own bytes, at every size around the kept classes' edges.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

struct Block {
  unsigned char* bytes = nullptr;
  std::size_t size = 0;
  unsigned char mark = 0;
};

bool Intact(const Block& block) {
  for (std::size_t i = 0; i < block.size; ++i) {
    if (block.bytes[i] != static_cast<unsigned char>(block.mark + i)) return false;
  }
  return true;
}

TEST(SmallBlocks, BlocksPassedBetweenThreadsKeepTheirBytes) {
  // Sizes on both sides of every class's edge, and past the largest kept class.
  std::vector<std::size_t> sizes = {0, 1, 7, 8, 9, 300, 4096};
  for (std::size_t edge = 16; edge <= 256; edge += 16) {
    sizes.insert(sizes.end(), {edge - 1, edge, edge + 1});
  }
  constexpr int kThreads = 8;
  constexpr int kSteps = 20000;
  constexpr std::size_t kSlots = 64;  // blocks alive at once, freed by whichever thread comes next
  std::mutex slotsLock;
  std::vector<Block> slots(kSlots);
  std::atomic<int> broken{0}, misaligned{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      for (int step = 0; step < kSteps; ++step) {
        Block mine;
        mine.size = sizes[random() % sizes.size()];
        mine.mark = static_cast<unsigned char>(random());
        mine.bytes = new unsigned char[mine.size];
        if (reinterpret_cast<std::uintptr_t>(mine.bytes) % alignof(double) != 0) ++misaligned;
        for (std::size_t i = 0; i < mine.size; ++i) mine.bytes[i] = static_cast<unsigned char>(mine.mark + i);
        Block old;
        {
          std::lock_guard<std::mutex> hold(slotsLock);
          Block& slot = slots[random() % kSlots];
          old = slot;
          slot = mine;
        }
        if (old.bytes) {
          if (!Intact(old)) ++broken;
          delete[] old.bytes;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (Block& block : slots) {
    if (!block.bytes) continue;
    if (!Intact(block)) ++broken;
    delete[] block.bytes;
  }
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(misaligned.load(), 0);
}

TEST(SmallBlocks, AFreedBlockIsTakenAgainForItsClassOnly) {
  // Freed and asked again on one thread: a block of the same class comes back, whole.
  auto* first = new char[40];
  delete[] first;
  auto* again = new char[48];  // the same 48-byte class
  std::memset(again, 0x5A, 48);
  auto* other = new char[64];  // another class: never the block just handed out
  EXPECT_NE(static_cast<void*>(other), static_cast<void*>(again));
  std::memset(other, 0xA5, 64);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(again[i], 0x5A);
  delete[] other;
  delete[] again;
  // The nothrow forms and a failed request.
  void* nothrowBlock = ::operator new(100, std::nothrow);
  ASSERT_NE(nothrowBlock, nullptr);
  ::operator delete(nothrowBlock, std::nothrow);
  volatile std::size_t tooLarge = static_cast<std::size_t>(-1) - 4;  // read at run time: no compiler warning
  EXPECT_EQ(::operator new(tooLarge, std::nothrow), nullptr);
  EXPECT_THROW((void)::operator new(tooLarge), std::bad_alloc);
}

}  // namespace
