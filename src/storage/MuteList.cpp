#include "storage/MuteList.h"

#include <windows.h>

#include <optional>
#include <unordered_set>

#include "shared/Locks.h"
#include "storage/DataFiles.h"
#include "storage/FileAccess.h"
#include "storage/ProfileText.h"

const char* const MuteFile = "屏蔽.ini";

namespace {

const char* const kMuteSection = "屏蔽";
constexpr std::size_t kLargestMuteFile = 16u << 20;

struct MuteListState {
  SRWLOCK lock = SRWLOCK_INIT;
  std::string path;  // the file the list below was read from
  bool loaded = false;
  FileStamp stamp;
  std::vector<MutedConversation> ordered;
  std::unordered_set<std::string> keys;  // KeyOf each entry of ordered
  unsigned long lastError = 0;
};

MuteListState& State() {
  static MuteListState state;
  return state;
}

std::string KeyOf(bool privateChat, std::string_view conversationId) {
  return (privateChat ? "1:" : "2:") + std::string(conversationId);
}

// The values of the first [屏蔽] section, read as every data file is read
// (ProfileText.h). A value of another form, or a second entry of one
// conversation, names nothing.
void ParseMuteFile(const ProfileText& text, MuteListState& state) {
  state.ordered.clear();
  state.keys.clear();
  for (const auto& [key, value] : text.Values(kMuteSection)) {
    if (value.size() < 3 || value[1] != ':' || (value[0] != '1' && value[0] != '2')) continue;
    MutedConversation entry{value[0] == '1', value.substr(2)};
    if (state.keys.insert(KeyOf(entry.privateChat, entry.conversationId)).second) {
      state.ordered.push_back(std::move(entry));
    }
  }
}

// Under the lock: the list as the file holds it now; the Win32 error, with
// the list last read kept, when the file exists but cannot be read, so that
// no change is ever written over entries that were not seen.
FileError Refresh(MuteListState& state) {
  if (!HasDataDir()) {  // before Init: no file, nothing muted
    state.ordered.clear();
    state.keys.clear();
    state.loaded = false;
    return ERROR_PATH_NOT_FOUND;
  }
  const std::string path = DataFilePath(MuteFile);
  const FileStamp now = StampOfPath(path);
  if (state.loaded && state.path == path && state.stamp == now) return 0;
  std::string bytes;
  FileStamp opened;
  if (const FileError error = ReadSmallFile(path, kLargestMuteFile, bytes, opened)) return error;
  const ProfileText text(std::move(bytes));
  if (text.Form() == TextForm::Unreadable) return ERROR_UNSUPPORTED_TYPE;
  ParseMuteFile(text, state);
  state.path = path;
  state.loaded = true;
  // Changed while it was read: read again next time.
  const bool same = opened.exists == now.exists && opened.size == now.size && opened.written == now.written;
  state.stamp = same ? now : FileStamp{};
  return 0;
}

// Under the lock: whether a change may be made on the list in memory.
bool RefreshedForChange(MuteListState& state) {
  if (Refresh(state) == 0) return true;
  state.lastError = ERROR_READ_FAULT;
  return false;
}

// Under the lock: the new list replaces the file's section, and then the one
// in memory. The file keeps its form (a UTF-8 mark) and its other sections.
FileError Store(MuteListState& state, std::vector<MutedConversation> list) {
  if (!HasDataDir()) return ERROR_PATH_NOT_FOUND;
  const std::string path = DataFilePath(MuteFile);
  std::string bytes;
  FileStamp stamp;
  if (const FileError error = ReadSmallFile(path, kLargestMuteFile, bytes, stamp)) return error;
  std::vector<std::pair<std::string, std::string>> values;
  for (std::size_t i = 0; i < list.size(); ++i) {
    values.emplace_back(std::to_string(i + 1), KeyOf(list[i].privateChat, list[i].conversationId));
  }
  const std::optional<std::string> written = ProfileText(std::move(bytes)).WithSection(kMuteSection, values);
  if (!written) return ERROR_UNSUPPORTED_TYPE;
  if (ProfileText(*written).Values(kMuteSection) != values) return ERROR_FILE_CORRUPT;
  if (const FileError error = ReplaceContents(path, *written)) return error;
  state.keys.clear();
  for (const MutedConversation& entry : list) state.keys.insert(KeyOf(entry.privateChat, entry.conversationId));
  state.ordered = std::move(list);
  state.path = path;
  state.loaded = true;
  state.stamp = StampOfPath(path);
  return 0;
}

MuteChange Stored(MuteListState& state, std::vector<MutedConversation> list) {
  state.lastError = Store(state, std::move(list));
  return state.lastError ? MuteChange::Failed : MuteChange::Changed;
}

// An ID that the file cannot hold, now or ever.
bool UnfitForTheFile(std::string_view conversationId) {
  return conversationId.empty() || !IsStorableText(conversationId);
}

}  // namespace

MuteChange MuteConversation(const MutedConversation& conversation) {
  MuteListState& state = State();
  ExclusiveLock hold(state.lock);
  state.lastError = 0;
  if (UnfitForTheFile(conversation.conversationId)) return MuteChange::Unstorable;
  if (!RefreshedForChange(state)) return MuteChange::Failed;
  if (state.keys.count(KeyOf(conversation.privateChat, conversation.conversationId))) return MuteChange::Unchanged;
  std::vector<MutedConversation> list = state.ordered;
  list.push_back(conversation);
  return Stored(state, std::move(list));
}

MuteChange UnmuteConversation(const MutedConversation& conversation) {
  MuteListState& state = State();
  ExclusiveLock hold(state.lock);
  state.lastError = 0;
  if (!RefreshedForChange(state)) return MuteChange::Failed;
  const std::string key = KeyOf(conversation.privateChat, conversation.conversationId);
  if (!state.keys.count(key)) return MuteChange::Unchanged;
  std::vector<MutedConversation> list;
  for (const MutedConversation& entry : state.ordered) {
    if (KeyOf(entry.privateChat, entry.conversationId) != key) list.push_back(entry);
  }
  return Stored(state, std::move(list));
}

MuteChange UnmuteAllConversations(std::size_t& unmuted) {
  MuteListState& state = State();
  ExclusiveLock hold(state.lock);
  state.lastError = 0;
  unmuted = 0;
  if (!RefreshedForChange(state)) return MuteChange::Failed;
  unmuted = state.ordered.size();
  if (unmuted == 0) return MuteChange::Unchanged;
  return Stored(state, {});
}

unsigned long LastMuteListError() {
  MuteListState& state = State();
  ExclusiveLock hold(state.lock);
  return state.lastError;
}

MuteState ConversationMuteState(bool privateChat, std::string_view conversationId, unsigned long& error) {
  MuteListState& state = State();
  ExclusiveLock hold(state.lock);
  error = Refresh(state);
  if (!state.loaded) return error && HasDataDir() ? MuteState::Unknown : MuteState::NotMuted;
  return state.keys.count(KeyOf(privateChat, conversationId)) != 0 ? MuteState::Muted : MuteState::NotMuted;
}

KnownMuteList MutedConversations() {
  MuteListState& state = State();
  ExclusiveLock hold(state.lock);
  KnownMuteList known;
  known.error = Refresh(state);
  known.known = state.loaded || !HasDataDir();
  known.conversations = state.ordered;
  return known;
}
