#include "plugin/Globals.h"

#include <windows.h>

#include "host/HostApi.h"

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
  AcquireSRWLockShared(&globalTextsLock);
  std::string copy;
  try {
    copy = text;
  } catch (...) {
    ReleaseSRWLockShared(&globalTextsLock);
    throw;
  }
  ReleaseSRWLockShared(&globalTextsLock);
  return copy;
}

void ReplaceGuarded(std::string& text, std::string_view value) {
  std::string fresh(value);  // allocate outside the lock
  AcquireSRWLockExclusive(&globalTextsLock);
  text.swap(fresh);
  ReleaseSRWLockExclusive(&globalTextsLock);
}

}  // namespace

std::string ReadMasterId() { return ReadGuarded(MasterId); }
void ReplaceMasterId(std::string_view id) { ReplaceGuarded(MasterId, id); }

bool IsMaster(std::string_view userId) {
  AcquireSRWLockShared(&globalTextsLock);
  const bool master = !MasterId.empty() && MasterId == userId;
  ReleaseSRWLockShared(&globalTextsLock);
  return master;
}

std::string ReadPassiveMsgId() { return ReadGuarded(PassiveMsgId); }
void ReplacePassiveMsgId(std::string_view id) { ReplaceGuarded(PassiveMsgId, id); }
