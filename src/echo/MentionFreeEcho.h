#pragma once
// The mention-free echo, the one owner of its state: the echo file (its names
// are written in MentionFreeEcho.cpp alone) holds whether the capture is armed
// (the master's next "艾特" button press is captured), the captured
// interaction, which every copy answers so that it needs no mention, and the
// group it was pressed in. The capture timer deletes the file a while after
// the latest capture.
#include <string>
#include <string_view>

class Deadline;

// Arms the capture of the next "艾特" press.
void ArmCapture();
bool IsCaptureArmed();

// Keeps the interaction as the one copies answer, disarms, and restarts the
// capture timer.
void KeepCapturedInteraction(std::string_view callbackId, std::string_view groupId);

struct CapturedInteraction {
  std::string callbackId;  // "" while nothing is captured
  std::string groupId;
};
CapturedInteraction ReadCapturedInteraction();

// Teardown: the capture timer ended and its thread waited for until the
// deadline at most; the capture forgotten.
void StopMentionFreeEcho(const Deadline& deadline);
