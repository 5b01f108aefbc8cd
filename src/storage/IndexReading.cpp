#include "storage/IndexReading.h"

#include <windows.h>

#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "shared/UniqueHandle.h"
#include "storage/FileAccess.h"

namespace {

constexpr std::uint32_t kPieceBytes = 1 << 20;
// Below this a file is read and indexed in a few milliseconds on one thread.
constexpr std::uint64_t kThreadsFromBytes = 4u << 20;
// Reading threads at most: beyond them the thread that feeds the index is the bound.
constexpr unsigned kMostReaders = 6;
// Pieces read ahead of the index beyond one per reader: few, as each is a
// megabyte of fresh memory to fault in, which costs Wine more than the reading.
constexpr std::size_t kPiecesAheadOfReaders = 2;
constexpr SIZE_T kReaderStackBytes = 256u << 10;
// While the next piece is not ready, the feeding thread faults in this much
// of the index's table at a time (a fraction of a millisecond), which it
// would otherwise do as it fills it.
constexpr std::size_t kTouchBytes = 256u << 10;

// What the readers and the feeding thread share. Piece i is read into slot
// i % slots once piece i - slots has been fed.
struct SharedReading {
  HANDLE file = nullptr;
  std::uint64_t size = 0;
  bool withDigest = false;
  std::size_t pieces = 0;
  std::vector<RecordIndex::PreparedPiece> slots;
  std::vector<std::size_t> readyPiece;  // per slot: the piece it holds, ready; or pieces
  std::vector<FileError> readError;     // per slot

  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
  std::size_t nextToRead = 0;
  std::size_t fed = 0;
  bool stop = false;
};

void Wait(SharedReading& shared) { SleepConditionVariableSRW(&shared.changed, &shared.lock, INFINITE, 0); }

// One reader: takes the next piece, reads it and prepares its lines, until
// every piece is taken or it is told to stop. Nothing escapes the thread.
DWORD WINAPI ReadPieces(void* argument) {
  SharedReading& shared = *static_cast<SharedReading*>(argument);
  for (;;) {
    AcquireSRWLockExclusive(&shared.lock);
    while (!shared.stop && shared.nextToRead < shared.pieces &&
           shared.nextToRead >= shared.fed + shared.slots.size()) {
      Wait(shared);
    }
    if (shared.stop || shared.nextToRead >= shared.pieces) {
      ReleaseSRWLockExclusive(&shared.lock);
      return 0;
    }
    const std::size_t piece = shared.nextToRead++;
    ReleaseSRWLockExclusive(&shared.lock);

    const std::size_t slot = piece % shared.slots.size();
    RecordIndex::PreparedPiece& prepared = shared.slots[slot];
    const std::uint64_t at = static_cast<std::uint64_t>(piece) * kPieceBytes;
    const std::uint32_t length = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPieceBytes, shared.size - at));
    FileError error = 0;
    try {
      // Into the slot's bytes as they are: a slot used again is not cleared first.
      prepared.bytes.resize(length);
      error = ReadInto(shared.file, at, length, &prepared.bytes[0]);
      if (!error) prepared.Prepare(at, shared.withDigest);
    } catch (const std::bad_alloc&) {
      error = ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
      error = ERROR_GEN_FAILURE;
    }
    AcquireSRWLockExclusive(&shared.lock);
    shared.readyPiece[slot] = piece;
    shared.readError[slot] = error;
    ReleaseSRWLockExclusive(&shared.lock);
    WakeAllConditionVariable(&shared.changed);
  }
}

unsigned ProcessorCount() {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  return system.dwNumberOfProcessors;
}

// Makes room in the table for the keys the file's last lines tell of.
void ReserveFromTail(HANDLE file, std::uint64_t size, RecordIndex& index) {
  constexpr std::uint32_t kTailBytes = 4096;
  const std::uint32_t length = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, kTailBytes));
  std::string tail;
  if (ReadAt(file, size - length, length, tail) == 0) index.ReserveKeys(RecordIndex::KeysToReserve(tail, size));
}

FileError FeedInOrder(SharedReading& shared, RecordIndex& index, const std::function<bool()>& stopping) {
  bool roomToTouch = true;
  for (std::size_t piece = 0; piece < shared.pieces; ++piece) {
    if (stopping && stopping()) return ERROR_OPERATION_ABORTED;
    const std::size_t slot = piece % shared.slots.size();
    AcquireSRWLockExclusive(&shared.lock);
    while (shared.readyPiece[slot] != piece) {
      if (!roomToTouch) {
        Wait(shared);
        continue;
      }
      ReleaseSRWLockExclusive(&shared.lock);
      roomToTouch = index.TouchRoomAhead(kTouchBytes);
      AcquireSRWLockExclusive(&shared.lock);
    }
    const FileError error = shared.readError[slot];
    ReleaseSRWLockExclusive(&shared.lock);
    if (error) return error;
    index.FeedPrepared(shared.slots[slot]);
    AcquireSRWLockExclusive(&shared.lock);
    shared.fed = piece + 1;
    ReleaseSRWLockExclusive(&shared.lock);
    WakeAllConditionVariable(&shared.changed);
  }
  return 0;
}

}  // namespace

unsigned long FeedIndexFromFile(void* file, std::uint64_t size, RecordIndex& index,
                                const std::function<bool()>& stopping) {
  const auto onThisThread = [&] {
    return ReadRange(file, 0, size, [&](std::string_view piece) {
      index.Feed(piece);
      return !stopping || !stopping();
    });
  };
  const unsigned readers = std::min(kMostReaders, ProcessorCount() > 1 ? ProcessorCount() - 1 : 0);
  if (size < kThreadsFromBytes || readers == 0) return onThisThread();
  ReserveFromTail(file, size, index);
  SharedReading shared;
  shared.file = file;
  shared.size = size;
  shared.withDigest = index.KeepsDigest();
  shared.pieces = static_cast<std::size_t>((size + kPieceBytes - 1) / kPieceBytes);
  const std::size_t slots = std::min<std::size_t>(shared.pieces, readers + kPiecesAheadOfReaders);
  shared.slots.resize(slots);
  shared.readyPiece.assign(slots, shared.pieces);
  shared.readError.assign(slots, 0);

  std::vector<UniqueHandle> threads;
  threads.reserve(readers);
  for (unsigned i = 0; i < readers; ++i) {
    // A small stack: the host's address space is 32-bit, and a reader needs little.
    HANDLE thread =
        CreateThread(nullptr, kReaderStackBytes, ReadPieces, &shared, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) break;
    threads.emplace_back(thread);
  }
  if (threads.empty()) return onThisThread();
  FileError error = 0;
  std::exception_ptr failure;
  try {
    error = FeedInOrder(shared, index, stopping);
  } catch (...) {
    failure = std::current_exception();
  }
  // Every reader ends before the state they share does, whatever happened.
  AcquireSRWLockExclusive(&shared.lock);
  shared.stop = true;
  ReleaseSRWLockExclusive(&shared.lock);
  WakeAllConditionVariable(&shared.changed);
  for (const UniqueHandle& thread : threads) WaitForSingleObject(thread.Get(), INFINITE);
  if (failure) std::rethrow_exception(failure);
  return error;
}
