/*
 * Holds the plugin's global state; the two texts replaced at run time share one lock, under which
 * readers copy or compare and writers swap.
 */
#include "plugin/Globals.h"

#include "host/HostApi.h"
#include "plugin/Locks.h"

HostApi Host;
std::string PluginName;
std::string PluginDescription;
std::string DataDir;

namespace {

// Guards the texts that callbacks replace while other threads read them.
SRWLOCK globalTextsLock = SRWLOCK_INIT;
std::string MasterId;
std::string PassiveMsgId;

std::string ReadGuarded(const std::string& text) {
  SharedLock hold(globalTextsLock);
  return text;
}

void ReplaceGuarded(std::string& text, std::string_view value) {
  std::string fresh(value);  // allocate outside the lock
  ExclusiveLock hold(globalTextsLock);
  // The old text is freed after the unlock, since fresh is destroyed after hold.
  text.swap(fresh);
}

}  // namespace

void ReplaceMasterId(std::string_view id) { ReplaceGuarded(MasterId, id); }

bool IsMaster(std::string_view userId) {
  SharedLock hold(globalTextsLock);
  // Without the empty check, an empty userId would pass as the master while none is bound.
  return !MasterId.empty() && MasterId == userId;
}

std::string ReadPassiveMsgId() { return ReadGuarded(PassiveMsgId); }
void ReplacePassiveMsgId(std::string_view id) { ReplaceGuarded(PassiveMsgId, id); }
