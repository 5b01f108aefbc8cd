/*
 * Keeps the echo's state in one ini section, so arming, capturing and reading all meet in that
 * file. A capture stores both ids, clears the armed flag and restarts the timer, whose callback
 * deletes the file. Teardown stops the timer first, then deletes the file itself.
 */
#include "echo/MentionFreeEcho.h"

#include "shared/Deadline.h"
#include "echo/CaptureLifetime.h"
#include "storage/DataFiles.h"
#include "workers/TrackedTimer.h"

namespace {

constexpr const char* kEchoFile = "复读.ini";
constexpr const char* kSection = "无艾特复读";
constexpr const char* kArmed = "真";
constexpr const char* kDisarmed = "假";

TrackedTimer CaptureTimer;

void ForgetCapture(int) { DeleteDataFile(kEchoFile); }

}  // namespace

void ArmCapture() { WriteDataKey(kEchoFile, kSection, "状态", kArmed); }

// Any value other than kArmed counts as disarmed.
bool IsCaptureArmed() { return ReadDataKey(kEchoFile, kSection, "状态") == kArmed; }

void KeepCapturedInteraction(std::string_view callbackId, std::string_view groupId) {
  WriteDataKey(kEchoFile, kSection, "回调ID", callbackId);
  WriteDataKey(kEchoFile, kSection, "状态", kDisarmed);
  WriteDataKey(kEchoFile, kSection, "群ID", groupId);
  CaptureTimer.Restart(CaptureLifetimeMs(), ForgetCapture, 0);
}

CapturedInteraction ReadCapturedInteraction() {
  CapturedInteraction captured;
  captured.callbackId = ReadDataKey(kEchoFile, kSection, "回调ID");
  // An empty callback id means no capture, so the group stays empty too.
  if (!captured.callbackId.empty()) captured.groupId = ReadDataKey(kEchoFile, kSection, "群ID");
  return captured;
}

void StopMentionFreeEcho(const Deadline& deadline) {
  CaptureTimer.Stop(deadline.LeftMs());
  DeleteDataFile(kEchoFile);
}
