// Host function wrappers against functions of this test, in both stack
// clean-up conventions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/HostApi.h"

namespace {

// Plays the host with local functions, passes their addresses to HostApi as numbers in a JSON
// table, and checks what each function received and what came back. The functions share received,
// which holds the arguments of the latest recorded call alone, and sawNull, which stays set after
// a null pointer arrives until a test resets it. A check on received must therefore come before
// the next call overwrites it.
std::vector<std::string> received;
bool sawNull = false;

void Record(std::initializer_list<const char*> texts) {
  received.clear();
  for (const char* text : texts) {
    // Sticky on purpose: one look at the flag after a long run of calls covers them all.
    sawNull = sawNull || text == nullptr;
    received.emplace_back(text ? text : "(null)");
  }
}

// On 32-bit x86 a __stdcall function takes its arguments off the stack itself, while a __cdecl one
// leaves that to its caller. The id in the answer tells which of the two was reached.
const char* __stdcall SendStd(const char* a, const char* b, const char* c, const char* d) {
  Record({a, b, c, d});
  return "{\"id\":\"std\"}";
}
const char* __cdecl SendCdecl(const char* a, const char* b, const char* c, const char* d) {
  Record({a, b, c, d});
  return "{\"id\":\"cdecl\"}";
}
const char* __stdcall NullText(const char* a) {
  Record({a});
  return nullptr;
}
const char* __cdecl AnswerCdecl(const char* id, int code) {
  Record({id});
  // Record clears the list, so the number has to be added after it: "e1" and 0 leave {"e1", "0"}.
  received.push_back(std::to_string(code));
  return "";
}
int __stdcall RecallStd(const char* a, const char* b) {
  Record({a, b});
  return 7;
}
const char* __cdecl Markdown(const char* a, const char* b, const char* c, const char* list, const char* e,
                             const char* f) {
  Record({a, b, c, list, e, f});
  return "ok";
}

std::string Address(const void* function) {
  // Unsigned, so an address above 0x7FFFFFFF does not become a negative number in the table. The
  // cast keeps 32 bits, a whole pointer only in a 32-bit process.
  return std::to_string(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(function)));
}

template <typename F>
std::string AddressOf(F* function) {
  return Address(reinterpret_cast<const void*>(function));
}

TEST(HostApi, CallsBothConventionsAndPassesEmptyTextsForLeftOutOnes) {
  HostApi host;
  // The table holds names and numbers and says nothing of a function's convention, so HostApi has
  // to manage with either.
  ASSERT_TRUE(host.Load("{\"发送群消息\":" + AddressOf(SendStd) + ",\"发送单聊消息\":" + AddressOf(SendCdecl) +
                        ",\"回应互动事件\":" + AddressOf(AnswerCdecl) + ",\"撤回群聊消息\":" + AddressOf(RecallStd) +
                        ",\"输出日志\":" + AddressOf(NullText) + ",\"发送群markdown\":" + AddressOf(Markdown) + "}"));
  sawNull = false;
  // Many calls in a row: a convention mix-up would unbalance the stack quickly.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(host.SendGroupMessage("G", "hi"), "{\"id\":\"std\"}");
    ASSERT_EQ(host.SendPrivateMessage("U", "yo", {}, "m"), "{\"id\":\"cdecl\"}");
  }
  // The loop ends with the private message, so its arguments are the ones left; the text passed as
  // {} arrived as "".
  EXPECT_EQ(received, (std::vector<std::string>{"U", "yo", "", "m"}));
  host.SendGroupMessage("G", "hi");
  EXPECT_EQ(received, (std::vector<std::string>{"G", "hi", "", ""}));
  EXPECT_FALSE(sawNull);

  EXPECT_EQ(host.AnswerInteraction("e1", 0), "");
  EXPECT_EQ(received, (std::vector<std::string>{"e1", "0"}));
  EXPECT_EQ(host.RecallGroupMessage("G", "m"), 7);
  EXPECT_EQ(host.OutputLog("line"), "");  // a null text result is the empty text
  EXPECT_EQ(received, (std::vector<std::string>{"line"}));

  const std::string list = "[{\"key\":\"k1\",\"value\":\"v1\"}]";
  // Four texts go to a function of six parameters. Without the two fillers it would read whatever
  // lies on the stack as pointers.
  EXPECT_EQ(host.Call(HostFunction::SendGroupMarkdown, {"a", "", "", list}).text, "ok");
  EXPECT_EQ(received, (std::vector<std::string>{"a", "", "", list, "", ""}));  // the two left out are ""
  EXPECT_FALSE(sawNull);
}

TEST(HostApi, MissingOrMalformedAddressesCallNothing) {
  HostApi host;
  EXPECT_EQ(host.SendGroupMessage("G", "x"), "");  // nothing loaded yet
  const std::string address = AddressOf(SendStd);
  struct Case {
    std::string table;
    bool found;
  };
  // The name must match exactly, so a trailing space or a traditional character finds nothing, and
  // a quoted number is not taken as an address. A fraction is dropped, and of a number that fits
  // 64 bits the low 32 count: address 4198400 with bit 32 set is 4299165696 and still reaches
  // SendStd.
  const Case cases[] = {
      {"{}", false},
      {"", false},
      {"{\"发送群消息\":\"" + address + "\"}", false},
      {"{\"发送群消息\":0}", false},
      {"{\"发送群消息\":true}", false},
      {"{\"发送群消息 \":" + address + "}", false},
      {"{\"發送群消息\":" + address + "}", false},
      {"{\"发送群消息\":" + address + "}", true},
      {"{\"发送群消息\":" + address + ".9}", true},
      {"{\"发送群消息\":" + address + "e0}", true},
      {"{\"发送群消息\":1e300}", false},
      {"{\"发送群消息\":-1e300}", false},
      {"{\"发送群消息\":1e400}", false},
      {"{\"发送群消息\":18446744073709551616}", false},
      {"{\"发送群消息\":-9223372036854775809}", false},
      {"{\"发送群消息\":" + std::to_string(static_cast<std::uint64_t>(1) << 32 | std::stoull(address)) + "}", true},
      // Numbers that name no code: low 32 bits 0xFFFFFFFF, data of this process, a page never committed.
      {"{\"发送群消息\":9223372036854775807}", false},
      {"{\"发送群消息\":" + Address(&received) + "}", false},
      {"{\"发送群消息\":65536}", false},
  };
  // One host takes the tables in turn, so a case that finds nothing right after one that did also
  // shows that Load drops the earlier entry.
  for (const Case& c : cases) {
    host.Load(c.table);
    // Otherwise the arguments of an earlier case would pass for a call made in this one.
    received.clear();
    const std::string reply = host.SendGroupMessage("G", "x");
    EXPECT_EQ(!reply.empty(), c.found) << c.table;
    EXPECT_EQ(!received.empty(), c.found) << c.table;
  }
  EXPECT_FALSE(host.Load("{not json"));
  EXPECT_EQ(host.SendGroupMessage("G", "x"), "");
  // Functions with a number for a result answer 0 when they have no address, as the text ones
  // answer "".
  EXPECT_EQ(host.Call(HostFunction::IsLoggedIn).value, 0);
  EXPECT_EQ(host.RecallPrivateMessage("U", "m"), 0);
}

// What the host's answer to a send says: the one reading of it every sender acts on.
TEST(SendOutcome, ReadsTheHostsAnswer) {
  using Kind = SendOutcome::Kind;
  struct Case {
    std::string reply;
    Kind kind;
    std::string id, message, code;
  };
  // A missing code counts as passed, like 0. The rate limit is told by the exact message: with the
  // same code 22009, one trailing space makes it Refused. A code given as text reads like a
  // number, and a refusal yields no id even if the reply has one.
  const Case cases[] = {
      {"{\"id\":\"m-1\"}", Kind::Sent, "m-1", "", ""},
      {"{\"code\":0,\"message\":\"\",\"id\":\"m-2\"}", Kind::Sent, "m-2", "", "0"},
      {"{\"code\":0}", Kind::Sent, "", "", "0"},  // passed, with no id to recall it by
      {"{}", Kind::Sent, "", "", ""},
      {"{\"message\":\"接口调用超过频率限制\",\"code\":22009}", Kind::RateLimited, "", "接口调用超过频率限制", "22009"},
      {"{\"message\":\"接口调用超过频率限制 \",\"code\":22009}", Kind::Refused, "", "接口调用超过频率限制 ", "22009"},
      {"{\"message\":\"消息被拒绝\",\"code\":\"304\",\"id\":\"x\"}", Kind::Refused, "", "消息被拒绝", "304"},
      {"", Kind::Unreadable, "", "", ""},
      {"{\"message\":", Kind::Unreadable, "", "", ""},
      {"接口调用超过频率限制", Kind::Unreadable, "", "", ""},
  };
  for (const Case& c : cases) {
    const SendOutcome outcome = ReadSendReply(c.reply);
    EXPECT_EQ(outcome.kind, c.kind) << c.reply;
    EXPECT_EQ(outcome.id, c.id) << c.reply;
    EXPECT_EQ(outcome.message, c.message) << c.reply;
    EXPECT_EQ(outcome.code, c.code) << c.reply;
    EXPECT_EQ(outcome.IsRateLimited(), c.kind == Kind::RateLimited) << c.reply;
  }
}

}  // namespace
