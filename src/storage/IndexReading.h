#pragma once
// Inside storage only: a record file's bytes fed to its index. A large file
// is read and its lines prepared on a few threads of this call's own, which
// end before it returns; the index itself is fed on the calling thread, in
// the file's order.
#include <cstdint>
#include <functional>

#include "storage/RecordIndex.h"

// Feeds the bytes [0, size) of the open file (a HANDLE) to the index, which
// is not finished; a Win32 error code, 0 for success. A stopping that says
// true ends the reading between pieces (ERROR_OPERATION_ABORTED).
unsigned long FeedIndexFromFile(void* file, std::uint64_t size, RecordIndex& index,
                                const std::function<bool()>& stopping);
