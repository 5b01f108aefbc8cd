#pragma once
// A platform event the host delivered (a button press, a friend or group
// change), as everything beneath the exports sees it. Which of the host's
// arguments fills which field is known to the exports alone.
#include <string>

struct PlatformEvent {
  std::string type;            // "INTERACTION_CREATE", "FRIEND_ADD", ...
  std::string conversationId;  // the group, or the user of a private chat
  std::string operatorId;      // who pressed, added or removed
  std::string eventId;         // what an answer to the event names
  std::string data;            // a button's data
  std::string json;            // the whole event
  // A button whose conversation is its presser was pressed in the private chat.
  bool InPrivateChat() const { return conversationId == operatorId; }
};
