// A stand-in plugin for the simulator's own tests: it reads the function table
// the way a plugin does and calls a few host functions, from the callback thread
// and from a thread of its own. Each send's reply is echoed to "输出日志" as
// "reply:<reply>" so the tests can see what the plugin received.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "plugin/PluginExports.h"

namespace {

// Keeps the host's function addresses in a name-to-address table that Init fills from JSON; the
// callbacks then reach the host through CallHost, which looks a name up and passes 32-bit words on
// the stack. A group message picks a behavior by its text, and some of them start a thread whose
// handle goes into the workers list, guarded by workersLock. The table has no lock of its own, so
// Init must finish before callbacks or workers use it. Uninit waits for the listed threads, so it
// has to run before the DLL is unloaded.
std::map<std::string, std::uint32_t> table;
CRITICAL_SECTION workersLock;
std::vector<HANDLE> workers;

// Pushes the words, calls, and puts the stack pointer back: works whether the
// callee cleans up the arguments (stdcall) or leaves that to us (cdecl).
std::uint32_t CallWords(std::uint32_t function, const std::uint32_t* words, int count) {
  std::uint32_t result;
  // edi keeps the old esp, since a callee preserves it under both conventions. ecx counts down and
  // the operand addresses word ecx-1, so three words are pushed as 2, 1, 0 and word 0 lands on top
  // as the first argument. A count of 0 goes straight to the call.
  asm volatile(
      "movl %%esp, %%edi\n\t"
      "movl %[count], %%ecx\n"
      "1:\n\t"
      "testl %%ecx, %%ecx\n\t"
      "jz 2f\n\t"
      "pushl -4(%[words],%%ecx,4)\n\t"
      "decl %%ecx\n\t"
      "jmp 1b\n"
      "2:\n\t"
      "call *%[function]\n\t"
      "movl %%edi, %%esp\n\t"
      : "=a"(result)
      : [function] "r"(function), [words] "r"(words), [count] "m"(count)
      : "ecx", "edx", "edi", "memory", "cc");
  return result;
}

std::uint32_t W(const char* text) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(text)); }

std::string T(std::uint32_t word) {
  const char* text = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(word));
  return text ? text : "(null)";
}

// Returns 0 for a name that is absent or stored as 0, so a caller cannot tell that from a host
// function that answered 0.
std::uint32_t CallHost(const char* name, std::vector<std::uint32_t> words) {
  const auto it = table.find(name);
  if (it == table.end() || it->second == 0) return 0;
  // This extra word is left out of the count and never pushed; it gives data() a real element to
  // point at when a call has no arguments.
  words.push_back(0);
  return CallWords(it->second, words.data(), static_cast<int>(words.size()) - 1);
}

void Log(const std::string& line) { CallHost("输出日志", {W(line.c_str())}); }

void SendGroup(const std::string& group, const std::string& content, const std::string& replyTo) {
  const std::uint32_t reply = CallHost("发送群消息", {W(group.c_str()), W(content.c_str()), W(""), W(replyTo.c_str())});
  Log("reply:" + T(reply));
}

// Holds copies of the strings, so the worker does not depend on the callback's pointers after the
// callback has returned. The worker deletes it; StartWorker does so only when no thread was
// created.
struct Job {
  std::string group;
  std::string content;
  std::string replyTo;
};

DWORD WINAPI Worker(LPVOID parameter) {
  Job* job = static_cast<Job*>(parameter);
  SendGroup(job->group, job->content, job->replyTo);
  delete job;
  return 0;
}

void StartWorker(const std::string& group, const std::string& content, const std::string& replyTo) {
  Job* job = new Job{group, content, replyTo};
  HANDLE thread = CreateThread(nullptr, 0, Worker, job, 0, nullptr);
  if (thread == nullptr) {
    delete job;
    return;
  }
  EnterCriticalSection(&workersLock);
  workers.push_back(thread);
  LeaveCriticalSection(&workersLock);
}

// Finds each known name as a quoted key with its colon and reads the decimal digits after it:
// {"输出日志":4096} stores 4096, as strtoul stops at the brace. A name that is not found stays out of
// the table.
void LoadTable(const char* json) {
  table.clear();
  static const char* const names[] = {"输出日志", "发送群消息", "发送单聊消息", "回应互动事件", "撤回群聊消息",
                                      "是否登录", "取机器人id",  "置最新消息id", "取最新消息id"};
  const std::string text = json;
  for (const char* name : names) {
    const std::string key = std::string("\"") + name + "\":";
    const std::size_t at = text.find(key);
    if (at != std::string::npos) {
      table[name] = static_cast<std::uint32_t>(std::strtoul(text.c_str() + at + key.size(), nullptr, 10));
    }
  }
}

// Copies the terminator too and checks no size, so the caller's buffer must have room: 11 bytes
// for "FakePlugin".
void WriteBuffer(int address, const char* text) {
  char* buffer = reinterpret_cast<char*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(address)));
  std::memcpy(buffer, text, std::strlen(text) + 1);
}

int NullCount(std::initializer_list<const char*> texts) {
  int n = 0;
  for (const char* text : texts) n += text == nullptr;
  return n;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID);
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&workersLock);
  if (reason == DLL_PROCESS_DETACH) DeleteCriticalSection(&workersLock);
  return TRUE;
}

int __stdcall Init(int nameBuffer, int descriptionBuffer, const char* tableJson) {
  // The text "overrun" in place of JSON fills 300 bytes from nameBuffer with no terminator and
  // returns before the table is touched.
  if (tableJson != nullptr && std::strcmp(tableJson, "overrun") == 0) {
    char* buffer = reinterpret_cast<char*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(nameBuffer)));
    std::memset(buffer, 'x', 300);
    return 0;
  }
  WriteBuffer(nameBuffer, "FakePlugin");
  WriteBuffer(descriptionBuffer, "假插件，只供测试");
  if (tableJson == nullptr) {
    table.clear();
    return 0;
  }
  LoadTable(tableJson);
  return 1;
}

void __stdcall Uninit() {
  EnterCriticalSection(&workersLock);
  // The list is taken under the lock but waited on outside it, so StartWorker is not blocked
  // meanwhile, and a second Uninit finds nothing to close twice.
  std::vector<HANDLE> running;
  running.swap(workers);
  LeaveCriticalSection(&workersLock);
  for (HANDLE thread : running) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
}

void __stdcall Setting() { Log("logged in:" + std::to_string(CallHost("是否登录", {}))); }

void __stdcall Enable() { Log("「Lumaret」验证码：0123456789"); }

void __stdcall Disable() { Log("robot:" + T(CallHost("取机器人id", {}))); }

const char* __stdcall GetPluginVersion() { return "9.9.9"; }

int __stdcall onGroupMsg(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5,
                         const char* t6, const char* t7, const char* t8) {
  const int nulls = NullCount({t1, t2, t3, t4, t5, t6, t7, t8});
  // Null arguments end the callback here with their count as its result, before any of them
  // becomes a std::string.
  if (nulls > 0) return nulls;
  const std::string content = t5;
  if (content == "ping") {
    SendGroup(t2, "pong", t4);
    StartWorker(t2, "pong from worker", t4);
  } else if (content == "async") {
    StartWorker(t2, "async pong", t4);
  } else if (content == "null") {
    CallHost("发送群消息", {W(t2), 0, 0, W(t4)});
  } else if (content == "recall") {
    return static_cast<int>(CallHost("撤回群聊消息", {W(t2), W(t4)}));
  } else if (content == "latest") {
    CallHost("置最新消息id", {W(t4)});
    Log("latest:" + T(CallHost("取最新消息id", {})));
  } else if (content == "sender") {
    return std::atoi(t3);
  }
  return 0;
}

int __stdcall onFriendMsg(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5,
                          const char* t6, const char* t7) {
  const int nulls = NullCount({t1, t2, t3, t4, t5, t6, t7});
  if (nulls > 0) return nulls;
  const std::uint32_t reply = CallHost("发送单聊消息", {W(t2), W(t4), W(""), W(t3)});
  Log("reply:" + T(reply));
  return 0;
}

int __stdcall onEventMsg(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5,
                         const char* t6, const char* t7) {
  const int nulls = NullCount({t1, t2, t3, t4, t5, t6, t7});
  if (nulls > 0) return nulls;
  Log("answer:" + T(CallHost("回应互动事件", {W(t5), 0})));
  Log(std::string("event:") + t2 + "|" + t3 + "|" + t4 + "|" + t6 + "|" + t7);
  return std::strcmp(t2, "INTERACTION_CREATE") == 0 ? 1 : 0;
}

int __stdcall onGuildMsg(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5,
                         const char* t6, const char* t7, const char* t8, const char* t9, const char* t10) {
  return NullCount({t1, t2, t3, t4, t5, t6, t7, t8, t9, t10});
}
