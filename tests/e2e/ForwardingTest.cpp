// Binding, monitoring periods and forwarding: the plugin's main job.
#include <windows.h>

#include <atomic>
#include <set>
#include <thread>

#include "PluginFixture.h"

namespace e2e {
namespace {

// The frames as the master sees them, byte for byte.
const std::string kGroupFrame =
    "───────────────\r\n"
    "┃收到群聊消息\r\n"
    "───────────────\r\n"
    "┃消息来源：\r\n"
    "┃GROUPB000000000000000...\r\n"
    "┃消息触发者：┃USER000000000000000000...\r\n"
    "───────────────\r\n"
    "┃消息内容：你好\r\n第二行\r\n"
    "───────────────\r\n"
    "┃可用「回复1  xxx」来回复\r\n"
    "───────────────";
// The private frame has no 消息来源 block, since the sender is the conversation. It still cuts the
// last 11 bytes: the 33 bytes of kUser show as 22 characters and "...".
const std::string kPrivateFrame =
    "───────────────\r\n"
    "┃收到好友消息\r\n"
    "───────────────\r\n"
    "┃消息触发者：┃USER000000000000000000...\r\n"
    "───────────────\r\n"
    "┃消息内容：悄悄话\r\n"
    "───────────────\r\n"
    "┃可用「回复1  xxx」来回复\r\n"
    "───────────────";
// A sender of 11 bytes or fewer shows as "┃...".
const std::string kGroupFrameOfAShortSender =
    "───────────────\r\n"
    "┃收到群聊消息\r\n"
    "───────────────\r\n"
    "┃消息来源：\r\n"
    "┃GROUPB000000000000000...\r\n"
    "┃消息触发者：┃...\r\n"
    "───────────────\r\n"
    "┃消息内容：群里的话\r\n"
    "───────────────\r\n"
    "┃可用「回复2  xxx」来回复\r\n"
    "───────────────";

// The lengths matter to the frames: an ID loses its last 11 bytes there, so the 32 bytes of
// kGroupB show as 21 characters followed by "...".
const std::string kMaster = "MASTER0000000000001";                 // 19 bytes
const std::string kGroupA = "GROUPA00000000000000000000000001";    // 32 bytes
const std::string kGroupB = "GROUPB00000000000000000000000002";    // 32 bytes
const std::string kUser = "USER00000000000000000000000000003";     // 33 bytes

// Each test starts with kMaster bound and no period open. The calls made while binding are no
// longer on record, but the numbering of sent message IDs runs on from them.
class Forwarding : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    BindMaster(kMaster);
  }
};

// One message followed from end to end: period opened, message forwarded, answered by short ID,
// answer recalled, period closed. Each step uses the records left by the one before, so the order
// can't change.
TEST_F(Forwarding, TheRoadOfAForwardedMessage) {
  Group(kGroupA, kMaster, "m-start", "监控");
  // config.ini holds the open period: the conversation to forward into, and whether that is a
  // group.
  EXPECT_EQ(ReadIni("config.ini", "msg", "from"), kGroupA);
  EXPECT_EQ(ReadIni("config.ini", "状态", "是否为群组"), "真");

  Group(kGroupB, kUser, "m-user", "你好\r\n第二行");
  // Index 0 is the "开始" answer to m-start, so the forward is at index 1.
  ASSERT_EQ(GroupSends().size(), 2u);
  const Sent forward = GroupSends()[1];
  EXPECT_EQ(forward.target, kGroupA);
  // A forward is sent as a reply to the master's message, here the one that opened the period.
  EXPECT_EQ(forward.replyTo, "m-start");
  EXPECT_EQ(forward.third, "");
  EXPECT_EQ(forward.content, kGroupFrame);
  // A record reads conversation:message ID:kind under its short ID as the key. The kind is 2 for a
  // group and 1 for a private chat, and it decides which way a later reply goes out.
  EXPECT_EQ(ReadIni("回复ID.ini", "msgid", "1"), "GROUPB00000000000000000000000002:m-user:2");

  // Only the first space after the number separates, so "收到 谢谢" keeps its own space. Two sends
  // follow: the reply into kGroupB, then the confirmation to the master.
  Group(kGroupA, kMaster, "m-reply", "回复1 收到 谢谢");
  ASSERT_EQ(GroupSends().size(), 4u);
  EXPECT_EQ(GroupSends()[2].target, kGroupB);
  EXPECT_EQ(GroupSends()[2].content, "收到 谢谢");
  EXPECT_EQ(GroupSends()[2].replyTo, "m-user");
  EXPECT_EQ(GroupSends()[3].target, kGroupA);
  EXPECT_EQ(GroupSends()[3].replyTo, "m-reply");
  EXPECT_EQ(GroupSends()[3].content, "发送成功\r\n可用「撤回1」来撤回消息");
  const std::string sentId = "sent-5";  // after two binding answers, "开始", the forward and the reply
  // The recall record has the same three fields, but holds the ID of the reply just sent, not that
  // of the message answered.
  EXPECT_EQ(ReadIni("撤回ID.ini", "msgid", "1"), "GROUPB00000000000000000000000002:sent-5:2");

  Group(kGroupA, kMaster, "m-recall", "撤回1");
  // The recall may arrive after the command has returned, so the test waits up to five seconds for
  // it.
  ASSERT_TRUE(host->WaitForCalls(kRecallGroup, 1, 5000));
  EXPECT_EQ(host->CallsTo(kRecallGroup)[0].args, (std::vector<std::string>{kGroupB, sentId}));
  EXPECT_EQ(GroupSends().size(), 4u);  // a recall is not answered

  // The same word closes an open period, and config.ini goes with it.
  Group(kGroupA, kMaster, "m-end", "监控");
  EXPECT_EQ(GroupSends().back().content, "结束");
  EXPECT_EQ(GroupSends().back().replyTo, "m-end");
  EXPECT_FALSE(FileExists(DataFilePath("config.ini")));
  Group(kGroupB, kUser, "m-late", "after");
  // The five are "开始", the forward, the reply, its confirmation and "结束". The late message added
  // none.
  EXPECT_EQ(GroupSends().size(), 5u);
}

TEST_F(Forwarding, PrivateMessagesIntoAGroupPeriodAndGroupMessagesIntoAPrivateOne) {
  Group(kGroupA, kMaster, "m1", "监控");
  Friend(kUser, "p1", "悄悄话");
  ASSERT_EQ(GroupSends().size(), 2u);
  EXPECT_EQ(GroupSends()[1].content, kPrivateFrame);
  // The last field is 1 here: a private message keeps its own kind even when it is forwarded into
  // a group.
  EXPECT_EQ(ReadIni("回复ID.ini", "msgid", "1"), "USER00000000000000000000000000003:p1:1");
  // Closes the group period, so that the next 监控 opens one instead of ending this one.
  Group(kGroupA, kMaster, "m2", "监控");

  host->ClearCalls();
  Friend(kMaster, "p2", "监控");
  EXPECT_EQ(ReadIni("config.ini", "状态", "是否为群组"), "假");
  // In a private period the conversation to forward into is the master's own ID.
  EXPECT_EQ(ReadIni("config.ini", "msg", "from"), kMaster);
  ASSERT_EQ(PrivateSends().size(), 1u);
  EXPECT_EQ(PrivateSends()[0].content, "开始");
  // Short IDs run on across periods. The private message above took 1, so this one gets 2, as
  // kGroupFrameOfAShortSender expects. ClearCalls drops recorded calls, not the record files.
  Group(kGroupB, "u7", "g7", "群里的话");
  ASSERT_EQ(PrivateSends().size(), 2u);
  EXPECT_EQ(PrivateSends()[1].target, kMaster);
  EXPECT_EQ(PrivateSends()[1].replyTo, "p2");
  EXPECT_EQ(PrivateSends()[1].content, kGroupFrameOfAShortSender);
  EXPECT_TRUE(GroupSends().empty());
}

TEST_F(Forwarding, KeepAliveFollowsTheMastersLatestMessageOfTheMatchingKind) {
  Group(kGroupA, kMaster, "m1", "监控");
  Group(kGroupB, kMaster, "m2", "in another group");  // the master, elsewhere: still the new reply-to
  EXPECT_EQ(GroupSends().back().replyTo, "m2");
  Friend(kMaster, "p3", "private words");  // a private message does not keep a group period alive
  EXPECT_EQ(GroupSends().back().replyTo, "m2");
  // Somebody else's message is forwarded but does not become the new reply-to.
  Group(kGroupB, kUser, "u4", "x");
  EXPECT_EQ(GroupSends().back().replyTo, "m2");
  EXPECT_EQ(GroupSends().back().target, kGroupA);
}

TEST_F(Forwarding, CommandsOfOthersAndNearMissesAreForwarded) {
  Group(kGroupA, kMaster, "m1", "监控");
  // Each of these is a command when the master sends it. From kUser they are plain text.
  const std::vector<std::string> contents = {"监控", "回复1 hi", "查询1", "删除所有ID", "撤回1"};
  for (const std::string& content : contents) Group(kGroupB, kUser, "u", content);
  // A leading or trailing space is enough to make the master's own text no command, and it is then
  // forwarded even from the monitoring group itself.
  for (const char* content : {" 监控", "监控 ", " 回复1 x"}) Group(kGroupA, kMaster, "m", content);
  const auto sends = GroupSends();
  // "开始", five command words of another user and three near misses: nine sends.
  ASSERT_EQ(sends.size(), 1u + contents.size() + 3u);
  for (std::size_t i = 1; i < sends.size(); ++i) EXPECT_NE(sends[i].content.find("┃收到群聊消息"), std::string::npos);
  // Had any of the 监控 variants counted as the command, the period would have ended and the file be
  // gone.
  EXPECT_TRUE(FileExists(DataFilePath("config.ini")));
}

TEST_F(Forwarding, EchoCommandsAreNeverForwarded) {
  Group(kGroupA, kMaster, "m1", "监控");
  Group(kGroupB, kUser, "u1", "复读");
  Group(kGroupB, kUser, "u2", "#设置主人 123");
  EXPECT_EQ(GroupSends().size(), 2u);  // "开始" and the wrong-code answer
  EXPECT_EQ(GroupSends()[1].content, "验证码错误");
}

TEST_F(Forwarding, NothingIsForwardedWithoutAPeriod) {
  Group(kGroupB, kUser, "u1", "hello");
  Friend(kUser, "p1", "hello");
  // The list covers every host call, log output included, so the plugin must stay wholly silent
  // here.
  EXPECT_TRUE(host->Calls().empty());
  EXPECT_FALSE(FileExists(DataFilePath("回复ID.ini")));
}

TEST_F(Forwarding, ReplyQueryAndDeleteAllIds) {
  Group(kGroupA, kMaster, "m1", "监控");
  Friend("friend-1", "p1", "hi");     // short ID 1, private
  Group("G9", "u9", "g9", "hello");   // short ID 2, group
  host->ClearCalls();

  struct Case {
    std::string command;
    std::vector<std::string> answers;
  };
  // Two kinds of refusal are told apart. Without text after the number the format is wrong; with
  // text, the ID is what stands before the first space, so "回复 1 x" has an empty ID, not ID 1. A
  // found record is answered with three separate messages.
  const Case cases[] = {
      {"回复", {"格式有误，请重新输入"}},
      {"回复1", {"格式有误，请重新输入"}},
      {"回复1 ", {"格式有误，请重新输入"}},
      {"回复 1 x", {"ID不存在，请重新输入"}},
      {"回复9 x", {"ID不存在，请重新输入"}},
      {"回复0 x", {"ID不存在，请重新输入"}},
      {"回复01 x", {"ID不存在，请重新输入"}},  // passes the range test, names no record
      {"撤回", {"ID不存在，请重新输入"}},
      {"撤回1", {"ID不存在，请重新输入"}},  // nothing was replied yet
      {"查询", {"ID不存在，请重新输入"}},
      {"查询3", {"ID不存在，请重新输入"}},
      {"查询-1", {"ID不存在，请重新输入"}},
      {"查询1", {"消息类型：好友", "好友ID：friend-1", "消息ID：p1"}},
      {"查询2", {"消息类型：群聊", "群聊ID：G9", "消息ID：g9"}},
  };
  for (const Case& c : cases) {
    host->ClearCalls();
    Group(kGroupA, kMaster, "cmd", c.command);
    std::vector<std::string> answers;
    // The whole list is compared, so the number and order of the answers count as well as their
    // text.
    for (const Sent& sent : GroupSends()) answers.push_back(sent.content);
    EXPECT_EQ(answers, c.answers) << c.command;
    EXPECT_TRUE(PrivateSends().empty()) << c.command;
  }

  host->ClearCalls();
  // The first space separates, the second belongs to the text, and the trailing one is dropped: "
  // two spaces" is sent.
  Group(kGroupA, kMaster, "r1", "回复1  two spaces ");
  ASSERT_EQ(PrivateSends().size(), 1u);
  EXPECT_EQ(PrivateSends()[0].target, "friend-1");
  EXPECT_EQ(PrivateSends()[0].replyTo, "p1");
  EXPECT_EQ(PrivateSends()[0].content, " two spaces");
  // The ID of the sent reply depends on how many sends the cases above made, so only the
  // conversation in front and the kind at the end are compared.
  EXPECT_EQ(ReadIni("撤回ID.ini", "msgid", "1").substr(0, 9), "friend-1:");
  EXPECT_EQ(ReadIni("撤回ID.ini", "msgid", "1").back(), '1');

  host->ClearCalls();
  Group(kGroupA, kMaster, "d1", "删除所有ID");
  EXPECT_EQ(GroupSends().back().content, "删除成功");
  EXPECT_FALSE(FileExists(DataFilePath("回复ID.ini")));
  EXPECT_FALSE(FileExists(DataFilePath("撤回ID.ini")));
  // With both files already gone the command still reports success.
  Group(kGroupA, kMaster, "d2", "删除所有ID");
  EXPECT_EQ(GroupSends().back().content, "删除成功");
  // Deleting the IDs leaves the period open, and numbering starts again at 1.
  Group("G9", "u9", "g10", "again");
  EXPECT_NE(GroupSends().back().content.find("┃可用「回复1  xxx」"), std::string::npos);
}

TEST_F(Forwarding, RefusedReplyPassesTheHostsReasonOnAndStoresNothing) {
  Group(kGroupA, kMaster, "m1", "监控");
  Group("G9", "u9", "g9", "hello");
  // Has to come after the forward of g9, because the very next send is the one refused. The notice
  // to the master is the send after that and passes.
  host->FailNextSends(1, "消息被拒绝", "304");
  Group(kGroupA, kMaster, "r1", "回复1 hi");
  EXPECT_EQ(GroupSends().back().content, "发送失败\r\n原因：消息被拒绝\r\n错误码：304");
  EXPECT_FALSE(FileExists(DataFilePath("撤回ID.ini")));

  // A reply that is no JSON counts as sent, with no message ID to recall by:
  // no recall is offered and nothing stored.
  host->QueueSendReply("garbage");
  Group(kGroupA, kMaster, "r2", "回复1 hi");
  EXPECT_EQ(GroupSends().back().content, "发送成功");
  EXPECT_FALSE(FileExists(DataFilePath("撤回ID.ini")));
  host->ClearCalls();
  Group(kGroupA, kMaster, "r3", "撤回1");
  EXPECT_EQ(GroupSends().back().content, "ID不存在，请重新输入");
  // A recall can come late, so an empty list right after the command would prove little.
  SleepMs(200);
  EXPECT_TRUE(host->CallsTo(kRecallGroup).empty());
}

TEST_F(Forwarding, RecallCountsAndHandWrittenRecords) {
  Group(kGroupA, kMaster, "m1", "监控");
  Friend("f1", "p1", "hello");
  Group(kGroupA, kMaster, "r1", "回复1 hi");
  host->ClearCalls();
  struct Case {
    std::string command;
    std::size_t recalls;
  };
  // The second word is how often the recall is made, and a third is ignored. A count that is no
  // number or is negative gives no recall. Record 1 serves all five cases, so recalling does not
  // use it up.
  const Case cases[] = {{"撤回1", 1}, {"撤回1 3", 3}, {"撤回1 3 9", 3}, {"撤回1 abc", 0}, {"撤回1 -2", 0}};
  for (const Case& c : cases) {
    host->ClearCalls();
    Group(kGroupA, kMaster, "c", c.command);
    if (c.recalls > 0) {
      ASSERT_TRUE(host->WaitForCalls(kRecallPrivate, c.recalls, 5000)) << c.command;
    }
    // Leaves time for a call too many. For "撤回1 3" the wait above ends at the third call, and a
    // fourth would show up here.
    SleepMs(150);
    EXPECT_EQ(host->CallsTo(kRecallPrivate).size(), c.recalls) << c.command;
    // A bad count is passed over in silence, unlike an unknown ID, which gets an answer.
    EXPECT_TRUE(GroupSends().empty()) << c.command;
  }

  // A record written by hand with too few fields names nothing; the file stays as it was.
  WriteIni("撤回ID.ini", "msgid", "2", "only-one-field");
  const std::string before = ReadFileText(DataFilePath("撤回ID.ini"));
  host->ClearCalls();
  Group(kGroupA, kMaster, "c", "撤回2");
  EXPECT_EQ(GroupSends().back().content, "ID不存在，请重新输入");
  EXPECT_EQ(ReadFileText(DataFilePath("撤回ID.ini")), before);
}

TEST_F(Forwarding, ManyHostThreadsForwardingAtOnceGetDistinctConsecutiveIds) {
  Group(kGroupA, kMaster, "m1", "监控");
  constexpr int kThreads = 8, kEach = 25;
  static const std::string kHidden = "-0000000000";  // the last 11 characters, which a frame leaves out
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. kHidden is static
    // and needs no capture.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread 3, message 17 gives the tag "3-17", group "G3-17-0000000000" and message
        // "m-3-17", so every record is unique and can be traced back to its frame.
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        host->GroupMessage("G" + tag + kHidden, "u", "m-" + tag, "x");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> records;
  // IDs 1 to 200 must all exist, their records must all differ, and 201 must be empty. Together
  // this rules out gaps, overwritten records and extra ones.
  for (int id = 1; id <= kThreads * kEach; ++id) {
    const std::string record = ReadIni("回复ID.ini", "msgid", std::to_string(id));
    ASSERT_FALSE(record.empty()) << "short ID " << id;
    records.insert(record);
  }
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(ReadIni("回复ID.ini", "msgid", std::to_string(kThreads * kEach + 1)), "");
  // Each frame shows the ID of its own message's record: each message comes
  // from a group of its own, which the frame names and the record holds.
  std::set<std::string> shown;
  const std::string hintStart = "「回复", sourceStart = "┃消息来源：\r\n";
  for (const Sent& sent : GroupSends()) {
    const std::size_t hint = sent.content.find(hintStart);
    // Skips the "开始" answer, which carries no reply hint.
    if (hint == std::string::npos) continue;
    const std::size_t idAt = hint + hintStart.size();
    // The ID runs up to the next space: "「回复17  xxx」" gives "17".
    const std::string id = sent.content.substr(idAt, sent.content.find(' ', idAt) - idAt);
    // "┃G<thread>-<i>..."
    const std::size_t sourceAt = sent.content.find(sourceStart) + sourceStart.size() + std::string("┃").size();
    const std::string group = sent.content.substr(sourceAt, sent.content.find("...", sourceAt) - sourceAt);
    // The frame shows "G3-17", so the record must be "G3-17-0000000000:m-3-17:2": the hidden tail
    // is put back, and substr(1) drops the G to give the message's tag.
    EXPECT_EQ(ReadIni("回复ID.ini", "msgid", id), group + kHidden + ":m-" + group.substr(1) + ":2") << "short ID " << id;
    shown.insert(id);
  }
  EXPECT_EQ(shown.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(Forwarding, BadContentIsForwardedWithoutHarm) {
  Group(kGroupA, kMaster, "m1", "监控");
  const std::string megabyte(1 << 20, 'a');
  // Bytes that form no valid GBK text: a lead byte followed by a space, 0xFF, which starts no
  // character, and a lead byte at the very end. They must come through unchanged.
  const std::string invalidGbk = "\x81\x20\xFF\xFF\x80 tail \xFE";
  Group(kGroupB, kUser, "u1", megabyte);
  Group(kGroupB, kUser, "u2", invalidGbk);
  Friend(kUser, "u3", std::string("\xB0", 1));  // a lead byte with nothing after it
  ASSERT_EQ(GroupSends().size(), 4u);
  // The full megabyte has to be in the frame, not a shortened form.
  EXPECT_NE(GroupSends()[1].content.find(megabyte), std::string::npos);
  EXPECT_NE(GroupSends()[2].content.find(invalidGbk), std::string::npos);
  EXPECT_EQ(ReadIni("回复ID.ini", "msgid", "3"), kUser + ":u3:1");
}

TEST_F(Forwarding, IdsHoldingLineBreaksNeverPlantKeysInTheRecordFiles) {
  Group(kGroupA, kMaster, "m1", "监控");
  // A message ID with a line break is forwarded, but nothing that could not be
  // stored is offered to reply to.
  Group("G9", "u9", "g9\r\n5=planted:2", "hello");
  EXPECT_EQ(GroupSends().back().content,
            "───────────────\r\n"
            "┃收到群聊消息\r\n"
            "───────────────\r\n"
            "┃消息来源：\r\n"
            "┃...\r\n"
            "┃消息触发者：┃...\r\n"
            "───────────────\r\n"
            "┃消息内容：hello\r\n"
            "───────────────\r\n"
            "┃此消息未能保存短ID，无法回复\r\n"
            "───────────────");
  // Written as it stands, the ID would have put a line "5=planted:2" into the file, which reads as
  // a record for short ID 5.
  EXPECT_FALSE(FileExists(DataFilePath("回复ID.ini")));
  EXPECT_EQ(host->CallsTo("输出日志").back().args[0], "「Lumaret」回复ID.ini 保存失败（错误 13）");

  Group("G9", "u9", "g10", "hello again");
  // Queued after the forward, since the next send takes it. The JSON escapes decode to a real CR
  // LF inside the returned message ID.
  host->QueueSendReply("{\"id\":\"s1\\r\\n7=planted:2\"}");
  // Short ID 1 is g10: the message that could not be stored used up no number.
  Group(kGroupA, kMaster, "r1", "回复1 hi");
  EXPECT_EQ(GroupSends().back().content, "发送成功");
  EXPECT_FALSE(FileExists(DataFilePath("撤回ID.ini")));
  Group(kGroupA, kMaster, "r2", "回复1 again");
  EXPECT_EQ(GroupSends().back().content, "发送成功\r\n可用「撤回1」来撤回消息");
  // sent-7 comes after two binding answers, "开始", two forwards and the first confirmation. The
  // reply with the queued answer took no number. The exact file text shows that no other line got
  // in.
  EXPECT_EQ(ReadFileText(DataFilePath("撤回ID.ini")), "[msgid]\r\n1=G9:sent-7:2\r\n");
}

TEST_F(Forwarding, AReplyWithoutAMessageIdOffersNoRecall) {
  Group(kGroupA, kMaster, "m1", "监控");
  Group("G9", "u9", "g9", "hello");
  // The platform took it but named no message: there is nothing to recall.
  for (const char* reply : {"{\"id\":\"\"}", "{}", ""}) {
    // The three cases are an empty id, an object without one, and an empty reply. Each counts as
    // sent.
    host->QueueSendReply(reply);
    Group(kGroupA, kMaster, "r1", "回复1 hi");
    EXPECT_EQ(GroupSends().back().content, "发送成功") << reply;
    EXPECT_FALSE(FileExists(DataFilePath("撤回ID.ini"))) << reply;
  }
  Group(kGroupA, kMaster, "r2", "撤回1");
  EXPECT_EQ(GroupSends().back().content, "ID不存在，请重新输入");
  EXPECT_TRUE(host->CallsTo(kRecallGroup).empty());
  // The next reply with an id gets the first recall number.
  Group(kGroupA, kMaster, "r3", "回复1 again");
  // The three replies without an ID used up no recall number, so this one gets 1.
  EXPECT_EQ(GroupSends().back().content, "发送成功\r\n可用「撤回1」来撤回消息");
}

TEST_F(Forwarding, TheMastersMessagesKeepThePeriodAliveWithoutNewThreads) {
  Group(kGroupA, kMaster, "m1", "监控");
  // Counted once the period is open, so threads that belong to the period are in the baseline and
  // only those added by later messages would show.
  const int threads = HostSimulator::ThreadCount();
  for (int i = 0; i < 30; ++i) Group(kGroupA, kMaster, "k" + std::to_string(i), "still here");
  EXPECT_EQ(HostSimulator::ThreadCount(), threads);
}

// No master is bound here, so each test goes through the binding itself.
class BindingTest : public PluginTest {};

TEST_F(BindingTest, CodeGoesToTheConsoleAndOnlyItsDigestIsStored) {
  Group("G1", "U1", "m1", "#设置主人");
  const auto log = host->CallsTo(kOutputLog);
  ASSERT_EQ(log.size(), 1u);
  const std::string code = host->LatestConsoleCode();
  ASSERT_EQ(code.size(), 10u);
  EXPECT_EQ(log[0].args[0], "「Lumaret」验证码：" + code);
  // The group form of this answer starts with a line break, while the private form further down
  // does not.
  EXPECT_EQ(GroupSends().back().content, "\r\n请发送控制台验证码\r\n插件：Lumaret\r\n格式：#设置主人 + 验证码");
  const std::string stored = ReadIni("主人.ini", "验证码", "验证码");
  // 64 lowercase hex characters, where the code itself has 10. The code must not appear anywhere
  // in the file.
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ReadFileText(DataFilePath("主人.ini")).find(code), std::string::npos);
  // Only these two bits are compared: hidden must be set and read-only clear. Other attributes,
  // such as archive, don't matter.
  EXPECT_EQ(FileAttributes(DataFilePath("主人.ini")) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY),
            static_cast<unsigned long>(FILE_ATTRIBUTE_HIDDEN));

  Friend("U9", "p1", "#设置主人");
  EXPECT_EQ(PrivateSends().back().content, "请发送控制台验证码\r\n插件：Lumaret\r\n格式：#设置主人 + 验证码");
}

TEST_F(BindingTest, AttemptsWithSpacesOtherSendersAndStaleCodes) {
  Group("G1", "U1", "m1", "#设置主人");
  const std::string first = host->LatestConsoleCode();
  Group("G1", "U1", "m2", "#设置主人");
  const std::string second = host->LatestConsoleCode();
  // If both codes were equal, the check that the first is out of date would mean nothing.
  ASSERT_NE(first, second);

  Group("G1", "U1", "m3", "#设置主人 " + first);
  EXPECT_EQ(GroupSends().back().content, "验证码错误");
  // Trailing spaces make this an attempt with an empty code, not a request for a new one, so the
  // second code stays valid.
  Group("G1", "U1", "m4", "#设置主人   ");
  EXPECT_EQ(GroupSends().back().content, "验证码错误");
  Group("G1", "U1", "m5", "#设置主人" + second.substr(0, 9));
  EXPECT_EQ(GroupSends().back().content, "验证码错误");

  // Spread over half- and full-width spaces, from someone else, privately: accepted.
  std::string spaced = "#设置主人　";
  // Puts a space after every digit, which must all be removed before comparing. The three failed
  // attempts above have not used up the code.
  for (char digit : second) spaced += std::string(1, digit) + " ";
  Friend("U2", "p1", spaced);
  EXPECT_EQ(PrivateSends().back().content, "设置主人成功");
  // The master is whoever sends the right code, not U1, who asked for it.
  EXPECT_EQ(ReadIni("主人.ini", "主人", "主人"), "U2");
  EXPECT_EQ(ReadIni("主人.ini", "验证码", "验证码"), "");

  // The code is used up; the master stays.
  Friend("U3", "p2", "#设置主人" + second);
  EXPECT_EQ(PrivateSends().back().content, "验证码错误");
  Friend("U2", "p3", "监控");
  EXPECT_EQ(PrivateSends().back().content, "开始");
  EXPECT_EQ(ReadIni("主人.ini", "主人", "主人"), "U2");
}

TEST_F(BindingTest, AStoredPlainCodeStillBindsAndALeadingZeroCounts) {
  Group("G1", "U1", "m1", "#设置主人");  // creates the hidden file
  WriteIni("主人.ini", "验证码", "验证码", "0123456789");
  // The code is compared as text. As numbers, 123456789 and 0123456789 would be equal.
  Group("G1", "U1", "m2", "#设置主人123456789");
  EXPECT_EQ(GroupSends().back().content, "验证码错误");
  Group("G1", "U1", "m3", "#设置主人0123456789");
  EXPECT_EQ(GroupSends().back().content, "设置主人成功");
  // After a restart the binding has to come from 主人.ini, so a master kept only in memory would
  // fail here.
  host->Uninit();
  host->Init();
  host->Enable();
  host->ClearCalls();
  Group("G1", "U1", "m4", "监控");
  EXPECT_EQ(GroupSends().back().content, "开始");
}

TEST_F(BindingTest, CodesAreNotPredictable) {
  std::set<std::string> codes;
  // A repeated code would leave the set smaller than 20. Among 20 random ten-digit codes there are
  // 190 pairs, so a chance repeat has odds of about 2 in 100 million.
  for (int i = 0; i < 20; ++i) {
    Group("G1", "U1", "m" + std::to_string(i), "#设置主人");
    codes.insert(host->LatestConsoleCode());
  }
  EXPECT_EQ(codes.size(), 20u);  // same requester within the same second
}

}  // namespace
}  // namespace e2e
