#include "storage/MuteList.h"

#include <windows.h>

#include <optional>
#include <unordered_set>

#include "shared/Locks.h"
#include "storage/DataFiles.h"
#include "storage/FileAccess.h"
#include "storage/SectionKeys.h"

const char* const MuteFile = "屏蔽.ini";

namespace {

const std::string kMuteHeader = "[屏蔽]";

struct MuteListState {
  SRWLOCK lock = SRWLOCK_INIT;
  std::string path;  // the file the list below was read from
  bool loaded = false;
  FileStamp stamp;
  std::vector<MutedConversation> ordered;
  std::unordered_set<std::string> keys;  // KeyOf each entry of ordered
};

MuteListState& State() {
  static MuteListState state;
  return state;
}

std::string KeyOf(bool privateChat, std::string_view conversationId) {
  return (privateChat ? "1:" : "2:") + std::string(conversationId);
}

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The values of the first [屏蔽] section, read as the profile functions read
// them: one key per line, spaces around key and value dropped, comment lines
// skipped. A value of another form, or a second entry of one conversation,
// names nothing.
void ParseMuteFile(std::string_view text, MuteListState& state) {
  state.ordered.clear();
  state.keys.clear();
  bool inSection = false;
  bool sectionSeen = false;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trimmed(line);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      if (inSection) break;
      inSection = !sectionSeen && line == kMuteHeader;
      sectionSeen = sectionSeen || inSection;
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!inSection || equals == std::string_view::npos) continue;
    const std::string_view value = Trimmed(line.substr(equals + 1));
    if (value.size() < 3 || value[1] != ':' || (value[0] != '1' && value[0] != '2')) continue;
    MutedConversation entry{value[0] == '1', std::string(value.substr(2))};
    if (state.keys.insert(KeyOf(entry.privateChat, entry.conversationId)).second) {
      state.ordered.push_back(std::move(entry));
    }
  }
}

std::string MuteFileText(const std::vector<MutedConversation>& list) {
  std::string text = kMuteHeader + "\r\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    text += std::to_string(i + 1) + "=" + KeyOf(list[i].privateChat, list[i].conversationId) + "\r\n";
  }
  return text;
}

// Under the lock: the list as the file holds it now. A file that exists but
// cannot be read keeps the list last read.
void Refresh(MuteListState& state) {
  if (!HasDataDir()) {  // before Init: no file, nothing muted
    state.ordered.clear();
    state.keys.clear();
    state.loaded = false;
    return;
  }
  const std::string path = DataFilePath(MuteFile);
  const FileStamp now = StampOf(path);
  if (state.loaded && state.path == path && state.stamp == now) return;
  const std::optional<std::string> text = ReadWholeFile(path);
  if (!text) return;
  ParseMuteFile(*text, state);
  state.path = path;
  state.loaded = true;
  // Changed while it was read: read again next time.
  state.stamp = StampOf(path) == now ? now : FileStamp{};
}

// Under the lock: the new list replaces the file, and then the one in memory.
bool Store(MuteListState& state, std::vector<MutedConversation> list) {
  if (!HasDataDir()) return false;
  const std::string path = DataFilePath(MuteFile);
  // The profile functions may hold a copy of a file someone wrote through them.
  FlushProfileCache(path);
  const bool replaced = ReplaceFileContents(path, MuteFileText(list));
  FlushProfileCache(path);
  if (!replaced) return false;
  state.keys.clear();
  for (const MutedConversation& entry : list) state.keys.insert(KeyOf(entry.privateChat, entry.conversationId));
  state.ordered = std::move(list);
  state.path = path;
  state.loaded = true;
  state.stamp = StampOf(path);
  return true;
}

// An ID that the profile functions would not read back whole.
bool UnfitForTheFile(std::string_view conversationId) {
  return conversationId.empty() || !IsStorableValue(conversationId) || Trimmed(conversationId) != conversationId;
}

}  // namespace

MuteChange MuteConversation(const MutedConversation& conversation) {
  MuteListState& state = State();
  ExclusiveLock hold(state.lock);
  Refresh(state);
  if (state.keys.count(KeyOf(conversation.privateChat, conversation.conversationId))) return MuteChange::Unchanged;
  if (UnfitForTheFile(conversation.conversationId)) return MuteChange::Unstorable;
  std::vector<MutedConversation> list = state.ordered;
  list.push_back(conversation);
  return Store(state, std::move(list)) ? MuteChange::Changed : MuteChange::Failed;
}

MuteChange UnmuteConversation(const MutedConversation& conversation) {
  MuteListState& state = State();
  ExclusiveLock hold(state.lock);
  Refresh(state);
  const std::string key = KeyOf(conversation.privateChat, conversation.conversationId);
  if (!state.keys.count(key)) return MuteChange::Unchanged;
  std::vector<MutedConversation> list;
  for (const MutedConversation& entry : state.ordered) {
    if (KeyOf(entry.privateChat, entry.conversationId) != key) list.push_back(entry);
  }
  return Store(state, std::move(list)) ? MuteChange::Changed : MuteChange::Failed;
}

MuteChange UnmuteAllConversations(std::size_t& unmuted) {
  MuteListState& state = State();
  ExclusiveLock hold(state.lock);
  Refresh(state);
  unmuted = state.ordered.size();
  if (unmuted == 0) return MuteChange::Unchanged;
  return Store(state, {}) ? MuteChange::Changed : MuteChange::Failed;
}

bool IsConversationMuted(bool privateChat, std::string_view conversationId) {
  MuteListState& state = State();
  ExclusiveLock hold(state.lock);
  Refresh(state);
  return !state.keys.empty() && state.keys.count(KeyOf(privateChat, conversationId)) != 0;
}

std::vector<MutedConversation> MutedConversations() {
  MuteListState& state = State();
  ExclusiveLock hold(state.lock);
  Refresh(state);
  return state.ordered;
}

std::size_t MutedConversationCount() {
  MuteListState& state = State();
  ExclusiveLock hold(state.lock);
  Refresh(state);
  return state.ordered.size();
}
