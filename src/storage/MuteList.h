#pragma once
// Conversations the master has muted: "屏蔽.ini", section [屏蔽], keys 1..n in
// the order muted, each value kind ":" conversation ID, with the kinds of the
// record files ("1" a private chat, "2" a group).
//
// The list is read once and again only when the file's size or time moves, so
// asking whether a conversation is muted costs one look at the file's stamp.
// Every change writes the whole file beside the old one and puts it in its
// place in one step, so a process killed at any moment leaves the old list or
// the new one.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

extern const char* const MuteFile;  // "屏蔽.ini"

struct MutedConversation {
  bool privateChat = false;
  std::string conversationId;
};

enum class MuteChange {
  Changed,
  Unchanged,  // already muted, or not muted
  Failed,      // the file could not be written
  Unstorable,  // the ID can never be written: empty, a line break, spaces at its ends
};

MuteChange MuteConversation(const MutedConversation& conversation);
MuteChange UnmuteConversation(const MutedConversation& conversation);
// How many were muted; Failed leaves them muted.
MuteChange UnmuteAllConversations(std::size_t& unmuted);

bool IsConversationMuted(bool privateChat, std::string_view conversationId);
// In the order muted.
std::vector<MutedConversation> MutedConversations();
std::size_t MutedConversationCount();
