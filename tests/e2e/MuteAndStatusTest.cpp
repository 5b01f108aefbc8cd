// The master's mute list ("屏蔽" and its relatives) and "状态".
#include <windows.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "PluginFixture.h"

namespace e2e {
namespace {

const std::string kMaster = "MASTER0000000000001";
const std::string kHome = "GROUPHOME000000000000000000001";
const std::string kNoisy = "GROUPNOISY00000000000000000002";
const std::string kFriend = "FRIEND00000000000000000000000003";
const std::string kQuiet = "GROUPQUIET00000000000000000004";

class Muting : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    BindMaster(kMaster);
    Group(kHome, kMaster, "m-start", "监控");
    Group(kNoisy, "USER-N", "n1", "chatter");  // short ID 1: a group
    Friend(kFriend, "f1", "hello");             // short ID 2: a private chat
    host->ClearCalls();
  }
  // The master's command in the home group, and the one answer it gets.
  std::string Ask(const std::string& command) {
    const std::size_t before = GroupSends().size();
    Group(kHome, kMaster, "m-" + std::to_string(++asked), command);
    const std::vector<Sent> sends = GroupSends();
    if (sends.size() != before + 1) return "<" + std::to_string(sends.size() - before) + " answers>";
    EXPECT_EQ(sends.back().target, kHome);
    return sends.back().content;
  }
  int asked = 0;
};

TEST_F(Muting, EveryAnswerOfTheMuteCommands) {
  struct Case {
    std::string command, answer;
  };
  const Case cases[] = {
      {"屏蔽列表", "屏蔽列表为空"},
      {"屏蔽1", "已屏蔽群聊：" + kNoisy},
      {"屏蔽1", "该会话已在屏蔽列表中"},
      {"屏蔽2", "已屏蔽好友：" + kFriend},
      {"屏蔽列表", "屏蔽列表（2）：\r\n群聊：" + kNoisy + "\r\n好友：" + kFriend},
      {"屏蔽99", "ID不存在，请重新输入"},
      {"屏蔽", "ID不存在，请重新输入"},
      {"屏蔽abc", "ID不存在，请重新输入"},
      {"解除屏蔽99", "ID不存在，请重新输入"},
      {"解除屏蔽1", "已解除屏蔽群聊：" + kNoisy},
      {"解除屏蔽1", "该会话不在屏蔽列表中"},
      {"屏蔽列表", "屏蔽列表（1）：\r\n好友：" + kFriend},
      {"屏蔽1", "已屏蔽群聊：" + kNoisy},
      {"屏蔽列表", "屏蔽列表（2）：\r\n好友：" + kFriend + "\r\n群聊：" + kNoisy},  // in the order muted
      {"解除屏蔽2", "已解除屏蔽好友：" + kFriend},
      {"解除屏蔽全部", "已解除全部屏蔽（1个会话）"},
      {"屏蔽列表", "屏蔽列表为空"},
      {"解除屏蔽全部", "已解除全部屏蔽（0个会话）"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(c.command), c.answer) << c.command;

  // A record with too few fields names nothing.
  WriteIni("回复ID.ini", "msgid", "3", "only-one-field");
  EXPECT_EQ(Ask("屏蔽3"), "ID不存在，请重新输入");
  EXPECT_EQ(Ask("解除屏蔽3"), "ID不存在，请重新输入");
}

TEST_F(Muting, AMutedConversationStoresNoRecordAndSendsNothing) {
  EXPECT_EQ(Ask("屏蔽1"), "已屏蔽群聊：" + kNoisy);
  EXPECT_EQ(Ask("屏蔽2"), "已屏蔽好友：" + kFriend);
  EXPECT_EQ(ReadFileText(DataFilePath("屏蔽.ini")), "[屏蔽]\r\n1=2:" + kNoisy + "\r\n2=1:" + kFriend + "\r\n");
  const std::string records = ReadFileText(DataFilePath("回复ID.ini"));

  host->ClearCalls();
  for (int i = 0; i < 5; ++i) Group(kNoisy, "USER-N", "n-muted-" + std::to_string(i), "more chatter");
  Friend(kFriend, "f-muted", "hello again");
  EXPECT_TRUE(host->Calls().empty());
  EXPECT_EQ(ReadFileText(DataFilePath("回复ID.ini")), records);

  // Another group is forwarded as before, and takes the next short ID.
  Group(kQuiet, "USER-Q", "q1", "still here");
  ASSERT_EQ(GroupSends().size(), 1u);
  EXPECT_NE(GroupSends()[0].content.find("可用「回复3  xxx」"), std::string::npos);

  // The master's keep-alive and commands still work in the muted group.
  host->ClearCalls();
  Group(kNoisy, kMaster, "m-in-noisy", "查询1");
  ASSERT_EQ(GroupSends().size(), 3u);
  EXPECT_EQ(GroupSends()[1].content, "群聊ID：" + kNoisy);
  Group(kQuiet, "USER-Q", "q2", "after the master spoke");
  EXPECT_EQ(GroupSends().back().replyTo, "m-in-noisy");
  Group(kNoisy, kMaster, "m-plain", "the master's own words");  // muted: not forwarded either
  EXPECT_EQ(GroupSends().size(), 4u);

  // The same words from anybody else are forwarded as before.
  Group(kQuiet, "USER-Q", "q3", "屏蔽3");
  EXPECT_NE(GroupSends().back().content.find("┃消息内容：屏蔽3"), std::string::npos);
  Group(kQuiet, "USER-Q", "q4", "状态");
  EXPECT_NE(GroupSends().back().content.find("┃消息内容：状态"), std::string::npos);

  // "删除所有ID" and a reload leave the list alone.
  EXPECT_EQ(Ask("删除所有ID"), "删除成功");
  host->Uninit();
  host->Unload();
  ASSERT_TRUE(host->Load(PluginPath()));
  ASSERT_EQ(host->Init(), 1);
  host->Enable();
  EXPECT_TRUE(FileExists(DataFilePath("屏蔽.ini")));
  Group(kHome, kMaster, "m-again", "监控");
  host->ClearCalls();
  Group(kNoisy, "USER-N", "n-after", "after the reload");
  Friend(kFriend, "f-after", "after the reload");
  EXPECT_TRUE(host->Calls().empty());
  EXPECT_FALSE(FileExists(DataFilePath("回复ID.ini")));
}

TEST_F(Muting, TheListFollowsTheFileWhenSomeoneElseChangesIt) {
  WriteFileText(DataFilePath("屏蔽.ini"), "; by hand\r\n[屏蔽]\r\n 7 = 2:" + kQuiet + " \r\nbad=3:x\r\n[其他]\r\n1=2:" +
                                               kNoisy + "\r\n");
  host->ClearCalls();
  Group(kQuiet, "USER-Q", "q1", "muted by hand");
  Group(kNoisy, "USER-N", "n2", "not muted");
  ASSERT_EQ(GroupSends().size(), 1u);
  EXPECT_NE(GroupSends()[0].content.find("not muted"), std::string::npos);
  EXPECT_EQ(Ask("屏蔽列表"), "屏蔽列表（1）：\r\n群聊：" + kQuiet);

  // Removed by hand: the next message is forwarded again.
  DeleteFileA(DataFilePath("屏蔽.ini").c_str());
  Group(kQuiet, "USER-Q", "q2", "unmuted by hand");
  EXPECT_NE(GroupSends().back().content.find("unmuted by hand"), std::string::npos);
}

// A list missing from a folder whose entries have not changed for a while is
// not looked up by name again, only the folder is: a list that another
// program then adds, by writing it or by renaming a copy into place, mutes
// at once.
TEST_F(Muting, AListAddedByAnotherProgramToAQuietFolderMutesAtOnce) {
  const std::string path = DataFilePath("屏蔽.ini");
  const std::string list = "[屏蔽]\r\n1=2:" + kQuiet + "\r\n";
  struct Way {
    const char* name;
    std::function<void()> prepare, add;
  };
  const Way ways[] = {
      {"written", [] {}, [&] { WriteFileText(path, list); }},
      {"renamed into place", [&] { WriteFileText(path + ".bak", list); },
       [&] { ASSERT_TRUE(MoveFileA((path + ".bak").c_str(), path.c_str())); }},
  };
  int message = 0;
  const auto forwarded = [&](const std::string& text) {
    const std::size_t before = GroupSends().size();
    Group(kQuiet, "USER-Q", "q" + std::to_string(++message), text);
    return GroupSends().size() == before + 1 && GroupSends().back().content.find(text) != std::string::npos;
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    DeleteFileA(path.c_str());
    way.prepare();
    EXPECT_TRUE(forwarded("before the folder settles"));
    Sleep(2100);  // the folder's entries now older than two seconds
    EXPECT_TRUE(forwarded("found missing"));
    EXPECT_TRUE(forwarded("still missing"));
    way.add();
    EXPECT_FALSE(forwarded("muted by the new list"));
    EXPECT_EQ(Ask("屏蔽列表"), "屏蔽列表（1）：\r\n群聊：" + kQuiet);
  }
}

TEST_F(Muting, AListThatCannotBeWrittenChangesNothingAndSaysSo) {
  EXPECT_EQ(Ask("屏蔽2"), "已屏蔽好友：" + kFriend);
  const std::string path = DataFilePath("屏蔽.ini");
  // Another program holds the file without letting it be replaced.
  HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string answer = Ask("屏蔽1");
  const std::string list = Ask("屏蔽列表");
  CloseHandle(held);
  EXPECT_EQ(answer, "屏蔽列表保存失败，请稍后再试");
  EXPECT_EQ(list, "屏蔽列表（1）：\r\n好友：" + kFriend);
  EXPECT_EQ(ReadFileText(path), "[屏蔽]\r\n1=1:" + kFriend + "\r\n");
  EXPECT_FALSE(FileExists(path + ".new"));
  // What a process killed in the middle of a write leaves beside the list does no harm.
  WriteFileText(path + ".new", "[屏蔽]\r\n1=2:half-writ");
  EXPECT_EQ(Ask("屏蔽1"), "已屏蔽群聊：" + kNoisy);
  EXPECT_EQ(ReadFileText(path), "[屏蔽]\r\n1=1:" + kFriend + "\r\n2=2:" + kNoisy + "\r\n");
  EXPECT_FALSE(FileExists(path + ".new"));
}

TEST_F(Muting, AConversationWhoseIdCanNeverBeStoredIsRefusedForWhatItIs) {
  // A record of a message from a group without an ID: no write can store that.
  WriteFileText(DataFilePath("回复ID.ini"), "[msgid]\r\n1=:m5:2\r\n");
  EXPECT_EQ(Ask("屏蔽1"), "该会话ID无法保存，不能屏蔽");
  EXPECT_EQ(Ask("解除屏蔽1"), "该会话不在屏蔽列表中");
  EXPECT_EQ(Ask("屏蔽列表"), "屏蔽列表为空");
  EXPECT_FALSE(FileExists(DataFilePath("屏蔽.ini")));
}

// "状态": the version, the period, the record counts, the list, what waits.
class Status : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    BindMaster(kMaster);
  }
  std::string AskInGroup(const std::string& group) {
    const std::string id = "s-" + std::to_string(++asked);
    Group(group, kMaster, id, "状态");
    return AnswerTo(GroupSends(), id);
  }
  std::string AskInPrivate() {
    const std::string id = "s-" + std::to_string(++asked);
    Friend(kMaster, id, "状态");
    return AnswerTo(PrivateSends(), id);
  }
  // Workers may send beside the answer: it is the one that replies to the question.
  static std::string AnswerTo(const std::vector<Sent>& sends, const std::string& questionId) {
    std::string answer = "<no answer>";
    for (const Sent& sent : sends) {
      if (sent.replyTo == questionId) answer = sent.content;
    }
    return answer;
  }
  std::string Expected(const std::string& periodLine, const std::string& counts = "回复ID：0 条，撤回ID：0 条",
                              const std::string& muted = "屏蔽：0 个会话",
                              const std::string& waiting = "待发：转发 0 条，复读 0 条") {
    return "Lumaret " + host->GetPluginVersion() + "\r\n" + periodLine + "\r\n" + counts + "\r\n" + muted + "\r\n" + waiting;
  }
  int asked = 0;
};

TEST_F(Status, InEveryStateOfThePeriod) {
  EXPECT_EQ(AskInGroup(kHome), Expected("监控：未开启"));

  Group(kHome, kMaster, "m1", "监控");
  // Asked in a group, the question itself restarts the group period's timer.
  const ULONGLONG beforeRestart = GetTickCount64();
  EXPECT_EQ(AskInGroup(kHome), Expected("监控：群聊 " + kHome + "，剩余 290 秒"));
  const ULONGLONG afterRestart = GetTickCount64();
  // A private question does not; the time left is rounded up to whole seconds:
  // between the bounds the clock allows, whatever the machine's pauses.
  SleepMs(1500);
  const ULONGLONG beforeAnswer = GetTickCount64();
  const std::string answer = AskInPrivate();
  const ULONGLONG afterAnswer = GetTickCount64();
  const std::string prefix = "监控：群聊 " + kHome + "，剩余 ";
  const std::size_t at = answer.find(prefix);
  ASSERT_NE(at, std::string::npos) << answer;
  const long long seconds = std::atoll(answer.c_str() + at + prefix.size());
  const auto roundedUp = [](long long ms) { return (ms + 999) / 1000; };
  EXPECT_GE(seconds, roundedUp(290000 - static_cast<long long>(afterAnswer - beforeRestart)));
  EXPECT_LE(seconds, roundedUp(290000 - static_cast<long long>(beforeAnswer - afterRestart)));
  EXPECT_EQ(answer, Expected(prefix + std::to_string(seconds) + " 秒"));
  Group(kHome, kMaster, "m2", "监控");

  Friend(kMaster, "p1", "监控");
  EXPECT_EQ(AskInPrivate(), Expected("监控：私聊，剩余 3590 秒"));
  Friend(kMaster, "p2", "监控");

  // A period left behind by an earlier run has no timer until the master speaks.
  WriteIni("config.ini", "msg", "from", kHome);
  WriteIni("config.ini", "状态", "是否为群组", "真");
  EXPECT_EQ(AskInPrivate(), Expected("监控：群聊 " + kHome + "，等待主人发言"));
  WriteIni("config.ini", "状态", "是否为群组", "假");
  WriteIni("config.ini", "msg", "from", kMaster);
  EXPECT_EQ(AskInGroup(kHome), Expected("监控：私聊，等待主人发言"));
}

TEST_F(Status, CountsEchoCopiesUntilTheyAreSent) {
  Group(kHome, kMaster, "m1", "监控");
  const std::string period = "监控：群聊 " + kHome + "，剩余 290 秒";
  // A copy that got through leaves the count at once, not after the pause that follows it.
  Group(kQuiet, "USER-Q", "q1", "复读 once 1");
  ASSERT_TRUE(host->WaitForCalls(kSendGroup, 2, 5000));
  SleepMs(20);
  EXPECT_EQ(AskInGroup(kHome), Expected(period, "回复ID：0 条，撤回ID：0 条", "屏蔽：0 个会话", "待发：转发 0 条，复读 0 条"));
}

TEST_F(Status, TheAnswerIsSentAgainForTheRateLimitAFewTimes) {
  // Not behind the forwards: one waits for the rate limit all the while.
  Friend(kMaster, "p1", "监控");
  host->RateLimitTarget(kMaster, true);
  Group(kNoisy, "USER-N", "n1", "held back");
  const auto triesOf = [this](const std::string& id) {
    int tries = 0;
    for (const Sent& sent : GroupSends()) tries += sent.replyTo == id ? 1 : 0;
    return tries;
  };
  host->ClearCalls();
  host->RateLimitNextSends(3);
  Group(kHome, kMaster, "s1", "状态");
  EXPECT_EQ(triesOf("s1"), 4);
  EXPECT_EQ(AnswerTo(GroupSends(), "s1"),
            Expected("监控：私聊，剩余 3590 秒", "回复ID：1 条，撤回ID：0 条", "屏蔽：0 个会话", "待发：转发 1 条，复读 0 条"));
  // The mute commands' answers too.
  host->RateLimitNextSends(2);
  Group(kHome, kMaster, "s2", "屏蔽列表");
  EXPECT_EQ(triesOf("s2"), 3);
  EXPECT_EQ(AnswerTo(GroupSends(), "s2"), "屏蔽列表为空");
  // Ten sends at most: then the answer is given up.
  host->RateLimitNextSends(12);
  Group(kHome, kMaster, "s3", "状态");
  EXPECT_EQ(triesOf("s3"), 10);
  host->RateLimitTarget(kMaster, false);
}

TEST_F(Status, CountsRecordsMutedConversationsAndWhatWaits) {
  Group(kHome, kMaster, "m1", "监控");
  Group(kNoisy, "USER-N", "n1", "one");
  Friend(kFriend, "f1", "two");
  Group(kHome, kMaster, "m2", "回复1 ok");
  Group(kHome, kMaster, "m3", "屏蔽2");
  const std::string period = "监控：群聊 " + kHome + "，剩余 290 秒";
  EXPECT_EQ(AskInGroup(kHome), Expected(period, "回复ID：2 条，撤回ID：1 条", "屏蔽：1 个会话"));

  // Echo copies and forwards that wait for the rate limit.
  host->SetSendReplyRule([](const HostCall& call) -> std::optional<std::string> {
    if (call.args[0] == kQuiet || call.args[1].find("┃消息内容：") != std::string::npos) {
      return HostSimulator::RateLimitReplyText();
    }
    return std::nullopt;
  });
  Group(kQuiet, "USER-Q", "q1", "复读 again 5");
  Group(kNoisy, "USER-N", "n2", "three");
  Group(kNoisy, "USER-N", "n3", "four");
  SleepMs(300);
  EXPECT_EQ(AskInGroup(kHome), Expected(period, "回复ID：4 条，撤回ID：1 条", "屏蔽：1 个会话", "待发：转发 2 条，复读 5 条"));
  host->SetSendReplyRule({});

  // Records stored by hand are counted too, and "删除所有ID" empties both counts.
  WriteIni("回复ID.ini", "msgid", "9", "G:m:2");
  EXPECT_NE(AskInPrivate().find("回复ID：5 条，撤回ID：1 条"), std::string::npos);
  Group(kHome, kMaster, "m4", "删除所有ID");
  EXPECT_NE(AskInPrivate().find("回复ID：0 条，撤回ID：0 条"), std::string::npos);
}

}  // namespace
}  // namespace e2e
