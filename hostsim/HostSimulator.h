#pragma once
// Plays the host program for a plugin DLL: loads it by path, calls its ten
// exports as the host does (stdcall), hands Init a function table with the real
// addresses of all 25 host functions, records every host call, and answers sends
// with configurable JSON replies. All texts are GBK bytes, as the host speaks.
//
// The host functions carry no context, so one simulator is active per process
// at a time (the latest one constructed).
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct HostCall {
  std::string function;           // host function name (GBK), as the table names it
  std::vector<std::string> args;  // every argument: texts as received, integers in decimal
  std::vector<bool> argWasNull;   // per argument: a text argument arrived as a null pointer
  unsigned long threadId = 0;
  double atMs = 0;                // milliseconds since the simulator was created
  std::string result;             // what the host function returned: text, or integer in decimal
  bool resultWasNull = false;     // a text result was a null pointer
};

struct HostOptions {
  std::set<std::string> leftOut;     // host function names not put into the table
  std::set<std::string> cdeclOnes;   // host functions offered with the cdecl convention
  bool allCdecl = false;             // every host function offered with cdecl
  // The plugin's file calls go through the wrappers of WindowsFileRules.h
  // (counts, faults, holds), which keep Windows' file rules while windowsFileRules is on.
  bool interceptFiles = true;
  bool windowsFileRules = true;
  // Every host call kept for Calls(), History() and listeners, one at a time
  // under the simulator's lock. Off, the calls that need no state of the
  // simulator are answered at once and kept nowhere (sends get a fresh ID, as
  // from a host without rate limits), so that host threads calling at once do
  // not queue on the simulator: for measuring the plugin's own concurrency.
  bool keepCalls = true;
};

// Every host call since the simulator was created, ClearCalls or not (for the
// log of a failing test).
struct CallHistory {
  std::size_t leftOut = 0;                 // the oldest calls, beyond the limit of the history
  std::vector<HostCall> calls;             // the calls after them, in order
  std::vector<std::size_t> clearedBefore;  // indexes into calls at which ClearCalls ran
};

class HostSimulator {
public:
  explicit HostSimulator(HostOptions options = {});
  ~HostSimulator();  // releases blocked host calls, frees a plugin that is still loaded
  HostSimulator(const HostSimulator&) = delete;
  HostSimulator& operator=(const HostSimulator&) = delete;

  // The 25 host function names (GBK), in the order of src/host/HostFunctions.h.
  static const std::vector<std::string>& HostFunctionNames();

  // Plugin lifecycle. Load finds all ten exports; false if the DLL or one export is missing.
  // GBK or ASCII path; a relative one is looked up next to the executable first,
  // then relative to the current directory.
  bool Load(const std::string& dllPath);
  void Unload();                          // FreeLibrary
  bool IsLoaded() const;
  // The loaded plugin's module handle (an HMODULE), or nullptr.
  void* PluginModule() const;
  // Puts replacement in the place of dll!function (e.g. "kernel32.dll",
  // "GetLocalTime") in the plugin's import table: now, when a plugin is loaded,
  // and after every later Load; undone before every Unload. *original, when
  // given, receives what the entry held (the function to call on to). False
  // when a loaded plugin does not import that function.
  bool ReplaceImport(const std::string& dll, const std::string& function, const void* replacement,
                     const void** original = nullptr);
  void RemoveImportReplacements();  // undoes them all, now and for later loads
  std::string FunctionTableJson() const;  // {"<name>":12345678,...} per the options
  int Init();                             // with FunctionTableJson()
  int Init(const std::string& tableJson);
  int InitRaw(const char* tableJson);     // may pass nullptr
  // Name and description buffers of the latest Init: 256 bytes each, followed by
  // guard bytes that Init must not touch. BufferGuardIntact() checks the guard.
  std::string PluginNameFromInit() const;        // up to the first zero byte
  std::string PluginDescriptionFromInit() const;
  const unsigned char* NameBuffer() const;        // 256 + guard bytes, filled with 0xCC before Init
  const unsigned char* DescriptionBuffer() const;
  bool BufferGuardIntact() const;
  void Enable();
  void Disable();
  void Uninit();
  void Setting();
  std::string GetPluginVersion();

  // Callbacks, as the host delivers them.
  int GroupMessage(const std::string& groupId, const std::string& userId, const std::string& messageId,
                   const std::string& content);
  int FriendMessage(const std::string& userId, const std::string& messageId, const std::string& content);
  int Event(const std::string& type, const std::string& conversationId, const std::string& operatorId,
            const std::string& eventId, const std::string& data, const std::string& eventJson);
  int GuildMessage(const std::vector<std::string>& texts);  // padded with empty texts to 10
  // Raw forms: exactly the texts given (nullptr allowed), padded with nullptr.
  int GroupMessageRaw(const std::vector<const char*>& texts);   // 8 texts
  int FriendMessageRaw(const std::vector<const char*>& texts);  // 7 texts
  int EventRaw(const std::vector<const char*>& texts);          // 7 texts
  int GuildMessageRaw(const std::vector<const char*>& texts);   // 10 texts

  // Replies of the group and private message sends. By default every send succeeds with
  // {"id":"sent-N"} (N counting from 1 per simulator). The queued replies below
  // are used first, in order.
  void RateLimitNextSends(int count);  // {"message":"接口调用超过频率限制","code":22009}
  void RateLimitForever(bool on);      // every send is rate-limited while on
  // Sends to this target (group or user ID) are rate-limited while on; others
  // are answered as usual. Comes before the queued replies, after RateLimitForever.
  void RateLimitTarget(const std::string& target, bool on);
  void ClearTargetRateLimits();
  void FailNextSends(int count, const std::string& message, const std::string& code);
  void QueueSendReply(const std::string& replyText);  // exact reply text (may be empty or not JSON)
  void SetNullSendReply(bool on);                      // sends return a null pointer while on
  // While on, sends block inside the host function until released (or the simulator ends).
  // Turning it off releases the sends blocked so far.
  void BlockSends(bool on);
  // Decides a send's reply before the rules above (e.g. a rate limit for one
  // target only): the reply text, or nothing for the usual one. Called with the
  // send's call under the record lock; it must not call back into the
  // simulator. An empty function removes it.
  void SetSendReplyRule(std::function<std::optional<std::string>(const HostCall&)> rule);
  static std::string RateLimitReplyText();  // {"message":"接口调用超过频率限制","code":22009}
  void ReleaseBlockedSends();
  int BlockedSendCount() const;

  // Record of host calls.
  std::vector<HostCall> Calls() const;
  std::vector<HostCall> CallsTo(const std::string& function) const;
  std::vector<HostCall> CallsSince(std::size_t index) const;  // calls number index, index + 1, ...
  std::size_t CallCount() const;
  // Starts the record afresh: Calls(), CallsTo() and the rest see only later calls.
  // History() still holds the calls it dropped (the latest kHistoryLimit of them).
  void ClearCalls();
  static constexpr std::size_t kHistoryLimit = 20000;
  CallHistory History() const;
  // Waits until at least count calls of the function were recorded; false on timeout.
  bool WaitForCalls(const std::string& function, std::size_t count, int timeoutMs) const;
  // The verification code of the latest console line "「Lumaret」验证码：<code>", or "".
  std::string LatestConsoleCode() const;
  // The "id" of the latest default success reply of a send ("sent-N"), or "".
  std::string LatestSentId() const;
  // Called for every host call once its result is known, on the calling thread,
  // under the record lock (so calls arrive one at a time, in record order). The
  // listener must not call back into the simulator. An empty function removes it.
  void SetCallListener(std::function<void(const HostCall&)> listener);

  // Export calls in this process that left the stack pointer elsewhere than
  // they found it (a wrong calling convention); 0 where it cannot be told.
  static int StackFaults();
  // Process facts for tests: live threads of this process.
  static int ThreadCount();
  // Handles open in this process; -1 when it cannot be told.
  static int HandleCount();
  // The directory of this process's executable, with a trailing backslash (GBK).
  static std::string ExecutableDir();

  struct State;

private:
  State* state_;
};

// GBK to UTF-8, for printing.
std::string GbkToUtf8Text(const std::string& gbk);
