/*
 * Defines the shared strings; the master ID sits in a GuardedText, whose readers share a lock that
 * replacing takes alone.
 */
#include "shared/PluginState.h"

#include <windows.h>

#include "shared/Locks.h"

std::string PluginName;
std::string PluginDescription;
std::string DataDir;

GuardedText::GuardedText() : lock_(new SRWLOCK) { InitializeSRWLock(static_cast<SRWLOCK*>(lock_)); }

GuardedText::~GuardedText() { delete static_cast<SRWLOCK*>(lock_); }

std::string GuardedText::Read() const {
  SharedLock hold(*static_cast<SRWLOCK*>(lock_));
  return text_;
}

void GuardedText::Replace(std::string_view value) {
  std::string fresh(value);  // allocate outside the lock
  ExclusiveLock hold(*static_cast<SRWLOCK*>(lock_));
  // The old text moves into fresh, which outlives hold, so it is freed after the lock is released.
  text_.swap(fresh);
}

bool GuardedText::Equals(std::string_view value) const {
  SharedLock hold(*static_cast<SRWLOCK*>(lock_));
  // Without the empty check, an empty userId would match while no master is bound.
  return !text_.empty() && text_ == value;
}

namespace {

GuardedText MasterId;

}  // namespace

void ReplaceMasterId(std::string_view id) { MasterId.Replace(id); }

bool IsMaster(std::string_view userId) { return MasterId.Equals(userId); }
