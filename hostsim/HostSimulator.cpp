// The simulated host: 25 host functions in both stack clean-up conventions, the
// record of their calls, the replies of the sends, and the plugin's lifecycle.
#include "HostSimulator.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "ImportPatch.h"
#include "WindowsFileRules.h"
#include "host/HostFunctions.h"
#include "plugin/PluginExports.h"

namespace {

constexpr std::size_t kFunctionCount = kHostFunctionCount;
// Text space of the two buffers handed to the plugin's Init. The kGuardSize bytes behind it,
// indexes 256 to 319, hold kGuardByte, so a write past the text space shows up in
// BufferGuardIntact.
constexpr std::size_t kBufferSize = 256;
constexpr std::size_t kGuardSize = 64;
constexpr unsigned char kGuardByte = 0xCC;

// RateLimitReplyText hands out this same constant, so a test can compare with the exact bytes a
// limited send returns.
const char kRateLimitReply[] = "{\"message\":\"接口调用超过频率限制\",\"code\":22009}";
const char kCodePrefix[] = "「Lumaret」验证码：";
const char kRobotAppId[] = "102000001";

// Copies the bits of the pointer instead of casting between unrelated function types; the
// assertion makes sure that none are lost.
template <typename F>
F ProcAs(FARPROC proc) {
  static_assert(sizeof(F) == sizeof(FARPROC), "function pointers differ in size");
  F f;
  std::memcpy(&f, &proc, sizeof f);
  return f;
}

// Inverse of Word. Both rely on pointers of 32 bits: in a 64-bit build Word would drop the upper
// half of an address.
const char* TextArg(std::uint32_t word) { return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(word)); }

std::uint32_t Word(const char* text) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(text)); }

// Range of the first byte of a double-byte GBK character; bytes below it stand for themselves.
bool IsGbkLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

// JSON string body for a GBK text: the trail byte of a double-byte character may
// have the code of a backslash and must stay as it is.
std::string JsonEscapeGbk(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A pair is copied whole and the index moves past its trail byte. For the bytes 0x81 0x5C the
    // 0x5C is therefore not taken for a backslash and gets no escape. A lead byte at the very end
    // has no partner and falls through to the plain copy.
    if (IsGbkLead(c) && i + 1 < text.size()) {
      out += text[i];
      out += text[++i];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += text[i];
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += text[i];
    }
  }
  return out;
}

// Accepts an optional minus sign followed by digits up to the end. Empty text and a lone "-" fail
// at the size check, since no digit is left at index i.
bool IsInteger(const std::string& text) {
  std::size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  if (i >= text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

struct HostSimulator::State {
  HostOptions options;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  // Guarded by the global record lock.
  std::vector<HostCall> calls;
  std::size_t clearedCalls = 0;  // calls dropped by ClearCalls; calls[0] is call number clearedCalls
  // The calls ClearCalls dropped, kept for the log of a failing test: call
  // numbers historyStart to clearedCalls - 1, at most kHistoryLimit of them.
  std::deque<HostCall> history;
  std::size_t historyStart = 0;
  std::vector<std::size_t> clearedAt;  // the call numbers at which ClearCalls ran
  // Replies for coming sends, taken from the front, one per send that reaches the queue in
  // SendReply.
  std::deque<std::string> queuedReplies;
  bool rateLimitForever = false;
  // Compared with the first argument of a group or private send.
  std::set<std::string> limitedTargets;
  bool nullReply = false;
  bool blockSends = false;
  // Set by the destructor: sends no longer block, and those already waiting go on.
  bool ending = false;
  // A blocked send remembers the value it saw and waits until it differs. Raising it lets go the
  // sends waiting now but not those that arrive later, which a plain flag could not do.
  unsigned releaseGeneration = 0;
  int blocked = 0;
  // Calls now inside the recorded path of HostEntry, blocked ones included. The destructor waits
  // for zero, because those calls still use this object.
  int inFlight = 0;
  unsigned sentCount = 0;
  unsigned mediaCount = 0;
  std::string latestMessageId;
  // Set when SendReply makes up an ID itself; a reply from the rule or the queue leaves it as it
  // was, even if its text holds an ID.
  std::string lastSentId;
  // The listener and the reply rule both run with recordMutex held. They must not call simulator
  // methods that lock it, as the mutex is not recursive and the thread would wait for itself.
  std::function<void(const HostCall&)> listener;
  std::function<std::optional<std::string>(const HostCall&)> sendReplyRule;

  // Plugin; touched only by the thread that drives the simulator.
  HMODULE module = nullptr;
  struct ImportReplacement {
    std::string dll, function;
    const void* replacement;
    // Where the replaced address is written, or null if it is not wanted. The request is kept for
    // later loads, so the target must live until the request is removed or the simulator ends.
    const void** original;
  };
  std::vector<ImportReplacement> importReplacements;
  // The file wrappers first, then the replacements asked for, in order: undone in reverse.
  std::vector<std::unique_ptr<ImportPatch>> patches;
  struct Exports {
// Expands the export list into one null function pointer per export. Load fills them from the same
// list, so an export added there gets both its member and its lookup.
#define LUMARET_EXPORT_MEMBER(name) plugin_exports::name name = nullptr;
    LUMARET_PLUGIN_EXPORTS(LUMARET_EXPORT_MEMBER)
#undef LUMARET_EXPORT_MEMBER
  } exports;
  std::array<unsigned char, kBufferSize + kGuardSize> nameBuffer{};
  std::array<unsigned char, kBufferSize + kGuardSize> descriptionBuffer{};
};

namespace {

// One record lock for the process: there is one active simulator, and the host
// functions carry no context to find it by.
std::mutex recordMutex;
// Signalled when a send starts to block, when blocked sends are released, when the simulator ends
// and when a recorded call finishes. Waiters with different conditions share it, hence notify_all
// and a predicate at each wait.
std::condition_variable recordChanged;
// Guarded by recordMutex. The newest simulator takes it over, and a destructor clears it only if
// it still points to its own state.
HostSimulator::State* active = nullptr;

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Reply of the group or private message send; nullptr for a null result.
const char* SendReply(HostSimulator::State& st, const HostCall& call, std::string& storage) {
  // The order decides which setting wins: null reply, rule, rate limit, queue, then a generated
  // success. A rate-limited send does not use up a queued reply; that waits for a later send.
  if (st.nullReply) return nullptr;
  if (st.sendReplyRule) {
    // A rule that returns no value leaves this call to the settings below.
    if (std::optional<std::string> ruled = st.sendReplyRule(call)) {
      storage = std::move(*ruled);
      return storage.c_str();
    }
  }
  if (st.rateLimitForever || st.limitedTargets.count(call.args[0]) > 0) {
    storage = kRateLimitReply;
  } else if (!st.queuedReplies.empty()) {
    storage = std::move(st.queuedReplies.front());
    st.queuedReplies.pop_front();
  } else {
    // The counter is raised before use, so the first ID is sent-1.
    st.lastSentId = "sent-" + std::to_string(++st.sentCount);
    storage = "{\"id\":\"" + st.lastSentId + "\"}";
  }
  return storage.c_str();
}

// Text results stay valid until the next call of the same function on the same
// thread. Kept per thread ID rather than in thread_local storage: the pthread
// layer behind thread_local destructors now and then hung this process at exit
// (pthread_key_delete waiting on its own lock) after every test had passed.
// Thread IDs are reused, so the map stays as small as the threads alive at once.
std::string& ResultStorage(std::size_t index) {
  static SRWLOCK storageLock = SRWLOCK_INIT;
  static std::map<DWORD, std::array<std::string, kFunctionCount>>* storage =
      new std::map<DWORD, std::array<std::string, kFunctionCount>>;  // never destroyed: threads may outlive main
  const DWORD thread = GetCurrentThreadId();
  {
    // Looked up under a shared hold, so that threads calling at once do not queue here.
    AcquireSRWLockShared(&storageLock);
    // Absence is normal here: a thread has no entry until its first host call.
    const auto found = storage->find(thread);
    std::string* known = found != storage->end() ? &found->second[index] : nullptr;
    ReleaseSRWLockShared(&storageLock);
    if (known) return *known;  // entries of a map stay where they are
  }
  AcquireSRWLockExclusive(&storageLock);
  // The subscript creates the thread's array on its first call. Nobody can have added the same key
  // between the two locks, since a thread looks up only its own ID.
  std::string& added = (*storage)[thread][index];
  ReleaseSRWLockExclusive(&storageLock);
  return added;
}

// While a simulator that keeps no calls is active (HostOptions::keepCalls).
std::atomic<bool> answerUnrecorded{false};
// Numbers the generated sends of the unrecorded path; atomic because that path does not take
// recordMutex. It runs on through the whole process and is not reset by a new simulator.
std::atomic<unsigned> unrecordedSends{0};

// The answer of a function that needs no state of the simulator; false for the others.
bool AnswerStateless(HostFunction function, std::string& storage, std::uint32_t& result, const char*& text) {
  // Copies the fixed text into the caller's storage, so text points to memory that lasts as
  // ResultStorage promises. It returns true so that each case can end in a single return.
  const auto answer = [&](const char* fixed) {
    storage = fixed;
    text = storage.c_str();
    return true;
  };
  switch (function) {
    case HostFunction::OutputLog:
      return answer("");
    case HostFunction::GetRobotId:
      return answer("9000001");
    case HostFunction::GetRobotName:
      return answer("模拟机器人");
    case HostFunction::GetRobotAppId:
      return answer(kRobotAppId);
    case HostFunction::AnswerInteraction:
      return answer("{\"code\":0,\"message\":\"\"}");
    case HostFunction::GetFrameworkOnlineInfo:
      return answer("{\"online\":true,\"robots\":1}");
    case HostFunction::GetCachedGroups:
      return answer("[]");
    case HostFunction::IsLoggedIn:
    case HostFunction::RecallPrivateMessage:
    case HostFunction::RecallGroupMessage:
    case HostFunction::RecallChannelMessage:
      result = 1;
      return true;
    // Sends and the latest message ID depend on State; HostEntry deals with them itself.
    default:
      return false;
  }
}

// Common body of the host functions. A stub passes its arguments as 32-bit words; these are
// decoded by the table's type letters, recorded, answered and then completed with the result. The
// plugin may call it from several threads: recordMutex guards the record, and the returned text
// lies in storage of the calling thread.
std::uint32_t HostEntry(HostFunction function, const std::uint32_t* words) {
  const std::size_t index = IndexOf(function);
  const HostFunctionInfo& info = kHostFunctions[index];
  // Fast path without the record lock. Group and private sends get a success here, and the reply
  // settings, blocking and the listener play no part. Functions that AnswerStateless does not know
  // go on to the recorded path below.
  if (answerUnrecorded) {
    std::string& storage = ResultStorage(index);
    std::uint32_t result = 0;
    const char* text = nullptr;
    bool answered = true;
    if (function == HostFunction::SendGroupMessage || function == HostFunction::SendPrivateMessage) {
      storage = "{\"id\":\"sent-" + std::to_string(++unrecordedSends) + "\"}";
      text = storage.c_str();
    } else {
      answered = AnswerStateless(function, storage, result, text);
    }
    // The letter T in the table marks a text result, returned as an address; other results are
    // returned as the number itself.
    if (answered) return info.result == 'T' ? Word(text) : result;
  }
  HostCall call;
  call.function = info.name;
  call.threadId = GetCurrentThreadId();
  const std::size_t argCount = info.ArgumentCount();
  // The arguments are copied before the lock is taken, so a long text does not hold up other
  // threads, and the record does not depend on the plugin's memory after the call.
  for (std::size_t i = 0; i < argCount; ++i) {
    if (info.arguments[i] == 'T') {
      const char* text = TextArg(words[i]);
      // A null text is recorded as empty, and argWasNull at the same index keeps the difference.
      call.args.push_back(text ? text : "");
      call.argWasNull.push_back(text == nullptr);
    } else {
      // Numbers are recorded as signed: the word 0xFFFFFFFF becomes "-1".
      call.args.push_back(std::to_string(static_cast<std::int32_t>(words[i])));
      call.argWasNull.push_back(false);
    }
  }

  // Belongs to this thread and this function, so two threads calling the same function do not
  // overwrite each other's reply.
  std::string& storage = ResultStorage(index);
  std::unique_lock<std::mutex> lock(recordMutex);
  HostSimulator::State* st = active;
  if (st == nullptr) {
    // No simulator: answer harmlessly so a stray worker does not crash.
    storage.clear();
    return info.result == 'T' ? Word(storage.c_str()) : 0;
  }
  // Raised under the same lock under which active was read, so the destructor cannot miss this
  // call and delete the state beneath it.
  ++st->inFlight;
  call.atMs = MsSince(st->start);

  const bool isSend = function == HostFunction::SendGroupMessage || function == HostFunction::SendPrivateMessage;
  // Running number of the call, which stays valid when ClearCalls empties the vector. With 10
  // calls cleared and 3 in calls the new one is number 13. A pointer or plain index would not
  // survive the wait below.
  const std::size_t number = st->clearedCalls + st->calls.size();
  // Stored as a copy, because call is still needed for the reply and may have to stand in for a
  // dropped record.
  st->calls.push_back(call);
  if (isSend && st->blockSends && !st->ending) {
    // Recorded before it blocks, so a test sees the call while it waits.
    const unsigned generation = st->releaseGeneration;
    ++st->blocked;
    recordChanged.notify_all();
    recordChanged.wait(lock, [&] { return st->ending || st->releaseGeneration != generation; });
    --st->blocked;
  }

  std::uint32_t result = 0;
  const char* text = nullptr;
  // Comes after the blocking, so the reply settings that count are those in force when the send is
  // released, not those at the time it was made.
  if (!AnswerStateless(function, storage, result, text)) {
    switch (function) {
      case HostFunction::SendGroupMessage:
      case HostFunction::SendPrivateMessage:
        text = SendReply(*st, call, storage);
        break;
      case HostFunction::GetLatestMessageId:
        storage = st->latestMessageId;
        text = storage.c_str();
        break;
      case HostFunction::SetLatestMessageId:
        // Comes back from GetLatestMessageId; no other host function changes it.
        st->latestMessageId = call.args[0];
        break;
      default:  // the other sends: media, markdown, ark, channel
        // These sends share one counter, so an ID does not tell which function made it. They are
        // not subject to queued replies or rate limits.
        storage = "{\"id\":\"media-" + std::to_string(++st->mediaCount) + "\"}";
        text = storage.c_str();
        break;
    }
  }
  if (info.result == 'T') result = Word(text);

  // ClearCalls may have moved the record into the history while the call was blocked.
  HostCall* record = nullptr;
  // Finds the record again by its number. With clearedCalls 10 and historyStart 4, call 12 is
  // calls[2] and call 7 is history[3], while call 2 has already been dropped and leaves record
  // null.
  if (number >= st->clearedCalls && number - st->clearedCalls < st->calls.size()) {
    record = &st->calls[number - st->clearedCalls];
  } else if (number < st->clearedCalls && number >= st->historyStart) {
    record = &st->history[number - st->historyStart];
  }
  // If the record is gone, the local copy is completed instead, so the listener still hears of the
  // call.
  HostCall finished = record ? *record : call;
  if (info.result == 'T') {
    // Result letters: T is recorded as text, V stands for no result and leaves the field
    // untouched, the others are recorded as signed numbers.
    finished.result = text ? text : "";
    finished.resultWasNull = text == nullptr;
  } else if (info.result != 'V') {
    finished.result = std::to_string(static_cast<std::int32_t>(result));
  }
  if (record) *record = finished;
  if (st->listener) st->listener(finished);
  // The last use of the state. The notification that follows wakes a destructor waiting for zero,
  // but it can go on only once this function's return gives up the lock.
  --st->inFlight;
  recordChanged.notify_all();
  return result;
}

// Turns each index of a pack into the same type, so K... expands into as many 32-bit parameters as
// the function has arguments.
template <std::size_t>
using ArgWord = std::uint32_t;

// Primary template, declared without a body; the specialization below exists to unpack the index
// sequence into K.
template <std::size_t I, typename R, typename Seq>
struct Stubs;

template <std::size_t I, typename R, std::size_t... K>
struct Stubs<I, R, std::index_sequence<K...>> {
  // A __stdcall function removes its own arguments from the stack, so the number of parameters
  // must match what the plugin pushes. It comes from the function table; a wrong count there would
  // shift the caller's stack.
  static R __stdcall Std(ArgWord<K>... a) {
    // The extra zero keeps the array from having no elements when a function takes no arguments,
    // which C++ does not allow.
    const std::uint32_t words[] = {a..., 0u};
    if constexpr (std::is_void_v<R>) {
      HostEntry(static_cast<HostFunction>(I), words);
    } else {
      return HostEntry(static_cast<HostFunction>(I), words);
    }
  }
  // Same body, but here the caller removes the arguments. FunctionTableJson chooses which of the
  // two the plugin gets.
  static R __cdecl Cdecl(ArgWord<K>... a) {
    const std::uint32_t words[] = {a..., 0u};
    if constexpr (std::is_void_v<R>) {
      HostEntry(static_cast<HostFunction>(I), words);
    } else {
      return HostEntry(static_cast<HostFunction>(I), words);
    }
  }
};

// Reads result type and argument count from the table entry at compile time; V gives a void stub,
// any other letter one that returns a 32-bit word.
template <std::size_t I>
using StubsOf = Stubs<I, std::conditional_t<kHostFunctions[I].result == 'V', void, std::uint32_t>,
                      std::make_index_sequence<kHostFunctions[I].ArgumentCount()>>;

template <std::size_t... I>
std::array<std::uint32_t, kFunctionCount> StdcallAddresses(std::index_sequence<I...>) {
  // Element i is the stub for table entry i, so the index serves for the name and the address
  // alike.
  return {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&StubsOf<I>::Std))...};
}

template <std::size_t... I>
std::array<std::uint32_t, kFunctionCount> CdeclAddresses(std::index_sequence<I...>) {
  return {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&StubsOf<I>::Cdecl))...};
}

// Calls an export and checks that it left the stack pointer where it found
// it: an export of another calling convention, or one that pops the wrong
// number of bytes, moves it. Counted in StackFaults().
std::atomic<int> stackFaults{0};

// Gives a constant 0 where the register cannot be read this way; the comparison in CheckedCall
// then always agrees and no fault is counted.
inline std::uintptr_t StackPointer() {
#if defined(__GNUC__) && defined(__i386__)
  std::uintptr_t esp;
  asm volatile("movl %%esp, %0" : "=r"(esp));
  return esp;
#else
  return 0;
#endif
}

template <typename F, typename... A>
auto CheckedCall(F function, A... arguments) {
  const std::uintptr_t before = StackPointer();
  // A void result cannot be held in a variable, so that case needs a branch of its own. In the
  // other, the result is kept until the stack pointer has been compared.
  if constexpr (std::is_void_v<decltype(function(arguments...))>) {
    function(arguments...);
    if (StackPointer() != before) ++stackFaults;
  } else {
    const auto result = function(arguments...);
    if (StackPointer() != before) ++stackFaults;
    return result;
  }
}

// A drive prefix or a single leading slash is enough: "C:x.dll" and "\x.dll" count as absolute and
// are not looked for beside the executable.
bool IsAbsolutePath(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return true;
  return !path.empty() && (path[0] == '\\' || path[0] == '/');
}

// Takes a copy at once, so the caller does not depend on how long the plugin keeps its text; null
// becomes empty.
std::string CopyText(const char* text) { return text ? std::string(text) : std::string(); }

// Stops at the first zero or after 256 bytes, so it does not run into the guard. A buffer nobody
// has written to yields 256 guard bytes, not an empty string.
std::string BufferText(const std::array<unsigned char, kBufferSize + kGuardSize>& buffer) {
  std::size_t n = 0;
  while (n < kBufferSize && buffer[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(buffer.data()), n);
}

}  // namespace

HostSimulator::HostSimulator(HostOptions options) : state_(new State) {
  state_->options = std::move(options);
  // The file shim's functions name no simulator, so settings left by an earlier one would carry
  // over. They are reset before this simulator becomes active.
  file_shim::SetWindowsRules(state_->options.windowsFileRules);
  file_shim::ClearFaults();
  file_shim::ResetCounts();
  file_shim::ReleaseAllHolds();
  state_->nameBuffer.fill(kGuardByte);
  state_->descriptionBuffer.fill(kGuardByte);
  std::lock_guard<std::mutex> lock(recordMutex);
  // The new state is complete before it is published under the lock, since host functions may use
  // it from then on.
  active = state_;
  answerUnrecorded = !state_->options.keepCalls;
}

HostSimulator::~HostSimulator() {
  {
    std::lock_guard<std::mutex> lock(recordMutex);
    // Later calls then take the recorded path, where inFlight counts them. If a newer simulator is
    // active, the flag is its own and stays.
    if (active == state_) answerUnrecorded = false;
    state_->ending = true;
    ++state_->releaseGeneration;
    recordChanged.notify_all();
  }
  // Runs without the lock, because code of the plugin that runs while it is freed may call host
  // functions, and these take recordMutex. The sends were released first, so such code does not
  // wait for a blocked one.
  Unload();
  {
    std::unique_lock<std::mutex> lock(recordMutex);
    // A thread still in a host function must leave it before the state goes.
    recordChanged.wait_for(lock, std::chrono::seconds(10), [&] { return state_->inFlight == 0; });
    // From here on a late host call finds no simulator and gets the empty answer in HostEntry.
    if (active == state_) active = nullptr;
    state_->listener = nullptr;
  }
  file_shim::ClearFaults();
  file_shim::ReleaseAllHolds();
  delete state_;
}

const std::vector<std::string>& HostSimulator::HostFunctionNames() {
  // Built once on first use; the reference stays valid for the rest of the process.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const HostFunctionInfo& info : kHostFunctions) list.push_back(info.name);
    return list;
  }();
  return names;
}

// Replaces any plugin loaded before. Succeeds only if all the listed exports are found; import
// replacements that cannot be applied do not make it fail.
bool HostSimulator::Load(const std::string& dllPath) {
  Unload();
  std::string path = dllPath;
  if (!IsAbsolutePath(path)) {
    // A relative path is tried beside the executable first, whatever the current directory is. If
    // nothing is there, the path goes unchanged to the system's own library search.
    const std::string besideExe = ExecutableDir() + path;
    if (GetFileAttributesA(besideExe.c_str()) != INVALID_FILE_ATTRIBUTES) path = besideExe;
  }
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) return false;
  State& st = *state_;
  bool complete = true;
// Looks up one export by its member name and clears complete if it is missing. The remaining ones
// are still looked up.
#define LUMARET_FIND_EXPORT(name)                                                          \
  st.exports.name = ProcAs<plugin_exports::name>(GetProcAddress(module, #name)); \
  complete = complete && st.exports.name != nullptr;
  LUMARET_PLUGIN_EXPORTS(LUMARET_FIND_EXPORT)
#undef LUMARET_FIND_EXPORT
  if (!complete) {
    FreeLibrary(module);
    // The pointers would lead into the freed library. Null makes the calling methods do nothing or
    // return 0.
    st.exports = {};
    return false;
  }
  st.module = module;
  // This assignment replaces the whole list, so it has to come before the replacements are
  // appended.
  if (st.options.interceptFiles) st.patches = file_shim::Install(module);
  for (const State::ImportReplacement& wanted : st.importReplacements) {
    if (auto patch = ImportPatch::Apply(module, wanted.dll, wanted.function, wanted.replacement)) {
      // Handed out anew at each load, because the library and its imports may lie at other
      // addresses than before.
      if (wanted.original) *wanted.original = patch->Original();
      st.patches.push_back(std::move(patch));
    }
  }
  return true;
}

void HostSimulator::Unload() {
  State& st = *state_;
  // Makes a repeated call harmless, which Load and the destructor count on. The patches below go
  // before FreeLibrary, since they were applied to the module and must not outlive it.
  if (st.module == nullptr) return;
  while (!st.patches.empty()) st.patches.pop_back();
  FreeLibrary(st.module);
  st.module = nullptr;
  st.exports = {};
}

bool HostSimulator::IsLoaded() const { return state_->module != nullptr; }

void* HostSimulator::PluginModule() const { return state_->module; }

bool HostSimulator::ReplaceImport(const std::string& dll, const std::string& function, const void* replacement,
                                  const void** original) {
  State& st = *state_;
  // Remembered even while no plugin is loaded, so that Load applies it and applies it again after
  // a reload. False is returned only if a loaded module could not be patched.
  st.importReplacements.push_back({dll, function, replacement, original});
  if (st.module == nullptr) return true;
  auto patch = ImportPatch::Apply(st.module, dll, function, replacement);
  if (!patch) return false;
  if (original) *original = patch->Original();
  st.patches.push_back(std::move(patch));
  return true;
}

void HostSimulator::RemoveImportReplacements() {
  State& st = *state_;
  // Emptied first, so that later loads do not bring the replacements back even when no module is
  // loaded now.
  st.importReplacements.clear();
  if (st.module == nullptr) return;
  // The file wrappers stay: they are the simulator's own, not asked for.
  while (!st.patches.empty()) st.patches.pop_back();
  // The list does not tell wrappers and replacements apart, so all patches were undone and the
  // wrappers are put in afresh.
  if (st.options.interceptFiles) st.patches = file_shim::Install(st.module);
}

// Builds the JSON object that Init gives the plugin: function name to stub address, written as a
// decimal number. Names in leftOut are missing from it; allCdecl or a name in cdeclOnes selects
// the __cdecl stub.
std::string HostSimulator::FunctionTableJson() const {
  static const std::array<std::uint32_t, kFunctionCount> stdcalls =
      StdcallAddresses(std::make_index_sequence<kFunctionCount>{});
  static const std::array<std::uint32_t, kFunctionCount> cdecls =
      CdeclAddresses(std::make_index_sequence<kFunctionCount>{});
  const HostOptions& options = state_->options;
  std::string json = "{";
  for (std::size_t i = 0; i < kFunctionCount; ++i) {
    const std::string name = kHostFunctions[i].name;
    if (options.leftOut.count(name)) continue;
    const bool useCdecl = options.allCdecl || options.cdeclOnes.count(name) > 0;
    // Tests the text rather than the index, as the first functions may be left out: after "{"
    // alone no comma is due.
    if (json.size() > 1) json += ',';
    // Names go in as their GBK bytes, unescaped: that is how the host writes them.
    json += '"' + name + "\":" + std::to_string(useCdecl ? cdecls[i] : stdcalls[i]);
  }
  json += '}';
  return json;
}

int HostSimulator::Init() { return Init(FunctionTableJson()); }

int HostSimulator::Init(const std::string& tableJson) { return InitRaw(tableJson.c_str()); }

// Null is passed on to the plugin as it is. Without a loaded plugin the result is 0, the same
// number the plugin itself might return; IsLoaded tells the two apart.
int HostSimulator::InitRaw(const char* tableJson) {
  State& st = *state_;
  // Refilled before each call, so that text or damage from an earlier Init is not taken for the
  // result of this one.
  st.nameBuffer.fill(kGuardByte);
  st.descriptionBuffer.fill(kGuardByte);
  if (!st.exports.Init) return 0;
  return CheckedCall(st.exports.Init, static_cast<int>(reinterpret_cast<std::uintptr_t>(st.nameBuffer.data())),
                 static_cast<int>(reinterpret_cast<std::uintptr_t>(st.descriptionBuffer.data())), tableJson);
}

std::string HostSimulator::PluginNameFromInit() const { return BufferText(state_->nameBuffer); }

std::string HostSimulator::PluginDescriptionFromInit() const { return BufferText(state_->descriptionBuffer); }

const unsigned char* HostSimulator::NameBuffer() const { return state_->nameBuffer.data(); }

const unsigned char* HostSimulator::DescriptionBuffer() const { return state_->descriptionBuffer.data(); }

bool HostSimulator::BufferGuardIntact() const {
  for (std::size_t i = kBufferSize; i < kBufferSize + kGuardSize; ++i) {
    if (state_->nameBuffer[i] != kGuardByte || state_->descriptionBuffer[i] != kGuardByte) return false;
  }
  return true;
}

// Like the other lifecycle calls, does nothing when no plugin is loaded. The order of Init,
// Enable, Disable and Uninit is left to the caller.
void HostSimulator::Enable() {
  if (state_->exports.Enable) CheckedCall(state_->exports.Enable);
}

void HostSimulator::Disable() {
  if (state_->exports.Disable) CheckedCall(state_->exports.Disable);
}

void HostSimulator::Uninit() {
  if (state_->exports.Uninit) CheckedCall(state_->exports.Uninit);
}

void HostSimulator::Setting() {
  if (state_->exports.Setting) CheckedCall(state_->exports.Setting);
}

std::string HostSimulator::GetPluginVersion() {
  return state_->exports.GetPluginVersion ? CopyText(CheckedCall(state_->exports.GetPluginVersion)) : std::string();
}

// Fills in the app ID and three empty trailing texts to reach the eight arguments of the export.
// The c_str pointers last for the call, as the strings belong to the caller.
int HostSimulator::GroupMessage(const std::string& groupId, const std::string& userId,
                                const std::string& messageId, const std::string& content) {
  return GroupMessageRaw({kRobotAppId, groupId.c_str(), userId.c_str(), messageId.c_str(), content.c_str(), "", "", ""});
}

int HostSimulator::FriendMessage(const std::string& userId, const std::string& messageId,
                                 const std::string& content) {
  return FriendMessageRaw({kRobotAppId, userId.c_str(), messageId.c_str(), content.c_str(), "", "", ""});
}

int HostSimulator::Event(const std::string& type, const std::string& conversationId, const std::string& operatorId,
                         const std::string& eventId, const std::string& data, const std::string& eventJson) {
  return EventRaw({kRobotAppId, type.c_str(), conversationId.c_str(), operatorId.c_str(), eventId.c_str(),
                   data.c_str(), eventJson.c_str()});
}

int HostSimulator::GuildMessage(const std::vector<std::string>& texts) {
  std::vector<const char*> pointers;
  // Missing texts are passed as empty strings here, whereas GuildMessageRaw pads with null. Texts
  // after the tenth are ignored.
  for (std::size_t i = 0; i < 10; ++i) pointers.push_back(i < texts.size() ? texts[i].c_str() : "");
  return GuildMessageRaw(pointers);
}

namespace {
// Brings the list to exactly count pointers, so the indexing in the callers stays in range. Five
// texts for a count of 8 gain three nulls; of ten, the last two are dropped.
std::vector<const char*> Padded(const std::vector<const char*>& texts, std::size_t count) {
  std::vector<const char*> out(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), count)));
  out.resize(count, nullptr);
  return out;
}
}  // namespace

int HostSimulator::GroupMessageRaw(const std::vector<const char*>& texts) {
  if (!state_->exports.onGroupMsg) return 0;
  const std::vector<const char*> t = Padded(texts, 8);
  // The number of arguments must match the export's signature, and the number given to Padded must
  // match both.
  return CheckedCall(state_->exports.onGroupMsg, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]);
}

int HostSimulator::FriendMessageRaw(const std::vector<const char*>& texts) {
  if (!state_->exports.onFriendMsg) return 0;
  const std::vector<const char*> t = Padded(texts, 7);
  return CheckedCall(state_->exports.onFriendMsg, t[0], t[1], t[2], t[3], t[4], t[5], t[6]);
}

int HostSimulator::EventRaw(const std::vector<const char*>& texts) {
  if (!state_->exports.onEventMsg) return 0;
  const std::vector<const char*> t = Padded(texts, 7);
  return CheckedCall(state_->exports.onEventMsg, t[0], t[1], t[2], t[3], t[4], t[5], t[6]);
}

int HostSimulator::GuildMessageRaw(const std::vector<const char*>& texts) {
  if (!state_->exports.onGuildMsg) return 0;
  const std::vector<const char*> t = Padded(texts, 10);
  return CheckedCall(state_->exports.onGuildMsg, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9]);
}

void HostSimulator::RateLimitNextSends(int count) {
  std::lock_guard<std::mutex> lock(recordMutex);
  // Added behind replies already queued, so these are used up first. A count of zero or less adds
  // nothing.
  for (int i = 0; i < count; ++i) state_->queuedReplies.push_back(kRateLimitReply);
}

void HostSimulator::RateLimitForever(bool on) {
  std::lock_guard<std::mutex> lock(recordMutex);
  state_->rateLimitForever = on;
}

void HostSimulator::RateLimitTarget(const std::string& target, bool on) {
  std::lock_guard<std::mutex> lock(recordMutex);
  if (on) {
    state_->limitedTargets.insert(target);
  } else {
    state_->limitedTargets.erase(target);
  }
}

void HostSimulator::ClearTargetRateLimits() {
  std::lock_guard<std::mutex> lock(recordMutex);
  state_->limitedTargets.clear();
}

void HostSimulator::FailNextSends(int count, const std::string& message, const std::string& code) {
  // A whole number goes in bare and anything else as a quoted string: 22009 stays 22009, while E1
  // becomes "E1".
  const std::string codeJson = IsInteger(code) ? code : '"' + JsonEscapeGbk(code) + '"';
  const std::string reply = "{\"message\":\"" + JsonEscapeGbk(message) + "\",\"code\":" + codeJson + "}";
  std::lock_guard<std::mutex> lock(recordMutex);
  for (int i = 0; i < count; ++i) state_->queuedReplies.push_back(reply);
}

void HostSimulator::QueueSendReply(const std::string& replyText) {
  std::lock_guard<std::mutex> lock(recordMutex);
  state_->queuedReplies.push_back(replyText);
}

void HostSimulator::SetNullSendReply(bool on) {
  std::lock_guard<std::mutex> lock(recordMutex);
  state_->nullReply = on;
}

void HostSimulator::BlockSends(bool on) {
  std::lock_guard<std::mutex> lock(recordMutex);
  state_->blockSends = on;
  if (!on) {
    // Switching the blocking off does not wake the waiting sends by itself, because they wait for
    // a new generation and not for the flag.
    ++state_->releaseGeneration;
    recordChanged.notify_all();
  }
}

void HostSimulator::ReleaseBlockedSends() {
  std::lock_guard<std::mutex> lock(recordMutex);
  // blockSends stays as it is: if it is on, the next send blocks again with the new generation.
  ++state_->releaseGeneration;
  recordChanged.notify_all();
}

int HostSimulator::BlockedSendCount() const {
  std::lock_guard<std::mutex> lock(recordMutex);
  return state_->blocked;
}

// Returns a copy made under the lock, as other threads may go on adding calls. A send that is
// still blocked is in it, without its result.
std::vector<HostCall> HostSimulator::Calls() const {
  std::lock_guard<std::mutex> lock(recordMutex);
  return state_->calls;
}

std::vector<HostCall> HostSimulator::CallsTo(const std::string& function) const {
  std::lock_guard<std::mutex> lock(recordMutex);
  std::vector<HostCall> out;
  for (const HostCall& call : state_->calls) {
    if (call.function == function) out.push_back(call);
  }
  return out;
}

std::vector<HostCall> HostSimulator::CallsSince(std::size_t index) const {
  std::lock_guard<std::mutex> lock(recordMutex);
  const std::vector<HostCall>& calls = state_->calls;
  // The index counts from the last ClearCalls, as CallCount does. One at or past the end gives an
  // empty list, so a count taken earlier can be passed in directly.
  if (index >= calls.size()) return {};
  return std::vector<HostCall>(calls.begin() + static_cast<std::ptrdiff_t>(index), calls.end());
}

std::size_t HostSimulator::CallCount() const {
  std::lock_guard<std::mutex> lock(recordMutex);
  return state_->calls.size();
}

// Moves the calls into the history without changing their numbers. clearedCalls grows by the
// number moved, which is how HostEntry finds the record of a call still in progress.
void HostSimulator::ClearCalls() {
  std::lock_guard<std::mutex> lock(recordMutex);
  State& st = *state_;
  st.clearedCalls += st.calls.size();
  for (HostCall& call : st.calls) st.history.push_back(std::move(call));
  st.calls.clear();
  while (st.history.size() > kHistoryLimit) {
    st.history.pop_front();
    // Keeps historyStart equal to the number of the call now at the front; the lookup in HostEntry
    // subtracts it.
    ++st.historyStart;
  }
  // Clearing twice with no call in between leaves clearedCalls unchanged and adds one mark, not
  // two.
  if (st.clearedAt.empty() || st.clearedAt.back() != st.clearedCalls) st.clearedAt.push_back(st.clearedCalls);
}

CallHistory HostSimulator::History() const {
  std::lock_guard<std::mutex> lock(recordMutex);
  const State& st = *state_;
  CallHistory out;
  out.leftOut = st.historyStart;
  out.calls.assign(st.history.begin(), st.history.end());
  out.calls.insert(out.calls.end(), st.calls.begin(), st.calls.end());
  for (std::size_t number : st.clearedAt) {
    // Turns call numbers into indexes of out.calls: with historyStart 5, a clearing at number 8
    // becomes index 3. Marks before the start refer to calls no longer held and are left out.
    if (number >= st.historyStart) out.clearedBefore.push_back(number - st.historyStart);
  }
  return out;
}

// Counts the calls since the last ClearCalls, not those made after the wait began. The lock is
// free while waiting, so calls can come in. Returns whether the count was reached, and a negative
// timeout checks just once.
bool HostSimulator::WaitForCalls(const std::string& function, std::size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(recordMutex);
  auto enough = [&] {
    std::size_t n = 0;
    for (const HostCall& call : state_->calls) {
      if (call.function == function) ++n;
    }
    return n >= count;
  };
  return recordChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs), enough);
}

std::string HostSimulator::LatestConsoleCode() const {
  std::lock_guard<std::mutex> lock(recordMutex);
  const std::string prefix = kCodePrefix;
  const std::string log = NameOf(HostFunction::OutputLog);
  // Searched from the newest call backwards, so the first match is the latest code. The prefix
  // must stand at the start of the log text; whatever follows it is returned whole, and no match
  // gives an empty string.
  for (auto it = state_->calls.rbegin(); it != state_->calls.rend(); ++it) {
    if (it->function == log && !it->args.empty() && it->args[0].compare(0, prefix.size(), prefix) == 0) {
      return it->args[0].substr(prefix.size());
    }
  }
  return std::string();
}

std::string HostSimulator::LatestSentId() const {
  std::lock_guard<std::mutex> lock(recordMutex);
  return state_->lastSentId;
}

void HostSimulator::SetSendReplyRule(std::function<std::optional<std::string>(const HostCall&)> rule) {
  // Waits for a running call to finish its use of the old rule, since rules run under this lock.
  // An empty function switches the rule off.
  std::lock_guard<std::mutex> lock(recordMutex);
  state_->sendReplyRule = std::move(rule);
}

std::string HostSimulator::RateLimitReplyText() { return kRateLimitReply; }

void HostSimulator::SetCallListener(std::function<void(const HostCall&)> listener) {
  std::lock_guard<std::mutex> lock(recordMutex);
  state_->listener = std::move(listener);
}

// Counts for the whole process and is not reset by a new simulator, so a test compares the values
// before and after.
int HostSimulator::StackFaults() { return stackFaults.load(); }

int HostSimulator::ThreadCount() {
  // A thread snapshot covers the whole system whatever process ID is given, which is why the loop
  // filters by owner.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = GetCurrentProcessId();
  int count = 0;
  THREADENTRY32 entry;
  // Thread32First fails if the size is not set. It is set again before each further step, as the
  // call may change it.
  entry.dwSize = sizeof entry;
  if (Thread32First(snapshot, &entry)) {
    do {
      if (entry.th32OwnerProcessID == self) ++count;
      entry.dwSize = sizeof entry;
    } while (Thread32Next(snapshot, &entry));
  }
  CloseHandle(snapshot);
  return count;
}

namespace {

// The system's handle table, as NtQuerySystemInformation lists it (class 16).
struct SystemHandleEntry {
  // The fields mirror the system's layout. Their order and widths set the stride of the walk
  // below, so they must not be changed even where a field is not read.
  ULONG processId;
  UCHAR objectType;
  UCHAR flags;
  USHORT handle;
  PVOID object;
  ACCESS_MASK access;
};

int CountHandlesInSystemTable() {
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  // Looked up at run time, so no import library for ntdll is needed; the detour through void*
  // avoids a direct cast between different function types.
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return -1;
  constexpr ULONG kSystemHandleInformation = 16;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  std::vector<unsigned char> buffer(1 << 20);
  ULONG needed = 0;
  LONG status = 0;
  // The size is doubled until the table fits, starting from 1 MiB. A loop is needed because the
  // table covers the whole system and may grow between two calls.
  while ((status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed)) ==
         kInfoLengthMismatch) {
    buffer.resize(buffer.size() * 2);
  }
  if (status != 0) return -1;
  const ULONG entries = *reinterpret_cast<const ULONG*>(buffer.data());
  // The entries start at the next pointer-sized boundary after the count: offset 4 in a 32-bit
  // process.
  const auto* entry = reinterpret_cast<const SystemHandleEntry*>(buffer.data() + sizeof(ULONG_PTR));
  int count = 0;
  for (ULONG i = 0; i < entries; ++i) {
    if (entry[i].processId == GetCurrentProcessId()) ++count;
  }
  return count;
}

}  // namespace

// Wine 8 answers GetProcessHandleCount with 0 (a process always holds
// handles), so there the system table is counted.
int HostSimulator::HandleCount() {
  DWORD count = 0;
  // A zero count is treated like a failed call. HandleCount returns -1 if the table cannot be read
  // either.
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return static_cast<int>(count);
  return CountHandlesInSystemTable();
}

std::string HostSimulator::ExecutableDir() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    // A path that does not fit is cut off and the buffer size is returned. Only a result below the
    // size is therefore complete, and otherwise the buffer is doubled.
    const DWORD n = GetModuleFileNameA(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) return std::string();
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::size_t slash = path.find_last_of("\\/");
  // The slash is kept, so a file name can be appended directly, as Load does.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Goes from GBK, code page 936, through UTF-16 to UTF-8. Each step asks for the length first and
// then converts into a string of that size. A Chinese character of two GBK bytes typically becomes
// one wide unit and then three UTF-8 bytes.
std::string GbkToUtf8Text(const std::string& gbk) {
  // The conversion functions treat a length of zero as an error, so empty text is answered here.
  if (gbk.empty()) return std::string();
  const int wideLength = MultiByteToWideChar(936, 0, gbk.data(), static_cast<int>(gbk.size()), nullptr, 0);
  if (wideLength <= 0) return std::string();
  std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
  MultiByteToWideChar(936, 0, gbk.data(), static_cast<int>(gbk.size()), &wide[0], wideLength);
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, &out[0], length, nullptr, nullptr);
  return out;
}
