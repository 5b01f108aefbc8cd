#pragma once
// A point in time that several steps of a teardown share, so that each waits
// only for what the ones before it left of the budget.
#include <cstdint>

class Deadline {
public:
  explicit Deadline(unsigned fromNowMs);
  // Milliseconds still left; 0 once it has passed.
  unsigned LeftMs() const;

private:
  std::uint64_t endTick_;
};
