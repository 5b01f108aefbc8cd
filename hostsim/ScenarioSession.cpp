/*
 * Runs scenario steps against the simulated host and reports what passes between it and the
 * plugin. Run fills in a step's variables, converts the fields to GBK and then delivers a message
 * or event, changes how the host replies, or makes a check. Host calls come back through a
 * listener that prints them, possibly on the plugin's worker threads, while the simulator records
 * them. Checks read that record from a shared checkpoint onwards, so their order matters. Start
 * must succeed before Run, and Finish comes last; failed checks add up in one counter that decides
 * the exit code.
 */
#include "ScenarioSession.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "Terminal.h"
#include "host/HostFunctions.h"

using scenario::Command;
using scenario::Step;

namespace {

// Sends are the calls that Expect searches, and the ones ClosestSend compares.
bool IsSend(const std::string& function) {
  return function == NameOf(HostFunction::SendGroupMessage) || function == NameOf(HostFunction::SendPrivateMessage);
}

// Expect waits this long for workers to post.
constexpr ULONGLONG kExpectWaitMs = 3000;
// Expect-none waits until the plugin made no host call for kQuietMs (five
// resend pauses of its echo workers), or gives up after kSettleLimitMs.
constexpr ULONGLONG kQuietMs = 500;
constexpr ULONGLONG kSettleLimitMs = 10000;
// The pause between two looks at the call record, in Expect and in Settle. A result can be noticed
// about this much late.
constexpr DWORD kPollMs = 20;

// Takes GBK, the encoding of the plugin's texts and of the literals here. Text that is already
// UTF-8 must not pass through it.
void Print(const std::string& gbk) { WriteLine(Stream::Out, GbkToUtf8Text(gbk)); }

// The search goes on after the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty, or the search would match at every position and not end. Lf needs
// its two calls in their order: a lone CR replaced first would turn each CR LF into two line
// breaks.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// CR LF (and a lone CR) as LF, for showing and for comparing texts.
std::string Lf(const std::string& text) { return ReplaceAll(ReplaceAll(text, "\r\n", "\n"), "\r", "\n"); }

// Gives at least one line: an empty text gives one empty line, and "a\r\nb\n" gives "a", "b" and
// an empty last line. Searching bytes cannot cut a GBK character in two, because its second byte
// is 0x40 or above.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  const std::string lf = Lf(text);
  for (;;) {
    const std::size_t end = lf.find('\n', start);
    lines.push_back(lf.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// A header, then the text: on the same line when it is one line, otherwise
// indented below it.
void PrintWithText(const std::string& header, const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  if (lines.size() == 1) {
    Print(header + " " + lines[0]);
    return;
  }
  std::string block = header;
  for (const std::string& line : lines) block += "\n    " + line;
  Print(block);
}

// Keeps apart what would look the same in print: an argument the call does not have ("?"), a null
// pointer ("(null)") and an empty string (two quotes).
std::string Shown(const HostCall& call, std::size_t i) {
  if (i >= call.args.size()) return "?";
  if (call.argWasNull[i]) return "(null)";
  return call.args[i].empty() ? "\"\"" : call.args[i];
}

std::string ResultShown(const HostCall& call) {
  if (call.resultWasNull) return "(null)";
  return call.result.empty() ? "\"\"" : Lf(call.result);
}

// Line breaks become a visible \n, because Fail splits its message at real ones and each call
// should take one line there.
std::string OneLine(const HostCall& call) {
  std::string line = call.function + "(";
  for (std::size_t i = 0; i < call.args.size(); ++i) line += (i ? ", " : "") + Lf(Shown(call, i));
  return ReplaceAll(line + ")", "\n", "\\n");
}

// Looks in every argument of the call, not only in the content of a send. lfText must have been
// through Lf already, since only the arguments are normalized here. An empty text matches any
// call, even one without arguments.
bool HasText(const HostCall& call, const std::string& lfText) {
  if (lfText.empty()) return true;
  for (const std::string& arg : call.args) {
    if (Lf(arg).find(lfText) != std::string::npos) return true;
  }
  return false;
}

// Comparing by wide characters keeps a two-byte GBK character whole, so that edits and columns
// count characters and not bytes. 936 is the Windows code page for GBK.
std::wstring WideOfGbk(const std::string& gbk) {
  // The conversion function treats a length of 0 as an error, so an empty text is answered here.
  if (gbk.empty()) return {};
  // The first call only measures. With an explicit input length the result has no terminator, so
  // the string gets exactly this size.
  const int length = MultiByteToWideChar(936, 0, gbk.data(), static_cast<int>(gbk.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) MultiByteToWideChar(936, 0, gbk.data(), static_cast<int>(gbk.size()), &wide[0], length);
  return wide;
}

// The way back from WideOfGbk, for printing. A character that GBK lacks comes out as the code
// page's default character.
std::string GbkOfWide(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length = WideCharToMultiByte(936, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string gbk(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) WideCharToMultiByte(936, 0, wide.data(), static_cast<int>(wide.size()), &gbk[0], length, nullptr, nullptr);
  return gbk;
}

// Where a wanted text comes closest to appearing in a send: the fewest
// characters to change, insert or delete (an edit distance whose match may
// start and end anywhere in the send), and the part of the send it matches.
struct NearMatch {
  // The largest value there is, so that the first real cost replaces it.
  std::size_t edits = static_cast<std::size_t>(-1);
  std::size_t start = 0, end = 0;  // the matched part of the send, in characters
};

// cost[i][j] is the fewest edits that turn the first i wanted characters into some part of text
// ending at j. For "abd" in "xabcy" the last row is 3 3 2 1 1 2, so the best match costs 1 edit
// and ends at 3. The walk back gives start 1: the part is "ab", and "d" is what it lacks.
NearMatch ClosestPart(const std::wstring& wanted, const std::wstring& text) {
  const std::size_t m = wanted.size(), n = text.size();
  // Row 0 stays all zero, which lets a match start anywhere in the text without cost.
  std::vector<std::vector<std::size_t>> cost(m + 1, std::vector<std::size_t>(n + 1, 0));
  for (std::size_t i = 1; i <= m; ++i) {
    // With no text to match, each of the i wanted characters has to be deleted.
    cost[i][0] = i;
    for (std::size_t j = 1; j <= n; ++j) {
      // The diagonal step pairs two characters, free when they are equal and 1 when they differ.
      // The other two steps drop a wanted character or take an extra one from the text.
      const std::size_t change = cost[i - 1][j - 1] + (wanted[i - 1] == text[j - 1] ? 0 : 1);
      cost[i][j] = std::min({change, cost[i - 1][j] + 1, cost[i][j - 1] + 1});
    }
  }
  NearMatch best;
  // Taking the minimum over the whole last row lets the match end anywhere. On a tie the leftmost
  // end wins, because the comparison is strict. j = 0 stands for an empty part, which is all an
  // empty text can offer.
  for (std::size_t j = 0; j <= n; ++j) {
    if (cost[m][j] < best.edits) {
      best.edits = cost[m][j];
      best.end = j;
    }
  }
  // Back to where the match starts.
  std::size_t i = m, j = best.end;
  // Retraces a cheapest path until all wanted characters are used up; j is then the start of the
  // match. At j = 0 the cost is i, so the second branch is taken and j does not drop below zero.
  while (i > 0) {
    if (j > 0 && cost[i][j] == cost[i - 1][j - 1] + (wanted[i - 1] == text[j - 1] ? 0 : 1)) {
      --i;
      --j;
    } else if (cost[i][j] == cost[i - 1][j] + 1) {
      --i;
    } else {
      --j;
    }
  }
  best.start = j;
  return best;
}

// A control character is shown by its code only, since printing it would disturb the line; a line
// break also gets its name. For a visible character the code tells apart look-alikes, such as
// full-width and ASCII punctuation.
std::string CharacterShown(wchar_t c) {
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  if (c == L'\n') return std::string("line break (") + code + ")";
  if (c < 0x20) return code;
  return "\"" + GbkOfWide(std::wstring(1, c)) + "\" " + code;
}

// "closest send ..." for a failed expect: the send since the checkpoint that
// comes nearest to holding the text, and its first difference from it.
std::string ClosestSend(const std::vector<HostCall>& calls, const std::string& lfWanted) {
  constexpr std::size_t kLookedAt = 64;     // the latest sends only: an echo flood sends hundreds
  constexpr std::size_t kLongest = 4000;    // characters of a send compared
  const std::wstring wanted = WideOfGbk(lfWanted);
  const HostCall* closest = nullptr;
  std::wstring closestText;
  NearMatch best;
  std::size_t looked = 0;
  // Goes from the newest call to the oldest. Only sends with a content argument count towards the
  // limit, so log lines between them do not use it up.
  for (auto it = calls.rbegin(); it != calls.rend() && looked < kLookedAt; ++it) {
    if (!IsSend(it->function) || it->args.size() < 2) continue;
    ++looked;
    std::wstring text = WideOfGbk(Lf(it->args[1]));
    // ClosestPart builds a table of wanted length times text length, so an uncut long send would
    // cost much time and memory.
    if (text.size() > kLongest) text.resize(kLongest);
    const NearMatch match = ClosestPart(wanted, text);
    if (match.edits < best.edits) {  // the latest one wins a tie
      best = match;
      // Points into calls, which belongs to the caller and outlives this function's use of it.
      closest = &*it;
      closestText = text;
    }
  }
  if (closest == nullptr) return "\nthere was no send since then";
  std::string out = "\nclosest send (" + std::to_string(best.edits) + " character" + (best.edits == 1 ? "" : "s") +
                    " to change), " + closest->function + " to " + (closest->args.empty() ? "?" : closest->args[0]) +
                    ":";
  for (const std::string& line : Lines(GbkOfWide(closestText))) out += "\n  " + line;
  // The first character where the matched part of the send and the wanted text part.
  const std::wstring part = closestText.substr(best.start, best.end - best.start);
  // Both strings are compared from their starts, so at is the position of the first difference in
  // either. It can equal the length of one of them when that one ends first.
  std::size_t at = 0;
  while (at < wanted.size() && at < part.size() && wanted[at] == part[at]) ++at;
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (wanted[i] == L'\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  out += "\nfirst difference: line " + std::to_string(line) + ", column " + std::to_string(column) + " of the expected text: ";
  // When either side has run out, the message says so. For "abd" against the part "ab", the send's
  // match ends and "d" U+0064 was expected.
  out += at < part.size() ? "the send has " + CharacterShown(part[at]) : std::string("the send's match ends");
  out += at < wanted.size() ? ", expected " + CharacterShown(wanted[at]) : std::string(", expected nothing more");
  return out;
}

// Allows all kinds of sharing, so that a file the plugin has open for writing can still be read
// where the plugin's own sharing mode permits it. A file that cannot be opened reads as empty.
std::string ReadWholeFile(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
  CloseHandle(file);
  return text;
}

// Deletes depth first, because Windows removes only empty folders. folder must end in a backslash,
// since names are appended to it directly. The first failure stops everything and sets problem;
// what was deleted before it stays deleted.
bool DeleteTree(const std::string& folder, int depth, std::string& problem) {
  // The first folder has depth 0, so nine levels are accepted. The limit bounds the recursion.
  if (depth > 8) {
    problem = "folders nested too deep in " + folder;
    return false;
  }
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      // Following these two entries would lead back into the same folder or up into its parent.
      if (name == "." || name == "..") continue;
      const std::string path = folder + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (!DeleteTree(path + "\\", depth + 1, problem)) {
          FindClose(search);
          return false;
        }
        continue;
      }
      // This clears the read-only attribute as well, with which DeleteFileA would fail.
      SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);  // the plugin hides its master file
      if (!DeleteFileA(path.c_str())) {
        problem = "cannot delete " + path + " (error " + std::to_string(GetLastError()) + ")";
        FindClose(search);
        return false;
      }
    } while (FindNextFileA(search, &found));
    // Closed before the folder is removed, because an open search handle keeps the folder in use.
    FindClose(search);
  }
  if (!RemoveDirectoryA(folder.c_str())) {
    problem = "cannot remove " + folder + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  return true;
}

// Whether this process can show a window at all: plain Wine without a display cannot.
bool CanCreateWindow() {
  // STATIC is a window class that Windows provides, so none has to be registered. Without
  // WS_VISIBLE the probe does not appear on the screen.
  HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return true;
}

}  // namespace

// The thread that builds the session is taken as the main one, and ShowCall marks calls from other
// threads. The listener holds a pointer to this object, so the destructor has to take it back
// before the members go.
ScenarioSession::ScenarioSession(const HostOptions& options) : sim_(options), mainThread_(GetCurrentThreadId()) {
  sim_.SetCallListener([this](const HostCall& call) { ShowCall(call); });
}

ScenarioSession::~ScenarioSession() { sim_.SetCallListener(nullptr); }

// The simulator's names are GBK, while the parser compares them with lines in UTF-8.
std::vector<std::string> ScenarioSession::HostFunctionNamesUtf8() {
  std::vector<std::string> names;
  for (const std::string& name : HostSimulator::HostFunctionNames()) names.push_back(GbkToUtf8Text(name));
  return names;
}

// In GBK, with the closing backslash that DeleteTree and PrintFiles need in order to append names.
std::string ScenarioSession::DataFolder() { return HostSimulator::ExecutableDir() + "插件数据\\Lumaret\\"; }

// A folder that does not exist counts as empty. Otherwise the folder itself goes too, not only its
// content.
bool ScenarioSession::EmptyDataFolder(std::string& problem) {
  const std::string folder = DataFolder();
  if (GetFileAttributesA(folder.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
  return DeleteTree(folder, 0, problem);
}

// Only literal pieces are checked. The host's variables come from GBK text, and the literals of a
// set line are checked in that line. The result is in UTF-8, as the piece is, so it must not go
// through Print.
std::string ScenarioSession::GbkProblem(const Step& step) {
  for (const scenario::Field& field : step.fields) {
    for (const scenario::Piece& piece : field) {
      if (piece.isVariable) continue;
      bool lossless = true;
      Utf8ToGbk(piece.text, &lossless);
      if (!lossless) return "\"" + piece.text + "\" has a character that GBK cannot hold, and the host speaks GBK";
    }
  }
  return std::string();
}

// Runs under the simulator's record lock, on the thread that called the host.
void ScenarioSession::ShowCall(const HostCall& call) {
  std::string where;
  if (call.threadId != mainThread_) {
    // Numbers threads in the order of their first call, starting at 2 because the main thread
    // counts as the first. The map has no lock of its own and relies on the simulator's record
    // lock.
    auto it = threadNumbers_.find(call.threadId);
    if (it == threadNumbers_.end()) {
      it = threadNumbers_.emplace(call.threadId, static_cast<int>(threadNumbers_.size()) + 2).first;
    }
    where = " [thread " + std::to_string(it->second) + "]";
  }
  const std::string& f = call.function;
  if (IsSend(f)) {
    const bool group = f == NameOf(HostFunction::SendGroupMessage);
    std::string header =
        "<< " + f + (group ? " to group " : " to user ") + Shown(call, 0) + " (reply to " + Shown(call, 3) + ")";
    // The third text is usually of no interest when empty, so it appears only when it is null or
    // has content.
    if (call.args.size() > 2 && (call.argWasNull[2] || !call.args[2].empty())) {
      header += " (third text " + Shown(call, 2) + ")";
    }
    std::string block = header + where + ":";
    for (const std::string& line : Lines(call.argWasNull[1] ? "(null)" : call.args[1])) block += "\n    " + line;
    block += "\n   -> " + ResultShown(call);
    Print(block);
  } else if (f == NameOf(HostFunction::OutputLog)) {
    PrintWithText("<< " + f + where + ":", call.argWasNull[0] ? "(null)" : call.args[0]);
  } else if (f == NameOf(HostFunction::RecallGroupMessage) || f == NameOf(HostFunction::RecallPrivateMessage)) {
    Print("<< " + f + (f == NameOf(HostFunction::RecallGroupMessage) ? " in group " : " with user ") + Shown(call, 0) +
          ": message " + Shown(call, 1) + where + " -> " + ResultShown(call));
  } else if (f == NameOf(HostFunction::AnswerInteraction)) {
    Print("<< " + f + " event " + Shown(call, 0) + " code " + Shown(call, 1) + where + " -> " + ResultShown(call));
  } else {
    std::string line = "<< " + f + "(";
    for (std::size_t i = 0; i < call.args.size(); ++i) line += (i ? ", " : "") + Shown(call, i);
    line += ")" + where;
    // The result of this one function is left out of the output.
    if (f != NameOf(HostFunction::SetLatestMessageId)) line += " -> " + ResultShown(call);
    Print(line);
  }
}

// Init has to come before Enable, and both need the loaded plugin. On false neither has run, and
// the callers leave without Finish.
bool ScenarioSession::Start(const std::string& pluginPath) {
  if (!sim_.Load(pluginPath)) {
    WriteLine(Stream::Err, GbkToUtf8Text("!! cannot load " + pluginPath + " with its ten exports"));
    return false;
  }
  Print("== loaded " + pluginPath + ", version " + sim_.GetPluginVersion());
  RunInit();
  Print("== Enable");
  sim_.Enable();
  return true;
}

// Used at the start and by the init command. The result of Init is only printed; what counts as a
// failure is a write past the buffers, which can be seen only after the call.
void ScenarioSession::RunInit() {
  const int result = sim_.Init();
  Print("== Init -> " + std::to_string(result) + ": name \"" + sim_.PluginNameFromInit() + "\", description \"" +
        sim_.PluginDescriptionFromInit() + "\"");
  if (!sim_.BufferGuardIntact()) {
    Print("!! Init wrote beyond its 256-byte buffers");
    ++failures_;
  }
}

// Uninit runs while the DLL is still loaded. The calls are counted after unloading, so those the
// plugin made during Uninit are included. A scenario that already ran uninit gets it a second time
// here.
void ScenarioSession::Finish() {
  Print("== Uninit");
  sim_.Uninit();
  sim_.Unload();
  const std::size_t sends =
      sim_.CallsTo(NameOf(HostFunction::SendGroupMessage)).size() + sim_.CallsTo(NameOf(HostFunction::SendPrivateMessage)).size();
  Print("== unloaded (FreeLibrary); " + std::to_string(sim_.CallCount()) + " host calls, " + std::to_string(sends) +
        " sends, " + std::to_string(failures_) + " failed checks");
}

// The message's first line follows the line number; further lines are indented below.
void ScenarioSession::Fail(const Step& step, const std::string& gbkMessage) {
  const std::size_t firstEnd = gbkMessage.find('\n');
  std::string block = "!! line " + std::to_string(step.line) + ": " + gbkMessage.substr(0, firstEnd);
  if (firstEnd != std::string::npos) {
    for (const std::string& line : Lines(gbkMessage.substr(firstEnd + 1))) block += "\n    " + line;
  }
  Print(block);
  ++failures_;
}

std::string ScenarioSession::Prompt() const {
  return GbkToUtf8Text(speaker_ + "@" + (inPrivate_ ? std::string("private") : group_) + "> ");
}

// Shows the next numbers without using them up; the counters move only in NextMessageId and
// NextEventId.
std::string ScenarioSession::Whereabouts() const {
  const std::string place = inPrivate_ ? "和机器人的私聊里" : "群 " + group_ + " 里";
  return GbkToUtf8Text(speaker_ + " 在" + place + "说话；下一个消息ID是 m" + std::to_string(messageNumber_ + 1) +
                       "，下一个事件ID是 e" + std::to_string(eventNumber_ + 1));
}

std::string ScenarioSession::NextMessageId() { return "m" + std::to_string(++messageNumber_); }

std::string ScenarioSession::NextEventId() { return "e" + std::to_string(++eventNumber_); }

// Prints before calling the plugin, so that the message stands above the host calls it causes on
// this thread. A return value other than 0 is shown but is not a failed check.
void ScenarioSession::DeliverGroup(const std::string& groupId, const std::string& userId,
                                   const std::string& messageId, const std::string& content) {
  PrintWithText(">> group " + groupId + " from " + userId + " [" + messageId + "]:", content);
  const int result = sim_.GroupMessage(groupId, userId, messageId, content);
  if (result != 0) Print("   onGroupMsg returned " + std::to_string(result));
}

void ScenarioSession::DeliverFriend(const std::string& userId, const std::string& messageId,
                                    const std::string& content) {
  PrintWithText(">> friend " + userId + " [" + messageId + "]:", content);
  const int result = sim_.FriendMessage(userId, messageId, content);
  if (result != 0) Print("   onFriendMsg returned " + std::to_string(result));
}

// Unlike for messages, the return value is printed even when it is 0.
void ScenarioSession::DeliverEvent(const std::string& type, const std::string& conversationId,
                                   const std::string& operatorId, const std::string& eventId,
                                   const std::string& data, const std::string& json) {
  Print(">> event " + type + " in " + conversationId + " by " + operatorId + " [" + eventId + "] data \"" + data +
        "\" json " + json);
  Print("   onEventMsg returned " +
        std::to_string(sim_.Event(type, conversationId, operatorId, eventId, data, json)));
}

void ScenarioSession::DeliverFromSpeaker(const std::string& content) {
  if (inPrivate_) {
    DeliverFriend(speaker_, NextMessageId(), content);
  } else {
    DeliverGroup(group_, speaker_, NextMessageId(), content);
  }
}

void ScenarioSession::DeliverShortEvent(const std::string& type, const std::string& conversationId,
                                        const std::string& operatorId, const std::string& data) {
  // Taken once and kept, because the same ID has to appear as the event's ID and inside its JSON;
  // a second NextEventId would give another one.
  const std::string eventId = NextEventId();
  DeliverEvent(type, conversationId, operatorId, eventId, data, "{\"id\":\"" + eventId + "\"}");
}

// Plays both halves of the binding: asks for a code, reads it from the console output, and sends
// it back as the same speaker in the same place.
void ScenarioSession::BindMaster(const Step& step) {
  const std::size_t before = sim_.CallCount();
  DeliverFromSpeaker("#设置主人");
  bool logged = false;
  // A code from an earlier request could still be the latest one. It is used only if the plugin
  // logged something in answer to this request.
  for (const HostCall& call : sim_.CallsSince(before)) logged = logged || call.function == NameOf(HostFunction::OutputLog);
  const std::string code = logged ? sim_.LatestConsoleCode() : std::string();
  if (code.empty()) {
    Fail(step, "master: no verification code came on the console after #设置主人");
    return;
  }
  const std::size_t second = sim_.CallCount();
  DeliverFromSpeaker("#设置主人 " + code);
  // The plugin answers on the callback's own thread: the answer is recorded by now.
  const std::vector<HostCall> answers = sim_.CallsSince(second);
  for (const HostCall& call : answers) {
    if (IsSend(call.function) && call.args.size() > 1 && call.args[1] == "设置主人成功") {
      Print("== master: " + speaker_);
      // Moves past all calls of this exchange, so that a later expect or expect-none does not see
      // the plugin's answers to it. When binding fails, the checkpoint stays where it was.
      checkpoint_ = second + answers.size();
      checkpointLine_ = step.line;
      return;
    }
  }
  Fail(step, "master: the plugin did not answer 设置主人成功 to the code " + code);
}

// Searches only the content of sends, with line breaks normalized on both sides. Several expects
// must follow the order of the sends, because each one that succeeds moves the checkpoint beyond
// its match.
void ScenarioSession::Expect(const Step& step, const std::string& text) {
  const std::string wanted = Lf(text);
  const ULONGLONG until = GetTickCount64() + kExpectWaitMs;
  for (;;) {
    const std::vector<HostCall> calls = sim_.CallsSince(checkpoint_);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (IsSend(calls[i].function) && calls[i].args.size() > 1 && Lf(calls[i].args[1]).find(wanted) != std::string::npos) {
        // Goes just past the matching send. With the checkpoint at 10 and a match at i = 2 it
        // becomes 13, so calls 10 to 12 are used up and later ones stay for the next check.
        checkpoint_ += i + 1;
        checkpointLine_ = step.line;
        PrintWithText("== expect ok:", text);
        return;
      }
    }
    // Tested after the search, so a send that is already there passes without a wait, and every
    // pause is followed by one more look.
    if (GetTickCount64() >= until) break;
    Sleep(kPollMs);
  }
  const std::string since = checkpointLine_ == 0 ? "since the start" : "since line " + std::to_string(checkpointLine_);
  Fail(step, "expect failed, no send " + since + " contains:\n" + text + ClosestSend(sim_.CallsSince(checkpoint_), wanted));
}

// Any host call ends a pause, not only sends. The quiet time starts when this is called, so even
// an idle plugin costs the full kQuietMs. Returns false when the time limit passes without such a
// pause.
bool ScenarioSession::Settle() {
  const ULONGLONG start = GetTickCount64();
  ULONGLONG quietSince = start;
  std::size_t count = sim_.CallCount();
  for (;;) {
    Sleep(kPollMs);
    const ULONGLONG now = GetTickCount64();
    const std::size_t latest = sim_.CallCount();
    if (latest != count) {
      count = latest;
      quietSince = now;
    }
    // Tested before the time limit, so a pause completed just at the limit still counts.
    if (now - quietSince >= kQuietMs) return true;
    if (now - start >= kSettleLimitMs) return false;
  }
}

// Waits first and reads the record afterwards, so that late calls of worker threads are included.
// The checkpoint does not move, whether the check passes or fails, and a later expect can still
// find the same calls.
void ScenarioSession::ExpectNone(const Step& step, const std::string& function, const std::string& text) {
  const bool settled = Settle();
  const std::vector<HostCall> calls = sim_.CallsSince(checkpoint_);
  const std::string since = checkpointLine_ == 0 ? "since the start" : "since line " + std::to_string(checkpointLine_);
  const std::string of = function == "*" ? std::string() : " of " + function;
  const std::string with = text.empty() ? std::string() : " with \"" + text + "\"";
  // A plugin that does not come to rest fails the check even if nothing has matched, because a
  // forbidden call could still follow.
  if (!settled) {
    Fail(step, "expect-none: the plugin kept calling the host for " + std::to_string(kSettleLimitMs / 1000) +
                   " s without a pause of " + std::to_string(kQuietMs) + " ms, so nothing is certain");
    return;
  }
  // Pointers into calls, which stays unchanged until the function returns.
  std::vector<const HostCall*> matches;
  const std::string wanted = Lf(text);
  for (const HostCall& call : calls) {
    if ((function == "*" || call.function == function) && HasText(call, wanted)) matches.push_back(&call);
  }
  if (matches.empty()) {
    Print("== expect-none ok: no call" + of + with + " " + since);
    return;
  }
  std::string message = "expect-none failed: " + std::to_string(matches.size()) +
                        (matches.size() == 1 ? " call" : " calls") + of + with + " " + since + ":";
  // Shows at most three matches, each on one line, and dots when there are more; the header has
  // the full count.
  for (std::size_t i = 0; i < matches.size() && i < 3; ++i) message += "\n" + OneLine(*matches[i]);
  if (matches.size() > 3) message += "\n...";
  Fail(step, message);
}

void ScenarioSession::PrintFiles() {
  const std::string folder = DataFolder();
  if (GetFileAttributesA(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
    Print("== no data folder yet (" + folder + ")");
    return;
  }
  std::vector<std::pair<std::string, bool>> files;  // name, hidden
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      // Files directly in the folder are listed; subfolders are passed over.
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      files.emplace_back(found.cFileName, (found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0);
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  if (files.empty()) Print("== the data folder " + folder + " is empty");
  std::sort(files.begin(), files.end());  // the folder's own order is the file system's
  for (const auto& [name, hidden] : files) {
    std::string block = "== " + name + (hidden ? " (hidden)" : "") + ":";
    for (const std::string& line : Lines(ReadWholeFile(folder + name))) {
      // Drops blank lines, among them the empty last one that Lines gives for a file ending in a
      // line break. An empty file shows only its name.
      if (!line.empty()) block += "\n    " + line;
    }
    Print(block);
  }
}

// Variables are looked up when the line runs, not when it is parsed, so ${code} is the newest code
// at that moment. If one has no value, the step fails as a whole and nothing reaches the plugin.
void ScenarioSession::Run(const Step& step) {
  scenario::VariableValues values = setVariables_;
  const std::string code = sim_.LatestConsoleCode();
  // Written over the copied set variables, so the simulator's value wins if the names are equal.
  // Without a code the name stays undefined, and Resolve reports it as missing.
  if (!code.empty()) values["code"] = GbkToUtf8Text(code);
  const std::string lastSent = sim_.LatestSentId();
  if (!lastSent.empty()) values["lastsent"] = GbkToUtf8Text(lastSent);

  // Two parallel lists of the same fields: UTF-8 for storing variables, GBK for everything that
  // goes to the plugin or through Print.
  std::vector<std::string> utf8;
  std::vector<std::string> f;  // GBK, for the plugin
  for (const scenario::Field& field : step.fields) {
    std::string missing;
    const std::optional<std::string> text = scenario::Resolve(field, values, missing);
    if (!text) {
      const std::string why = missing == "code"       ? "no verification code on the console so far"
                              : missing == "lastsent" ? "no send has succeeded with a default reply so far"
                                                      : "it is not set";
      Fail(step, "${" + missing + "} has no value yet: " + why + "; the line did not run");
      return;
    }
    utf8.push_back(*text);
    f.push_back(Utf8ToGbk(*text));
  }
  // For fields that a line may leave out. The cases that use f[i] without a size test rely on the
  // parser having required that field. The empty string is static because a reference to it is
  // returned.
  auto field = [&](std::size_t i) -> const std::string& {
    static const std::string none;
    return i < f.size() ? f[i] : none;
  };

  switch (step.command) {
    case Command::Group: DeliverGroup(f[0], f[1], f[2], f[3]); break;
    case Command::Friend: DeliverFriend(f[0], f[1], f[2]); break;
    case Command::Event: DeliverEvent(f[0], f[1], f[2], f[3], f[4], f[5]); break;
    case Command::Say: DeliverFromSpeaker(f[0]); break;
    case Command::GroupShort: DeliverGroup(f[0], f[1], NextMessageId(), f[2]); break;
    case Command::PrivateShort: DeliverFriend(f[0], NextMessageId(), f[1]); break;
    case Command::Master: BindMaster(step); break;
    case Command::FriendAdd:
    case Command::FriendDel: {
      // A friend event names the same user as conversation and as operator.
      const std::string user = f.empty() ? speaker_ : f[0];
      DeliverShortEvent(step.command == Command::FriendAdd ? "FRIEND_ADD" : "FRIEND_DEL", user, user, "");
      break;
    }
    case Command::GroupAdd:
    case Command::GroupDel:
      // Group and user default separately: with one field, the speaker is the one who acted.
      DeliverShortEvent(step.command == Command::GroupAdd ? "GROUP_ADD_ROBOT" : "GROUP_DEL_ROBOT",
                        f.size() > 0 ? f[0] : group_, f.size() > 1 ? f[1] : speaker_, "");
      break;
    case Command::Button:
      // The plugin takes a button whose conversation is the presser for one in the private chat.
      DeliverShortEvent("INTERACTION_CREATE", inPrivate_ ? speaker_ : group_, speaker_, f[0]);
      break;
    case Command::As:
      speaker_ = f[0];
      Print("== " + speaker_ + " speaks from now on");
      break;
    case Command::In:
      group_ = f[0];
      inPrivate_ = false;
      Print("== speaking in group " + group_ + " from now on");
      break;
    case Command::Private:
      // group_ keeps its value, but only an in line leads back to speaking in a group.
      inPrivate_ = true;
      Print("== speaking in the private chat from now on");
      break;
    case Command::RateLimit:
      if (f[0] == "on" || f[0] == "off") {
        Print("== every send rate-limited: " + f[0]);
        sim_.RateLimitForever(f[0] == "on");
      } else {
        Print("== the next " + f[0] + " sends are rate-limited");
        // atoi reports no errors; it relies on the parser having checked that the field is a
        // number.
        sim_.RateLimitNextSends(std::atoi(f[0].c_str()));
      }
      break;
    case Command::RateLimitForever:
      Print("== every send rate-limited: " + f[0]);
      sim_.RateLimitForever(f[0] == "on");
      break;
    case Command::Fail:
      Print("== the next " + f[0] + " sends fail with code " + f[1] + ": " + f[2]);
      // The line gives count, code and reason, while the simulator takes the reason before the
      // code.
      sim_.FailNextSends(std::atoi(f[0].c_str()), f[2], f[1]);
      break;
    case Command::Reply:
      Print("== the next send is answered with: " + f[0]);
      sim_.QueueSendReply(f[0]);
      break;
    case Command::NullReplies:
      Print("== sends answer a null pointer: " + f[0]);
      sim_.SetNullSendReply(f[0] == "on");
      break;
    case Command::Wait: {
      const std::size_t count = std::strtoul(f[1].c_str(), nullptr, 10);
      // Does not touch the checkpoint, so an expect after it still sees the calls that were waited
      // for.
      if (sim_.WaitForCalls(f[0], count, std::atoi(f[2].c_str()))) {
        Print("== wait ok: " + f[1] + " call(s) of " + f[0]);
      } else {
        Fail(step, "wait for " + f[1] + " calls of " + f[0] + " timed out after " + f[2] + " ms (" +
                       std::to_string(sim_.CallsTo(f[0]).size()) + " so far)");
      }
      break;
    }
    case Command::Expect: Expect(step, f[0]); break;
    case Command::ExpectNone: ExpectNone(step, f[0], field(1)); break;
    case Command::Init: RunInit(); break;
    case Command::Enable:
      Print("== Enable");
      sim_.Enable();
      break;
    case Command::Disable:
      Print("== Disable");
      sim_.Disable();
      break;
    case Command::Uninit:
      Print("== Uninit");
      sim_.Uninit();
      break;
    case Command::Setting: {
      // Only a warning; Setting is called in any case.
      if (!CanCreateWindow()) Print("== no window can be created here (no display?); calling Setting anyway");
      Print("== Setting (returns when the window is closed)");
      const ULONGLONG start = GetTickCount64();
      sim_.Setting();
      Print("== Setting returned after " + std::to_string(GetTickCount64() - start) + " ms");
      break;
    }
    case Command::Version: Print("== GetPluginVersion -> " + sim_.GetPluginVersion()); break;
    case Command::Sleep:
      Print("== sleep " + f[0] + " ms");
      // Holds up only this thread. Worker threads of the plugin keep running, and their calls are
      // printed meanwhile.
      Sleep(static_cast<DWORD>(std::strtoul(f[0].c_str(), nullptr, 10)));
      break;
    case Command::Set:
      // Stores the resolved text in UTF-8, the form Resolve works with. A variable set from
      // ${code} therefore keeps that code when a newer one arrives.
      setVariables_[utf8[0]] = utf8[1];
      Print("== ${" + f[0] + "} = " + f[1]);
      break;
    case Command::Note: PrintWithText("##", field(0)); break;
    case Command::Files: PrintFiles(); break;
    case Command::Help:
    case Command::Quit: break;  // the console's own
  }
}
