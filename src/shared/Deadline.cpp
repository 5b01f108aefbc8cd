/*
 * Stores the end as an absolute 64-bit tick, so repeated queries share one budget.
 */
#include "shared/Deadline.h"

#include <windows.h>

Deadline::Deadline(unsigned fromNowMs) : endTick_(GetTickCount64() + fromNowMs) {}

unsigned Deadline::LeftMs() const {
  const std::uint64_t now = GetTickCount64();
  return now >= endTick_ ? 0u : static_cast<unsigned>(endTick_ - now);
}
