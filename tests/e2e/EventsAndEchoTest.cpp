// Platform events (button presses, membership notices) and the echo commands.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "PluginFixture.h"

namespace e2e {
namespace {

const char* const kInteraction = "INTERACTION_CREATE";

// The ID goes into the JSON unescaped, so callers pass only IDs without quotes or backslashes.
std::string Json(const std::string& id) { return "{\"id\":\"" + id + "\",\"type\":1}"; }

// The local time as the notices show it, formatted independently of the plugin.
std::string NoticeTime(const SYSTEMTIME& t) {
  char text[96];
  // The return value is the byte length of the date, and the time is then appended at that offset.
  // In UTF-8, 2040年3月1日 takes 15 bytes, so the rest starts at text + 15.
  int length = std::snprintf(text, sizeof text, "%d年%d月%d日", t.wYear, t.wMonth, t.wDay);
  // The smallest non-zero unit decides how much is shown, and larger units are printed even when
  // they are zero: 9:05:00 gives 9时5分, 0:00:07 gives 0时0分7秒, and midnight exactly gives the date
  // alone.
  if (t.wSecond != 0) {
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%d时%d分%d秒", t.wHour, t.wMinute,
                  t.wSecond);
  } else if (t.wMinute != 0) {
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%d时%d分", t.wHour, t.wMinute);
  } else if (t.wHour != 0) {
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%d时", t.wHour);
  }
  return text;
}

// Points the plugin DLL's import of kernel32's GetLocalTime at a replacement
// while it lives, and back afterwards: the clock a notice reads, set to any date.
class LocalTimeImportPatch {
public:
  using Clock = void(WINAPI*)(LPSYSTEMTIME);

  // When no slot is found the object stays inert instead of failing, so a test has to check
  // Patched() before relying on the replaced clock.
  LocalTimeImportPatch(HMODULE module, Clock replacement) : slot_(FindSlot(module)) {
    if (slot_) original_ = Swap(reinterpret_cast<ULONG_PTR>(replacement));
  }
  // The slot lies inside the module's own image, so the module must stay loaded until this
  // destructor has put the old address back.
  ~LocalTimeImportPatch() {
    if (slot_) Swap(original_);
  }
  // A copy would restore the same slot a second time, possibly while the other object still
  // expects its replacement to be in place.
  LocalTimeImportPatch(const LocalTimeImportPatch&) = delete;
  LocalTimeImportPatch& operator=(const LocalTimeImportPatch&) = delete;

  bool Patched() const { return slot_ != nullptr; }

private:
  // Walks the import directory of the loaded image. A module handle is the image's base address,
  // and the offsets in its headers are relative to that base. Returns the address of the table
  // entry the module calls GetLocalTime through, or null if it has no such import by name from
  // kernel32.dll.
  static ULONG_PTR* FindSlot(HMODULE module) {
    if (!module) return nullptr;
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return nullptr;
    // The descriptor array carries no count; an entry whose Name is zero ends it.
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name;
         ++entry) {
      // The case of a DLL name in an import table varies, hence the comparison without case. An
      // import listed under another DLL name is not found.
      if (lstrcmpiA(reinterpret_cast<const char*>(base + entry->Name), "kernel32.dll") != 0) continue;
      // Two parallel arrays: the loader overwrites the FirstThunk entries with function addresses,
      // while the OriginalFirstThunk entries still lead to the names. They advance together, so
      // the name at index 5 belongs to the slot at index 5.
      auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
      auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
      for (; names->u1.AddressOfData; ++names, ++slots) {
        // An import by ordinal holds a number instead of an offset to a name; following it as an
        // offset would read unrelated memory.
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        if (std::string(reinterpret_cast<const char*>(byName->Name)) == "GetLocalTime") {
          // Writing to this entry redirects only this module's calls. The test program's own
          // GetLocalTime keeps giving the real time.
          return reinterpret_cast<ULONG_PTR*>(&slots->u1.Function);
        }
      }
    }
    return nullptr;
  }

  ULONG_PTR Swap(ULONG_PTR value) {
    DWORD protection = 0;
    // The import table is normally read-only once the module is loaded, so the page is made
    // writable just for the exchange.
    VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &protection);
    const ULONG_PTR previous = *slot_;
    *slot_ = value;
    // VirtualProtect fails without a place to store the old protection, so the variable is reused
    // for it; its value no longer matters here.
    VirtualProtect(slot_, sizeof *slot_, protection, &protection);
    return previous;
  }

  // Points into the module's image and is not owned; null when the import was not found.
  ULONG_PTR* slot_;
  ULONG_PTR original_ = 0;
};

// 2040-03-01 09:05:07, a Thursday: past the end of a 32-bit time_t in 2038.
void WINAPI LocalTimeIn2040(LPSYSTEMTIME now) {
  *now = SYSTEMTIME{2040, 3, 4, 1, 9, 5, 7, 0};
}

// M1 is the bound master in each of these tests; other IDs such as U5 stand for ordinary users.
class Events : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    BindMaster("M1");
  }
  // The two IDs travel separately. The tests expect eventId back in the answer call, while jsonId,
  // the "id" inside the event JSON, becomes the message ID that later sends reply to. The result
  // is the plugin's own: 1 for a captured callback, 0 in the other presses tested here.
  int Press(const std::string& conversation, const std::string& presser, const std::string& eventId,
            const std::string& data, const std::string& jsonId) {
    return host->Event(kInteraction, conversation, presser, eventId, data, Json(jsonId));
  }
  std::vector<std::string> Contents(const std::vector<Sent>& sends) {
    std::vector<std::string> contents;
    for (const Sent& sent : sends) contents.push_back(sent.content);
    return contents;
  }
};

TEST_F(Events, MentionFreeEchoFromArmingToCopiesInTheCapturedGroup) {
  Group("G1", "U5", "m1", "无艾特复读");  // anyone may arm
  EXPECT_EQ(GroupSends().back().content, "请点击任意回调");
  // The armed flag: 真 while a press is awaited, 假 once one has been captured.
  EXPECT_EQ(ReadIni("复读.ini", "无艾特复读", "状态"), "真");

  EXPECT_EQ(Press("G2", "U5", "e0", "艾特", "cb-0"), 0);  // not the master: ignored
  EXPECT_TRUE(host->CallsTo(kAnswer).empty());

  EXPECT_EQ(Press("G2", "M1", "e1", "艾特", "cb-1"), 1);
  ASSERT_EQ(host->CallsTo(kAnswer).size(), 1u);
  EXPECT_EQ(host->CallsTo(kAnswer)[0].args, (std::vector<std::string>{"e1", "0"}));
  EXPECT_EQ(ReadIni("复读.ini", "无艾特复读", "回调ID"), "cb-1");
  EXPECT_EQ(ReadIni("复读.ini", "无艾特复读", "状态"), "假");
  EXPECT_EQ(ReadIni("复读.ini", "无艾特复读", "群ID"), "G2");

  EXPECT_EQ(Press("G2", "M1", "e2", "艾特", "cb-2"), 0);  // one arming, one capture
  EXPECT_EQ(host->CallsTo(kAnswer).size(), 1u);

  host->ClearCalls();
  Friend("U6", "p1", "无艾特复读 加油 2");  // from a private chat: still into the captured group
  ASSERT_TRUE(host->WaitForCalls(kSendGroup, 2, 5000));
  // Two copies are already there; the pause gives a surplus third one time to show up before the
  // exact count is checked.
  SleepMs(200);
  const auto sends = GroupSends();
  ASSERT_EQ(sends.size(), 2u);
  for (const Sent& sent : sends) {
    EXPECT_EQ(sent.target, "G2");
    EXPECT_EQ(sent.content, " 加油");  // the text keeps the space after the command word
    EXPECT_EQ(sent.replyTo, "cb-1");
  }
  EXPECT_TRUE(PrivateSends().empty());

  // Re-arming lets the next press replace the callback.
  Group("G1", "M1", "m2", "无艾特复读");
  EXPECT_EQ(Press("G3", "M1", "e3", "艾特", "cb-3"), 1);
  EXPECT_EQ(ReadIni("复读.ini", "无艾特复读", "群ID"), "G3");
}

TEST_F(Events, MentionFreeEchoWithoutACallbackAsksForOne) {
  Group("G1", "U5", "m1", "无艾特复读 x 2");
  // Replies in a group start with a line break, while the same text in a private chat does not.
  EXPECT_EQ(GroupSends().back().content, "\r\n请先激活回调\r\n指令：无艾特复读");
  Friend("U5", "p1", "无艾特复读 x");
  EXPECT_EQ(PrivateSends().back().content, "请先激活回调\r\n指令：无艾特复读");
  // A capture whose event JSON has no "id" records an empty callback.
  Group("G1", "M1", "m2", "无艾特复读");
  // The press still counts as the capture, but with an empty ID, and the next echo treats that as
  // having no callback at all.
  EXPECT_EQ(host->Event(kInteraction, "G2", "M1", "e1", "艾特", "not json"), 1);
  Group("G1", "U5", "m3", "无艾特复读 x");
  EXPECT_EQ(GroupSends().back().content, "\r\n请先激活回调\r\n指令：无艾特复读");
}

TEST_F(Events, HostileEventJsonIsReadWithoutHarm) {
  Group("G1", "M1", "m1", "无艾特复读");
  // A reader that recursed once per bracket would need 300000 nested calls here and could run out
  // of stack.
  const std::string deep(300000, '[');
  EXPECT_EQ(host->Event(kInteraction, "G2", "M1", "e1", "艾特", deep + std::string(300000, ']')), 1);
  EXPECT_EQ(ReadIni("复读.ini", "无艾特复读", "回调ID"), "");
  // This press starts a period, so the next one, with unclosed brackets as its JSON, ends it. No
  // ID can be read from that, so 结束 goes out as a reply to nothing.
  EXPECT_EQ(Press("G2", "M1", "e2", "测试", "x"), 0);
  EXPECT_EQ(host->Event(kInteraction, "G2", "M1", "e3", "测试", deep), 0);
  EXPECT_EQ(GroupSends().back().content, "结束");
  EXPECT_EQ(GroupSends().back().replyTo, "");
  // Null pointers for the unused fields and for the JSON must still be handled as an ordinary
  // press. The period has just ended, so this one starts a new one.
  EXPECT_EQ(host->EventRaw({nullptr, kInteraction, "G2", "M1", nullptr, "测试", nullptr}), 0);
  EXPECT_EQ(GroupSends().back().content, "开始");
}

TEST_F(Events, EchoArgumentsAndTargets) {
  struct Case {
    std::string content;
    std::string copy;
    std::size_t copies;
  };
  // The last word is the count if it is a number, and the rest is the text: "复读a b c 2" gives "a b
  // c" twice. Without a second word there is one copy. A last word that is no positive number, as
  // in "a b", "0" or "-5", sends nothing. Full-width digits count too, and a space after the count
  // is ignored.
  const Case cases[] = {
      {"复读x 3", "x", 3},        {"复读x", "x", 1},          {"复读a b", "", 0},
      {"复读 x 2", " x", 2},      {"复读x 3 ", "x", 3},       {"复读x ", "x ", 1},
      {"复读a b c 2", "a b c", 2},  {"复读x ０２", "x", 2},     {"复读x 0", "", 0},
      {"复读x -5", "", 0},        {"复读x:::y 1", "x:::y", 1},
  };
  for (const Case& c : cases) {
    host->ClearCalls();
    Group("G1", "U5", "cmd", c.content);
    if (c.copies > 0) {
      ASSERT_TRUE(host->WaitForCalls(kSendGroup, c.copies, 5000)) << c.content;
    }
    // Catches surplus copies, and is the only wait in the cases that must send nothing.
    SleepMs(150);
    const auto sends = GroupSends();
    EXPECT_EQ(sends.size(), c.copies) << c.content;
    for (const Sent& sent : sends) {
      EXPECT_EQ(sent.content, c.copy) << c.content;
      EXPECT_EQ(sent.target, "G1");
      EXPECT_EQ(sent.replyTo, "cmd");
    }
  }
  host->ClearCalls();
  Friend("U5", "p9", "复读 hi 2");
  ASSERT_TRUE(host->WaitForCalls(kSendPrivate, 2, 5000));
  EXPECT_EQ(PrivateSends()[0].target, "U5");
  EXPECT_EQ(PrivateSends()[0].replyTo, "p9");
  EXPECT_EQ(PrivateSends()[0].content, " hi");
}

TEST_F(Events, MasterOnlyTriggerModeSilencesOthersButNotTheBareArming) {
  WriteIni("主人.ini", "设置", "触发模式", "主人触发");
  // Starts a period in G1, so that a message from G2 would normally be forwarded there. Without
  // it, the empty call list below would say nothing about forwarding.
  Group("G1", "M1", "m0", "监控");
  host->ClearCalls();
  Group("G2", "U5", "m1", "复读 x 2");
  Group("G2", "U5", "m2", "无艾特复读 x 2");
  SleepMs(300);
  EXPECT_TRUE(host->Calls().empty());  // neither echoed nor forwarded
  Group("G2", "U5", "m3", "无艾特复读");
  EXPECT_EQ(GroupSends().back().content, "请点击任意回调");
  Group("G2", "M1", "m4", "复读 y 1");
  // Two sends since the last ClearCalls: the arming prompt and the single copy of " y".
  ASSERT_TRUE(host->WaitForCalls(kSendGroup, 2, 5000));
  EXPECT_EQ(GroupSends().back().content, " y");

  WriteIni("主人.ini", "设置", "触发模式", "所有人触发");
  host->ClearCalls();
  Group("G2", "U5", "m5", "复读 z 1");
  ASSERT_TRUE(host->WaitForCalls(kSendGroup, 1, 5000));
}

TEST_F(Events, TestButtonTogglesAGroupPeriod) {
  EXPECT_EQ(Press("G1", "U5", "e0", "测试", "x0"), 0);  // not the master
  EXPECT_TRUE(host->Calls().empty());

  EXPECT_EQ(Press("G1", "M1", "e1", "测试", "ev-1"), 0);
  EXPECT_EQ(host->CallsTo(kAnswer)[0].args, (std::vector<std::string>{"e1", "0"}));
  EXPECT_EQ(ReadIni("config.ini", "msg", "from"), "G1");
  EXPECT_EQ(ReadIni("config.ini", "状态", "是否为群组"), "真");
  ASSERT_EQ(GroupSends().size(), 1u);
  EXPECT_EQ(GroupSends()[0].content, "开始");
  EXPECT_EQ(GroupSends()[0].replyTo, "ev-1");
  // An ordinary message from another group shows that the period is really running: it is
  // forwarded to G1 as a reply to the ID from the press that started it.
  Group("G7", "U7", "u1", "hello");
  EXPECT_EQ(GroupSends().back().target, "G1");
  EXPECT_EQ(GroupSends().back().replyTo, "ev-1");

  EXPECT_EQ(Press("G1", "M1", "e2", "测试", "ev-2"), 0);
  EXPECT_EQ(GroupSends().back().content, "结束");
  EXPECT_EQ(GroupSends().back().replyTo, "ev-2");
  EXPECT_FALSE(FileExists(DataFilePath("config.ini")));
}

TEST_F(Events, TestButtonInThePrivateChatStartsAPrivatePeriod) {
  // The conversation and the presser are the same ID here, and the period is expected to be
  // recorded as private.
  EXPECT_EQ(Press("M1", "M1", "e1", "测试", "ev-1"), 0);
  EXPECT_EQ(ReadIni("config.ini", "msg", "from"), "M1");
  EXPECT_EQ(ReadIni("config.ini", "状态", "是否为群组"), "假");
  ASSERT_EQ(PrivateSends().size(), 1u);
  EXPECT_EQ(PrivateSends()[0].content, "开始");
  EXPECT_EQ(PrivateSends()[0].replyTo, "ev-1");
  Group("G7", "U7", "u1", "hello");
  EXPECT_EQ(PrivateSends().back().target, "M1");
  EXPECT_EQ(PrivateSends().back().replyTo, "ev-1");
  EXPECT_TRUE(GroupSends().empty());
  EXPECT_EQ(Press("M1", "M1", "e2", "测试", "ev-2"), 0);
  EXPECT_EQ(PrivateSends().back().content, "结束");
  EXPECT_EQ(PrivateSends().back().replyTo, "ev-2");
}

TEST_F(Events, MembershipNoticesGoIntoTheMonitoredConversation) {
  const std::string user = "USER0000000000000000000000000001";   // 32 bytes
  const std::string group = "GROUP000000000000000000000000002";  // 32 bytes
  // Long IDs lose their tail: a user ID its last 11 bytes (32 become 21), a group ID its last 10
  // (32 become 22). The friend notices are complete here; the two group notices stop where the
  // time begins, which is added below.
  const std::map<std::string, std::string> head = {
      {"FRIEND_ADD",
       "───────────────\r\n┃被添加好友\r\n───────────────\r\n┃添加好友：┃USER00000000000000000...\r\n"
       "───────────────"},
      {"FRIEND_DEL",
       "───────────────\r\n┃被删除好友\r\n───────────────\r\n┃删除好友：┃USER00000000000000000...\r\n"
       "───────────────"},
      {"GROUP_ADD_ROBOT",
       "───────────────\r\n┃被邀请入群\r\n───────────────\r\n┃群聊ID：\r\n┃GROUP00000000000000000...\r\n"
       "┃邀请ID：┃USER00000000000000000...\r\n───────────────\r\n┃邀请时间：\r\n┃"},
      {"GROUP_DEL_ROBOT",
       "───────────────\r\n┃被踢出群\r\n───────────────\r\n┃群聊ID：\r\n┃GROUP00000000000000000...\r\n"
       "┃踢出者ID：┃USER00000000000000000...\r\n───────────────\r\n┃踢出时间：\r\n┃"},
  };


  for (const auto& [type, text] : head) {
    EXPECT_EQ(host->Event(type, group, user, "e", "", "{}"), 0) << type;
  }
  EXPECT_TRUE(host->Calls().empty());  // no period, no notice

  for (const bool privatePeriod : {false, true}) {
    host->ClearCalls();
    if (privatePeriod) {
      Friend("M1", "start", "监控");
    } else {
      Group("GM", "M1", "start", "监控");
    }
    host->ClearCalls();
    for (const auto& [type, text] : head) {
      // The clock may tick while the event is handled, so it is read on both sides and the notice
      // may show either time.
      SYSTEMTIME before, after;
      GetLocalTime(&before);
      EXPECT_EQ(host->Event(type, group, user, "e", "", "{}"), 0);
      GetLocalTime(&after);
      const auto sends = privatePeriod ? PrivateSends() : GroupSends();
      ASSERT_FALSE(sends.empty()) << type;
      const Sent& notice = sends.back();
      EXPECT_EQ(notice.target, privatePeriod ? "M1" : "GM");
      EXPECT_EQ(notice.replyTo, "start");
      // Friend notices carry no time and can be compared whole.
      if (type.rfind("FRIEND", 0) == 0) {
        EXPECT_EQ(notice.content, text);
      } else {
        const std::string withBefore = text + NoticeTime(before) + "\r\n───────────────";
        const std::string withAfter = text + NoticeTime(after) + "\r\n───────────────";
        EXPECT_TRUE(notice.content == withBefore || notice.content == withAfter) << type;
      }
    }
    EXPECT_TRUE((privatePeriod ? GroupSends() : PrivateSends()).empty());
    // The same command again ends the period, so the private round does not start inside the group
    // one.
    if (privatePeriod) {
      Friend("M1", "stop", "监控");
    } else {
      Group("GM", "M1", "stop", "监控");
    }
  }

  // Short IDs: 11 or fewer bytes of a user, 10 or fewer of a group, show as "┃...".
  Group("GM", "M1", "start", "监控");
  // Exactly 10 and 11 bytes: the longest IDs of which nothing is shown.
  host->Event("GROUP_ADD_ROBOT", "0123456789", "01234567890", "e", "", "{}");
  EXPECT_NE(GroupSends().back().content.find("┃群聊ID：\r\n┃...\r\n┃邀请ID：┃...\r\n"), std::string::npos);
}

TEST_F(Events, NoticesShowDatesPastJanuary2038) {
  // GetModuleHandleW only finds a DLL that is already loaded; otherwise it returns null, and the
  // check below fails. The patch lasts until the test ends, so both notices read the 2040 clock.
  LocalTimeImportPatch clock(GetModuleHandleW(L"Lumaret.dll"), LocalTimeIn2040);
  ASSERT_TRUE(clock.Patched()) << "Lumaret.dll imports no GetLocalTime";
  Group("GM", "M1", "start", "监控");
  for (const char* type : {"GROUP_ADD_ROBOT", "GROUP_DEL_ROBOT"}) {
    host->ClearCalls();
    EXPECT_EQ(host->Event(type, "G2", "U5", "e", "", "{}"), 0);
    ASSERT_FALSE(GroupSends().empty()) << type;
    const std::string content = GroupSends().back().content;
    const std::string ending = "┃2040年3月1日9时5分7秒\r\n───────────────";
    // The size is compared first because the subtraction is unsigned and would wrap around for
    // content shorter than the ending.
    EXPECT_TRUE(content.size() > ending.size() && content.compare(content.size() - ending.size(), ending.size(), ending) == 0)
        << type;
  }
}

class EchoTimer : public ShortWaitsTest {
protected:
  void SetUp() override {
    ShortWaitsTest::SetUp();
    BindMaster("M1");
  }
};

TEST_F(EchoTimer, TheCallbackIsForgottenAfterTheLatestCapture) {
  Group("G1", "M1", "m1", "无艾特复读");
  ASSERT_EQ(host->Event(kInteraction, "G2", "M1", "e1", "艾特", Json("cb-1")), 1);
  SleepMs(500);
  Group("G1", "M1", "m2", "无艾特复读");
  ASSERT_EQ(host->Event(kInteraction, "G2", "M1", "e2", "艾特", Json("cb-2")), 1);
  SleepMs(500);  // 1000 ms after the first capture, 500 after the second
  // The file has outlived the point 1000 ms after the first capture, so the second capture must
  // have restarted the wait.
  EXPECT_TRUE(FileExists(DataFilePath("复读.ini")));
  // Now 1100 ms after the second capture, by which time the callback must be gone.
  SleepMs(600);
  EXPECT_FALSE(FileExists(DataFilePath("复读.ini")));
  host->ClearCalls();
  Group("G1", "U5", "m3", "无艾特复读 x");
  EXPECT_EQ(GroupSends().back().content, "\r\n请先激活回调\r\n指令：无艾特复读");
}

TEST_F(EchoTimer, UninitForgetsTheCallbackAndEndsThePeriod) {
  Group("G1", "M1", "m1", "无艾特复读");
  ASSERT_EQ(host->Event(kInteraction, "G2", "M1", "e1", "艾特", Json("cb-1")), 1);
  // Leaves both kinds of state behind for Uninit to clear: a captured callback and a running
  // period.
  Group("G1", "M1", "m2", "监控");
  host->Uninit();
  EXPECT_FALSE(FileExists(DataFilePath("复读.ini")));
  EXPECT_FALSE(FileExists(DataFilePath("config.ini")));
  // The binding of the master is lasting configuration and must survive Uninit.
  EXPECT_TRUE(FileExists(DataFilePath("主人.ini")));
  // Drops whatever was sent up to and during Uninit, so only later calls can fail the check below.
  host->ClearCalls();
  SleepMs(1000);
  EXPECT_TRUE(host->Calls().empty());  // no "结束" from a timer after Uninit
}

}  // namespace
}  // namespace e2e
