// The DLL's operator new and delete. Blocks of up to 256 bytes are kept for
// reuse in lock-free lists (the system's interlocked singly linked lists),
// because Wine's heap takes one lock for every allocation: with it, eight host
// threads asking at once got a third of what one thread gets. Windows' own
// heap scales; there the lists cost a few interlocked steps.
#include <windows.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// A block is its size class in a header of one allocation unit, then the
// caller's bytes: as aligned as the heap's own blocks.
constexpr std::size_t kHeader = MEMORY_ALLOCATION_ALIGNMENT;
constexpr std::size_t kStep = 16;
constexpr std::size_t kClasses = 16;  // 16, 32, ... 256 bytes
constexpr std::size_t kLargest = kClasses * kStep;
constexpr std::size_t kFromHeap = kClasses;  // the class of a larger block, never kept
constexpr std::size_t kShards = 8;           // lists per class, picked by thread
constexpr USHORT kMostKept = 64;             // blocks per list (at most 1.1 MB in all)

// Zero is an empty list: nothing to construct, so a block freed during the
// DLL's static destruction finds the lists as they are.
SLIST_HEADER keptBlocks[kClasses][kShards];
volatile LONG listsClosed = 0;  // at unload: every block goes back to the heap

SLIST_HEADER& ListFor(std::size_t sizeClass) { return keptBlocks[sizeClass][(GetCurrentThreadId() >> 2) % kShards]; }

void* Allocate(std::size_t size) noexcept {
  const std::size_t wanted = size == 0 ? 1 : size;
  const std::size_t sizeClass = wanted <= kLargest ? (wanted - 1) / kStep : kFromHeap;
  if (sizeClass != kFromHeap && !listsClosed) {
    if (PSLIST_ENTRY entry = InterlockedPopEntrySList(&ListFor(sizeClass))) {
      *reinterpret_cast<std::size_t*>(entry) = sizeClass;  // where the list's link was
      return reinterpret_cast<char*>(entry) + kHeader;
    }
  }
  const std::size_t bytes = sizeClass == kFromHeap ? wanted : (sizeClass + 1) * kStep;
  if (bytes > static_cast<std::size_t>(-1) - kHeader) return nullptr;
  char* block = static_cast<char*>(std::malloc(bytes + kHeader));
  if (!block) return nullptr;
  *reinterpret_cast<std::size_t*>(block) = sizeClass;
  return block + kHeader;
}

void Release(void* pointer) noexcept {
  if (!pointer) return;
  char* block = static_cast<char*>(pointer) - kHeader;
  const std::size_t sizeClass = *reinterpret_cast<std::size_t*>(block);
  if (sizeClass != kFromHeap && !listsClosed) {
    SLIST_HEADER& list = ListFor(sizeClass);
    if (QueryDepthSList(&list) < kMostKept) {
      InterlockedPushEntrySList(&list, reinterpret_cast<PSLIST_ENTRY>(block));
      return;
    }
  }
  std::free(block);
}

// Destroyed with the DLL's other statics: the kept blocks go back to the
// heap, which outlives the DLL in the host's process.
struct ListsAtUnload {
  ~ListsAtUnload() {
    InterlockedExchange(&listsClosed, 1);
    for (auto& shards : keptBlocks) {
      for (SLIST_HEADER& list : shards) {
        PSLIST_ENTRY entry = InterlockedFlushSList(&list);
        while (entry) {
          PSLIST_ENTRY next = entry->Next;
          std::free(entry);
          entry = next;
        }
      }
    }
  }
} listsAtUnload;

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = Allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* pointer) noexcept { Release(pointer); }
void operator delete[](void* pointer) noexcept { Release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { Release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { Release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }
