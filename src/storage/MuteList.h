#pragma once
// Conversations the master has muted: "屏蔽.ini", section [屏蔽], keys 1..n in
// the order muted, each value kind ":" conversation ID, with the kinds of the
// record files ("1" a private chat, "2" a group).
//
// The list is read once and again only when the file's size or time moves, so
// asking whether a conversation is muted costs one look at the file's stamp.
// It is read as every data file is (ProfileText.h: a UTF-8 mark, spaces,
// quotes). Every change writes the file beside the old one, with the section
// anew and every other byte kept, and puts it in its place in one step, so a
// process killed at any moment leaves the old list or the new one. A file
// that cannot be read is never written over.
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
  Failed,      // the file could not be read or written (LastMuteListError says why); nothing changed
  Unstorable,  // an ID that no file can hold (empty, or with a line break): trying again cannot help
};

MuteChange MuteConversation(const MutedConversation& conversation);
MuteChange UnmuteConversation(const MutedConversation& conversation);
// How many were muted; Failed leaves them muted.
MuteChange UnmuteAllConversations(std::size_t& unmuted);

// The Win32 error of the latest change that Failed.
unsigned long LastMuteListError();

// What is known of the list. Once the file has been read since the plugin was
// loaded, the list as last read (a later failure to read it keeps that);
// before, when it cannot be read, nothing is known, and error says why.
struct KnownMuteList {
  bool known = false;
  unsigned long error = 0;
  std::vector<MutedConversation> conversations;  // in the order muted
};
KnownMuteList MutedConversations();

enum class MuteState { NotMuted, Muted, Unknown };
// Unknown while nothing is known of the list (error set to why).
MuteState ConversationMuteState(bool privateChat, std::string_view conversationId, unsigned long& error);
