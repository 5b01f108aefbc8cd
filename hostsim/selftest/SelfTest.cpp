// The simulator's own behaviour, checked against the stand-in plugin FakePlugin.dll
// and by calling the host functions directly.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HostSimulator.h"

namespace {

const char kFake[] = "FakePlugin.dll";

// What one call tells about the callee. A stdcall function removes its own arguments; after a
// cdecl call with 4 words, stackDelta is 4 * 4 = 16.
struct CallOutcome {
  std::uint32_t result;
  std::uint32_t stackDelta;  // bytes the caller still has to remove: 0 for stdcall
};

// Pushes the words, calls, measures what is left on the stack and puts the stack back.
CallOutcome CallMeasured(std::uint32_t function, const std::uint32_t* words, int count) {
  std::uint32_t result;
  std::uint32_t delta;
  // The loop counts ecx down and pushes words[ecx-1], so words[0] ends on top, where stdcall and
  // cdecl both expect the first argument; for count 2 it pushes words[1], then words[0]. The old
  // stack pointer is kept in edi, which callees preserve under both conventions. count may be
  // addressed through esp, so it is loaded before the first push moves esp. After the call, edi
  // minus esp is what the callee left behind, and restoring esp from edi removes it under either
  // convention.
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
      "movl %%edi, %%edx\n\t"
      "subl %%esp, %%edx\n\t"
      "movl %%edi, %%esp\n\t"
      : "=a"(result), "=d"(delta)
      : [function] "r"(function), [words] "r"(words), [count] "m"(count)
      : "ecx", "edi", "memory", "cc");
  return {result, delta};
}

// Pointers must be 32 bits wide for this cast to keep the whole address. Nothing is copied, so the
// text must outlive the call that uses the word.
std::uint32_t W(const char* text) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(text)); }

// Null becomes "(null)", so a test that expects "" fails on a null result.
std::string TextAt(std::uint32_t word) {
  const char* text = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(word));
  return text ? text : "(null)";
}

// Address per name, read from the table the way a plugin would.
std::map<std::string, std::uint32_t> ParseTable(const std::string& json) {
  // Relies on names without escaped quotes and on plain decimal values. In {"a":123,"b":456} the
  // name starts after the quote at 1 and ends before the one at 3; strtoul reads from 5 and stops
  // at the comma. A repeated name keeps its last address.
  std::map<std::string, std::uint32_t> table;
  std::size_t at = 0;
  while ((at = json.find('"', at)) != std::string::npos) {
    const std::size_t end = json.find("\":", at + 1);
    if (end == std::string::npos) break;
    const std::string name = json.substr(at + 1, end - at - 1);
    table[name] = static_cast<std::uint32_t>(std::strtoul(json.c_str() + end + 2, nullptr, 10));
    at = json.find_first_of(",}", end);
  }
  return table;
}

// Number of 32-bit argument words per host function. A stdcall function removes a fixed number of
// bytes, so a wrong count shows up as a nonzero stackDelta. A function with more than 8 words
// would also need a larger buffer in the calling convention test.
const std::map<std::string, int>& ArgCounts() {
  static const std::map<std::string, int> counts = {
      {"输出日志", 1},       {"是否登录", 0},       {"取机器人id", 0},       {"取机器人名", 0},
      {"取机器人appid", 0},  {"发送群消息", 4},     {"发送群缩略图ark", 8},  {"发送群语音", 3},
      {"发送群视频", 3},     {"发送群富媒体", 3},   {"发送群markdown", 6},   {"发送单聊消息", 4},
      {"发送单聊语音", 3},   {"发送单聊视频", 3},   {"发送单聊富媒体", 3},   {"发送单聊markdown", 6},
      {"发送频道消息", 4},   {"取最新消息id", 0},   {"置最新消息id", 1},     {"回应互动事件", 2},
      {"取框架在线信息", 0}, {"取缓存全部群", 0},   {"撤回单聊消息", 2},     {"撤回群聊消息", 2},
      {"撤回子频道聊消息", 3}};
  return counts;
}

// The fake plugin logs the replies it gets, so these lines show what reached the plugin and not
// just what the simulator recorded.
std::vector<std::string> LogLines(const HostSimulator& sim) {
  std::vector<std::string> lines;
  for (const HostCall& call : sim.CallsTo("输出日志")) lines.push_back(call.args.at(0));
  return lines;
}

// For states that WaitForCalls does not cover, such as the number of blocked sends. The condition
// is tested before the clock, so it runs at least once even with a timeout of 0.
bool Eventually(const std::function<bool()>& condition, int timeoutMs = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Gives a test an initialized plugin in a simulator of its own, since googletest builds a new
// fixture for every test. A failed ASSERT in SetUp skips the test body but not TearDown, so Uninit
// must also cope with no plugin being loaded.
class WithFakePlugin : public ::testing::Test {
protected:
  explicit WithFakePlugin(HostOptions options = {}) : sim(std::move(options)) {}
  void SetUp() override {
    ASSERT_TRUE(sim.Load(kFake));
    ASSERT_EQ(sim.Init(), 1);
  }
  void TearDown() override { sim.Uninit(); }
  HostSimulator sim;
};

}  // namespace

// Both kinds of refusal, a missing library and one without the exports, must leave the simulator
// unloaded and ready for another Load. The version can be asked for without a prior Init.
TEST(HostSimulatorLoad, FindsTheTenExportsAndRefusesOthers) {
  HostSimulator sim;
  EXPECT_FALSE(sim.Load("NoSuchPlugin.dll"));
  EXPECT_FALSE(sim.IsLoaded());
  EXPECT_FALSE(sim.Load("kernel32.dll"));  // loads, but has none of the exports
  EXPECT_FALSE(sim.IsLoaded());
  ASSERT_TRUE(sim.Load(kFake));
  EXPECT_TRUE(sim.IsLoaded());
  sim.Unload();
  EXPECT_FALSE(sim.IsLoaded());
  ASSERT_TRUE(sim.Load(HostSimulator::ExecutableDir() + kFake));
  EXPECT_EQ(sim.GetPluginVersion(), "9.9.9");
}

TEST(HostSimulatorLoad, CallsWithoutPluginDoNothing) {
  HostSimulator sim;
  EXPECT_EQ(sim.Init(), 0);
  EXPECT_EQ(sim.GroupMessage("G", "U", "M", "ping"), 0);
  EXPECT_EQ(sim.GetPluginVersion(), "");
  sim.Enable();
  sim.Uninit();
  EXPECT_TRUE(sim.Calls().empty());
}

TEST(HostSimulatorTable, NamesEveryFunctionWithADecimalAddress) {
  HostSimulator sim;
  const std::vector<std::string>& names = HostSimulator::HostFunctionNames();
  ASSERT_EQ(names.size(), 25u);
  EXPECT_EQ(names.front(), "输出日志");
  EXPECT_EQ(names[5], "发送群消息");
  EXPECT_EQ(names[11], "发送单聊消息");
  EXPECT_EQ(names.back(), "撤回子频道聊消息");
  const std::string json = sim.FunctionTableJson();
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.back(), '}');
  const auto table = ParseTable(json);
  ASSERT_EQ(table.size(), 25u);
  std::set<std::uint32_t> addresses;
  for (const std::string& name : names) {
    ASSERT_EQ(table.count(name), 1u) << name;
    EXPECT_NE(table.at(name), 0u);
    addresses.insert(table.at(name));
    // The calling convention test walks ArgCounts, so a host function missing there would go
    // untested; this check makes the gap fail.
    EXPECT_EQ(ArgCounts().count(name), 1u) << name;
  }
  EXPECT_EQ(addresses.size(), 25u);
}

// Left-out functions vanish from the table instead of getting address 0: 25 names less 2 leave 23.
TEST(HostSimulatorTable, LeavesOutWhatTheOptionsSay) {
  HostOptions options;
  options.leftOut = {"发送群消息", "输出日志"};
  HostSimulator sim(options);
  const auto table = ParseTable(sim.FunctionTableJson());
  EXPECT_EQ(table.size(), 23u);
  EXPECT_EQ(table.count("发送群消息"), 0u);
  EXPECT_EQ(table.count("输出日志"), 0u);
  EXPECT_EQ(table.count("发送单聊消息"), 1u);
}

TEST(HostSimulatorTable, StdcallByDefaultCdeclOnRequest) {
  // Eight words are enough for the longest argument list, that of 发送群缩略图ark. The buffer is shared,
  // and the loop refills the first count words before each call, which overwrites integers left by
  // an earlier function.
  std::vector<std::uint32_t> words(8, 0);
  const char* empty = "";
  for (int mode = 0; mode < 3; ++mode) {
    HostOptions options;
    if (mode == 1) options.allCdecl = true;
    if (mode == 2) options.cdeclOnes = {"发送群消息", "撤回子频道聊消息"};
    HostSimulator sim(options);
    const auto table = ParseTable(sim.FunctionTableJson());
    for (const auto& [name, count] : ArgCounts()) {
      // Texts as empty strings; the last word of the channel recall and the code are integers.
      for (int i = 0; i < count; ++i) words[static_cast<std::size_t>(i)] = W(empty);
      if (name == "回应互动事件") words[1] = 0;
      if (name == "撤回子频道聊消息") words[2] = 1;
      const CallOutcome outcome = CallMeasured(table.at(name), words.data(), count);
      // In mode 2, 发送群消息 must leave 4 * 4 = 16 bytes and 撤回子频道聊消息 3 * 4 = 12, while the others
      // leave 0.
      const bool useCdecl = mode == 1 || (mode == 2 && options.cdeclOnes.count(name));
      EXPECT_EQ(outcome.stackDelta, useCdecl ? 4u * static_cast<unsigned>(count) : 0u) << name << " mode " << mode;
      if (name == "是否登录" || name.rfind("撤回", 0) == 0) {
        EXPECT_EQ(outcome.result, 1u) << name;
      }
    }
    const std::vector<HostCall> calls = sim.Calls();
    ASSERT_EQ(calls.size(), ArgCounts().size());
    for (const HostCall& call : calls) {
      EXPECT_EQ(call.args.size(), static_cast<std::size_t>(ArgCounts().at(call.function))) << call.function;
      EXPECT_EQ(call.threadId, GetCurrentThreadId());
    }
    const HostCall channelRecall = sim.CallsTo("撤回子频道聊消息").at(0);
    EXPECT_EQ(channelRecall.args, (std::vector<std::string>{"", "", "1"}));
    EXPECT_EQ(channelRecall.result, "1");
  }
}

// Setting the latest message id and reading it back shows that two host functions share state in
// the simulator. With count 0 CallMeasured pushes nothing, so the words are not read.
TEST(HostSimulatorTable, TextResultsOfTheOtherFunctions) {
  HostSimulator sim;
  const auto table = ParseTable(sim.FunctionTableJson());
  const char* id = "msg-42";
  std::uint32_t words[] = {W(id), 0};
  CallMeasured(table.at("置最新消息id"), words, 1);
  EXPECT_EQ(TextAt(CallMeasured(table.at("取最新消息id"), words, 0).result), "msg-42");
  EXPECT_EQ(TextAt(CallMeasured(table.at("输出日志"), words, 1).result), "");
  EXPECT_NE(TextAt(CallMeasured(table.at("取机器人id"), words, 0).result), "");
  const char* eventId = "E1";
  std::uint32_t answer[] = {W(eventId), 0};
  const std::string answered = TextAt(CallMeasured(table.at("回应互动事件"), answer, 2).result);
  EXPECT_EQ(answered.front(), '{');
  EXPECT_EQ(sim.CallsTo("回应互动事件").at(0).args, (std::vector<std::string>{"E1", "0"}));
}

TEST_F(WithFakePlugin, InitFillsTheBuffersWithinTheirGuard) {
  EXPECT_EQ(sim.PluginNameFromInit(), "FakePlugin");
  EXPECT_EQ(sim.PluginDescriptionFromInit(), "假插件，只供测试");
  EXPECT_TRUE(sim.BufferGuardIntact());
  // "FakePlugin" has 10 characters, so index 10 holds the NUL. Index 11 still has the fill byte,
  // which shows that the plugin stopped at its terminator.
  EXPECT_EQ(sim.NameBuffer()[10], 0);
  EXPECT_EQ(sim.NameBuffer()[11], 0xCC);
  // The broken guard reports a write past a buffer. The following InitRaw also returns 0 but finds
  // the guard whole, so the guard is laid anew for each init. The closing Init leaves the plugin
  // initialized for TearDown.
  EXPECT_EQ(sim.InitRaw("overrun"), 0);
  EXPECT_FALSE(sim.BufferGuardIntact());
  EXPECT_EQ(sim.InitRaw(nullptr), 0);
  EXPECT_TRUE(sim.BufferGuardIntact());
  EXPECT_EQ(sim.Init(), 1);
}

// One ping causes two sends, one inside the callback on this thread and one from a plugin thread.
// Their order is open, so contents, threads and log lines are compared as sets.
TEST_F(WithFakePlugin, RecordsSendsFromTheCallbackAndFromAPluginThread) {
  EXPECT_EQ(sim.GroupMessage("G1", "U1", "m1", "ping"), 0);
  ASSERT_TRUE(sim.WaitForCalls("发送群消息", 2, 5000));
  // The plugin logs a reply after its send returns, so two log lines mean that both sends are
  // finished and the checks on results cannot run too early.
  ASSERT_TRUE(sim.WaitForCalls("输出日志", 2, 5000));
  const std::vector<HostCall> sends = sim.CallsTo("发送群消息");
  ASSERT_EQ(sends.size(), 2u);
  std::set<std::string> contents;
  std::set<unsigned long> threads;
  for (const HostCall& send : sends) {
    ASSERT_EQ(send.args.size(), 4u);
    EXPECT_EQ(send.args[0], "G1");
    EXPECT_EQ(send.args[2], "");
    EXPECT_EQ(send.args[3], "m1");
    EXPECT_EQ(send.argWasNull, (std::vector<bool>{false, false, false, false}));
    contents.insert(send.args[1]);
    threads.insert(send.threadId);
    EXPECT_GE(send.atMs, 0.0);
  }
  EXPECT_EQ(contents, (std::set<std::string>{"pong", "pong from worker"}));
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads.count(GetCurrentThreadId()), 1u);
  const std::vector<std::string> logs = LogLines(sim);
  EXPECT_EQ(std::set<std::string>(logs.begin(), logs.end()),
            (std::set<std::string>{"reply:{\"id\":\"sent-1\"}", "reply:{\"id\":\"sent-2\"}"}));
  EXPECT_EQ(sim.LatestSentId(), "sent-2");
}

// A null text is stored as "", so args alone cannot tell it from a real empty text; argWasNull
// keeps the difference.
TEST_F(WithFakePlugin, RecordsNullTextArgumentsAsEmpty) {
  sim.GroupMessage("G1", "U1", "m1", "null");
  const HostCall send = sim.CallsTo("发送群消息").at(0);
  EXPECT_EQ(send.args, (std::vector<std::string>{"G1", "", "", "m1"}));
  EXPECT_EQ(send.argWasNull, (std::vector<bool>{false, true, true, false}));
}

// Distinct texts in the argument places expose swapped parameters. The plugin gives them back
// through its results, sends and log: "sender" returns the user id as a number, and "recall"
// passes on the group and message ids.
TEST_F(WithFakePlugin, CallbacksPutTheTextsInTheirPlaces) {
  EXPECT_EQ(sim.GroupMessage("G1", "12345", "m1", "sender"), 12345);
  EXPECT_EQ(sim.GroupMessage("G1", "U1", "m7", "recall"), 1);
  EXPECT_EQ(sim.CallsTo("撤回群聊消息").at(0).args, (std::vector<std::string>{"G1", "m7"}));
  sim.FriendMessage("U9", "m2", "hello there");
  EXPECT_EQ(sim.CallsTo("发送单聊消息").at(0).args, (std::vector<std::string>{"U9", "hello there", "", "m2"}));
  EXPECT_EQ(sim.Event("INTERACTION_CREATE", "G1", "U1", "E5", "艾特", "{\"id\":\"x\"}"), 1);
  EXPECT_EQ(sim.Event("FRIEND_ADD", "U4", "U4", "E6", "", "{}"), 0);
  EXPECT_EQ(sim.CallsTo("回应互动事件").at(0).args, (std::vector<std::string>{"E5", "0"}));
  const std::vector<std::string> logs = LogLines(sim);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "event:INTERACTION_CREATE|G1|U1|艾特|{\"id\":\"x\"}"), logs.end());
  sim.GroupMessage("G1", "U1", "m8", "latest");
  EXPECT_EQ(LogLines(sim).back(), "latest:m8");
}

// The results equal the number of null pointers the plugin received. The group callback has 8 such
// places: {} gives 8, and {"a", nullptr, "c"} fills two and gives 8 - 2 = 6, so an explicit null
// counts like a missing one. GuildMessage, unlike its raw form, passes no nulls, so even {} gives
// 0.
TEST_F(WithFakePlugin, RawCallbacksPadWithNullPointers) {
  EXPECT_EQ(sim.GroupMessageRaw({}), 8);
  EXPECT_EQ(sim.GroupMessageRaw({"a", nullptr, "c"}), 6);
  EXPECT_EQ(sim.FriendMessageRaw({"a", "b"}), 5);
  EXPECT_EQ(sim.EventRaw({nullptr}), 7);
  EXPECT_EQ(sim.GuildMessageRaw({"a"}), 9);
  EXPECT_EQ(sim.GuildMessage({"a"}), 0);
  EXPECT_EQ(sim.GuildMessage({}), 0);
}

TEST_F(WithFakePlugin, LifecycleExportsAndConsoleCode) {
  EXPECT_EQ(sim.LatestConsoleCode(), "");
  sim.Enable();
  EXPECT_EQ(sim.LatestConsoleCode(), "0123456789");
  sim.Disable();
  // rfind returning 0 means that the line begins with the prefix; the next check demands some text
  // after it.
  EXPECT_EQ(LogLines(sim).back().rfind("robot:", 0), 0u);
  EXPECT_NE(LogLines(sim).back(), "robot:");
  sim.Setting();
  EXPECT_EQ(LogLines(sim).back(), "logged in:1");
  EXPECT_EQ(sim.GetPluginVersion(), "9.9.9");
}

// Replies are used up one per send in the order they were queued, whichever method queued them: 1
// + 2 + 1 + 1 + 1 = 6, so the seventh send gets the normal reply. Its id is sent-1 because queued
// replies take no id. An empty queued text is still a reply.
TEST_F(WithFakePlugin, QueuedRepliesComeFirstInOrder) {
  sim.QueueSendReply("not json");
  sim.RateLimitNextSends(2);
  sim.FailNextSends(1, "失败了", "304");
  // The code "304" comes out as a bare number but "E1" in quotes, and the quote inside the message
  // is escaped, so the reply stays valid JSON.
  sim.FailNextSends(1, "quote \" here", "E1");
  sim.QueueSendReply("");
  for (int i = 0; i < 7; ++i) sim.FriendMessage("U1", "m" + std::to_string(i), "hi");
  const std::vector<std::string> expected = {
      "reply:not json",
      "reply:{\"message\":\"接口调用超过频率限制\",\"code\":22009}",
      "reply:{\"message\":\"接口调用超过频率限制\",\"code\":22009}",
      "reply:{\"message\":\"失败了\",\"code\":304}",
      "reply:{\"message\":\"quote \\\" here\",\"code\":\"E1\"}",
      "reply:",
      "reply:{\"id\":\"sent-1\"}"};
  EXPECT_EQ(LogLines(sim), expected);
  const std::vector<HostCall> sends = sim.CallsTo("发送单聊消息");
  ASSERT_EQ(sends.size(), 7u);
  EXPECT_EQ(sends[1].result, "{\"message\":\"接口调用超过频率限制\",\"code\":22009}");
  EXPECT_EQ(sends[6].result, "{\"id\":\"sent-1\"}");
}

// Both switches hold until turned off, unlike queued replies. Neither a limited nor a null reply
// takes an id, so the two successful sends get sent-1 and sent-2.
TEST_F(WithFakePlugin, RateLimitForeverAndNullReplies) {
  sim.RateLimitForever(true);
  for (int i = 0; i < 3; ++i) sim.FriendMessage("U1", "m", "hi");
  sim.RateLimitForever(false);
  sim.FriendMessage("U1", "m", "hi");
  sim.SetNullSendReply(true);
  sim.FriendMessage("U1", "m", "hi");
  sim.SetNullSendReply(false);
  sim.FriendMessage("U1", "m", "hi");
  const std::string limited = "reply:{\"message\":\"接口调用超过频率限制\",\"code\":22009}";
  EXPECT_EQ(LogLines(sim), (std::vector<std::string>{limited, limited, limited, "reply:{\"id\":\"sent-1\"}",
                                                     "reply:(null)", "reply:{\"id\":\"sent-2\"}"}));
  const HostCall nullOne = sim.CallsTo("发送单聊消息").at(4);
  EXPECT_TRUE(nullOne.resultWasNull);
}

// Blocking must be on before the messages go out, or the sends could finish first. With "async"
// the plugin sends from its own threads, so GroupMessage returns while the sends are stuck.
TEST_F(WithFakePlugin, BlockedSendsAreRecordedAndWaitForRelease) {
  const int threadsBefore = HostSimulator::ThreadCount();
  ASSERT_GT(threadsBefore, 0);
  sim.BlockSends(true);
  sim.GroupMessage("G1", "U1", "m1", "async");
  sim.GroupMessage("G1", "U1", "m2", "async");
  ASSERT_TRUE(Eventually([&] { return sim.BlockedSendCount() == 2; }));
  // A send is recorded on entry, before it has a reply. The log is still empty because the plugin
  // waits for that reply.
  EXPECT_EQ(sim.CallsTo("发送群消息").size(), 2u);
  EXPECT_TRUE(sim.CallsTo("输出日志").empty());
  EXPECT_GE(HostSimulator::ThreadCount(), threadsBefore + 2);
  sim.ReleaseBlockedSends();
  ASSERT_TRUE(sim.WaitForCalls("输出日志", 2, 5000));
  EXPECT_EQ(sim.BlockedSendCount(), 0);
  // Still on: the next send blocks again until blocking is turned off.
  sim.GroupMessage("G1", "U1", "m3", "async");
  ASSERT_TRUE(Eventually([&] { return sim.BlockedSendCount() == 1; }));
  // The third send is already recorded, so clearing drops it for good. Its log call comes after
  // the release and is counted from zero, hence the wait for 1.
  sim.ClearCalls();
  sim.BlockSends(false);
  ASSERT_TRUE(sim.WaitForCalls("输出日志", 1, 5000));
  EXPECT_EQ(sim.BlockedSendCount(), 0);
  EXPECT_TRUE(sim.CallsTo("发送群消息").empty());
  EXPECT_EQ(LogLines(sim).back(), "reply:{\"id\":\"sent-3\"}");
}

TEST_F(WithFakePlugin, HistoryKeepsWhatClearCallsDropped) {
  sim.GroupMessage("G1", "U1", "m1", "ping");
  ASSERT_TRUE(sim.WaitForCalls("输出日志", 2, 5000));
  // Read after the wait, because calls still arriving from the worker would make the count too
  // small and shift the mark.
  const std::size_t first = sim.CallCount();
  sim.ClearCalls();
  sim.ClearCalls();  // twice in a row: one mark
  sim.GroupMessage("G1", "U1", "m2", "ping");
  ASSERT_TRUE(sim.WaitForCalls("输出日志", 2, 5000));
  const std::size_t second = sim.CallCount();

  const CallHistory history = sim.History();
  EXPECT_EQ(history.leftOut, 0u);
  ASSERT_EQ(history.calls.size(), first + second);
  // The mark is an index into calls: the entry at position first is the earliest one recorded
  // after the clear.
  EXPECT_EQ(history.clearedBefore, std::vector<std::size_t>{first});
  std::size_t sends = 0;
  for (const HostCall& call : history.calls) sends += call.function == "发送群消息";
  EXPECT_EQ(sends, 4u);
  EXPECT_EQ(sim.Calls().size(), second);  // what the checks see is unchanged
}

// The call starts before ClearCalls and gets its reply afterwards. Its history record must still
// be completed although the live list no longer holds it.
TEST_F(WithFakePlugin, HistoryFillsInTheResultOfACallBlockedAcrossClearCalls) {
  sim.BlockSends(true);
  sim.GroupMessage("G1", "U1", "m1", "async");
  ASSERT_TRUE(Eventually([&] { return sim.BlockedSendCount() == 1; }));
  sim.ClearCalls();
  sim.BlockSends(false);
  ASSERT_TRUE(sim.WaitForCalls("输出日志", 1, 5000));
  const CallHistory history = sim.History();
  ASSERT_FALSE(history.calls.empty());
  EXPECT_EQ(history.calls[0].function, "发送群消息");
  EXPECT_EQ(history.calls[0].result, "{\"id\":\"sent-1\"}");
}

// The thread and its result live outside the inner block so that the join comes after the
// simulator's end. If the destructor left the call blocked, the join would hang.
TEST(HostSimulatorBlocking, EndingTheSimulatorReleasesBlockedCalls) {
  std::thread caller;
  std::uint32_t result = 0;
  {
    HostSimulator sim;
    const auto table = ParseTable(sim.FunctionTableJson());
    sim.BlockSends(true);
    // The address is captured by value because the table dies with the block while the thread may
    // still run. result is read only after the join, so the two threads do not race on it.
    caller = std::thread([&result, address = table.at("发送群消息")] {
      const char* text = "x";
      const std::uint32_t words[] = {W(text), W(text), W(text), W(text)};
      result = CallMeasured(address, words, 4).result;
    });
    // The call must be inside the simulator before the block ends; otherwise the thread could
    // enter after the destructor and test another case.
    ASSERT_TRUE(Eventually([&] { return sim.BlockedSendCount() == 1; }));
  }
  caller.join();
  EXPECT_NE(result, 0u);
}

// An address from the table stays callable after its simulator is destroyed, which matters to a
// plugin thread that sends late. The answer is an empty text and not null.
TEST(HostSimulatorBlocking, HostFunctionsWithoutASimulatorAnswerEmpty) {
  std::uint32_t address = 0;
  {
    HostSimulator sim;
    address = ParseTable(sim.FunctionTableJson()).at("发送群消息");
  }
  const char* text = "x";
  const std::uint32_t words[] = {W(text), W(text), W(text), W(text)};
  EXPECT_EQ(TextAt(CallMeasured(address, words, 4).result), "");
}

// A caller that takes cdecl functions for stdcall leaves their arguments on the stack, 16 bytes
// for a group send. The ping exercises this on the callback thread and on a worker.
TEST(HostSimulatorCdecl, PluginWorksWithEveryFunctionInCdecl) {
  HostOptions options;
  options.allCdecl = true;
  HostSimulator sim(options);
  ASSERT_TRUE(sim.Load(kFake));
  ASSERT_EQ(sim.Init(), 1);
  sim.GroupMessage("G1", "U1", "m1", "ping");
  ASSERT_TRUE(sim.WaitForCalls("输出日志", 2, 5000));
  sim.Enable();
  EXPECT_EQ(sim.LatestConsoleCode(), "0123456789");
  sim.Uninit();
}

// The plugin skips the absent function and logs a null reply, once in the callback and once in the
// worker. Waiting for both lines shows that both paths ran, so the empty send list is no matter of
// timing.
TEST(HostSimulatorCdecl, MissingFunctionIsNotCalled) {
  HostOptions options;
  options.leftOut = {"发送群消息"};
  HostSimulator sim(options);
  ASSERT_TRUE(sim.Load(kFake));
  ASSERT_EQ(sim.Init(), 1);
  sim.GroupMessage("G1", "U1", "m1", "ping");
  ASSERT_TRUE(sim.WaitForCalls("输出日志", 2, 5000));
  EXPECT_TRUE(sim.CallsTo("发送群消息").empty());
  EXPECT_EQ(LogLines(sim), (std::vector<std::string>{"reply:(null)", "reply:(null)"}));
  sim.Uninit();
}

// The listener is set before Load and still sees just two calls, so loading and Init make none.
// Removing it stops the notices but not the recording: the second message brings the count to 4.
TEST(HostSimulatorRecord, ListenerSeesEveryCallWithItsResult) {
  HostSimulator sim;
  std::vector<HostCall> seen;
  sim.SetCallListener([&seen](const HostCall& call) { seen.push_back(call); });
  ASSERT_TRUE(sim.Load(kFake));
  ASSERT_EQ(sim.Init(), 1);
  sim.FriendMessage("U1", "m1", "hi");
  sim.SetCallListener(nullptr);
  sim.FriendMessage("U1", "m2", "hi");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].function, "发送单聊消息");
  EXPECT_EQ(seen[0].result, "{\"id\":\"sent-1\"}");
  EXPECT_EQ(seen[1].function, "输出日志");
  EXPECT_EQ(sim.CallCount(), 4u);
  // The argument is the number of calls to skip: 2 passes over the first message's send and log. A
  // number past the end gives an empty list.
  EXPECT_EQ(sim.CallsSince(2).size(), 2u);
  EXPECT_EQ(sim.CallsSince(2)[0].args[3], "m2");
  EXPECT_TRUE(sim.CallsSince(9).empty());
  EXPECT_FALSE(sim.WaitForCalls("发送群消息", 1, 50));
  sim.Uninit();
}

TEST(HostSimulatorFacts, ProcessFactsAndText) {
  const std::string dir = HostSimulator::ExecutableDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '\\');
  EXPECT_NE(GetFileAttributesA((dir + kFake).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_GE(HostSimulator::ThreadCount(), 1);
  // Holds only if the build stores narrow literals as GBK; otherwise the conversion checks below
  // would be fed the wrong bytes.
  EXPECT_EQ(std::string("你好"), "\xC4\xE3\xBA\xC3");
  EXPECT_EQ(GbkToUtf8Text("你好"), std::string(u8"你好"));
  EXPECT_EQ(GbkToUtf8Text(""), "");
  EXPECT_EQ(GbkToUtf8Text("abc"), "abc");
}
