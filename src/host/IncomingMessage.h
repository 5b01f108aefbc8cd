#pragma once
// A chat message the host delivered, as everything beneath the exports sees
// it. Which of the host's arguments fills which field is known to the exports
// alone.
#include <string>

struct IncomingMessage {
  bool isGroup = true;
  std::string conversationId;  // the group, or in a private chat the sender
  std::string senderId;
  std::string messageId;
  std::string content;
};
