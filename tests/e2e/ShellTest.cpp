// The plugin's exports and host bridge, driven as the host drives them.
#include <windows.h>

#include <cstring>

#include "PluginFixture.h"

namespace e2e {
namespace {

// Loads the real plugin DLL into a simulated host, makes the calls a host would make, and judges
// the plugin by the recorded host calls, the buffers it filled and the files it left. Tests on
// this fixture start with a loaded but uninitialised plugin, so each decides whether, when and
// with what table Init runs. Tests on PluginTest call no Init before their first message. The
// fixtures derived from it override Options() to change how host functions are offered, while the
// messages stay the same.
class FreshPlugin : public ::testing::Test {
protected:
  void SetUp() override {
    WipeDataFolder();
    host = std::make_unique<HostSimulator>();
    ASSERT_TRUE(host->Load("Lumaret.dll"));
  }
  // Runs after tests that never called Init as well, so Uninit has to cope with that. It comes
  // before Unload because it is a call into the DLL.
  void TearDown() override {
    host->Uninit();
    host->Unload();
  }
  std::unique_ptr<HostSimulator> host;
};

TEST_F(FreshPlugin, InitWritesNameAndDescriptionAndNothingBeyondTheirZeroByte) {
  ASSERT_EQ(host->Init(), 1);
  EXPECT_EQ(host->PluginNameFromInit(), "Lumaret");
  EXPECT_EQ(host->PluginDescriptionFromInit(), "接收群聊及好友消息并转发到主人");
  // 15 Chinese characters at two GBK bytes each make 30, so the zero byte sits at index 30 and the
  // first untouched byte at 31. For the seven letters of the name these are 7 and 8.
  EXPECT_EQ(host->PluginDescriptionFromInit().size(), 30u);
  EXPECT_EQ(host->NameBuffer()[7], 0);
  EXPECT_EQ(host->DescriptionBuffer()[30], 0);
  for (int i = 8; i < 256; ++i) ASSERT_EQ(host->NameBuffer()[i], 0xCC) << "name byte " << i;
  for (int i = 31; i < 256; ++i) ASSERT_EQ(host->DescriptionBuffer()[i], 0xCC) << "description byte " << i;
  EXPECT_TRUE(host->BufferGuardIntact());
}

// Parsing is what counts, not usefulness: "[1,2]" names no function and is still accepted, and
// empty or null text counts as acceptable too. Only text that is broken or cut off gives 0. The
// name is expected after a refusal as well.
TEST_F(FreshPlugin, InitAcceptsWhatParsesAndRefusesTheRest) {
  struct Case {
    const char* json;
    int expected;
  };
  const Case cases[] = {{"", 1}, {"{}", 1}, {"[1,2]", 1}, {"not json", 0}, {"{\"a\":", 0}, {nullptr, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(host->InitRaw(c.json), c.expected) << (c.json ? c.json : "(null)");
    EXPECT_EQ(host->PluginNameFromInit(), "Lumaret");
  }
}

TEST_F(FreshPlugin, HostileTablesAreRefusedOrReadWithoutHarm) {
  // Unclosed, so it must be refused; the balanced form must be accepted, so depth alone is no
  // reason to refuse. A parser that recursed once per bracket could run out of stack at 300,000
  // levels.
  const std::string deep(300000, '[');
  const std::string balanced = deep + std::string(300000, ']');
  const std::string huge = "{\"x\":\"" + std::string(1 << 20, 'a') + "\"}";
  EXPECT_EQ(host->Init(deep), 0);
  EXPECT_EQ(host->Init(balanced), 1);
  EXPECT_EQ(host->Init(huge), 1);
  // 0xB0 is a GBK lead byte, but the quote after it is no valid trail byte. A parser that took the
  // two as one character would miss the end of the name and refuse the table.
  EXPECT_EQ(host->Init(std::string("{\"\xB0") + "\":1}"), 1);  // invalid GBK in a name
  EXPECT_EQ(host->Init(), 1);
  host->Enable();
  host->GroupMessage("G1", "U1", "m1", "#设置主人");
  EXPECT_EQ(host->CallsTo(kOutputLog).size(), 1u);  // the last table is the one in use
}

// Uses the message that elsewhere yields a console log and a group answer, so an empty call list
// shows that no function was taken from the broken table.
TEST_F(FreshPlugin, RefusedTableLeavesEveryHostFunctionMissing) {
  ASSERT_EQ(host->Init("{\"a\":"), 0);
  host->Enable();
  host->GroupMessage("G1", "U1", "m1", "#设置主人");
  EXPECT_TRUE(host->Calls().empty());
}

TEST_F(FreshPlugin, VersionIsAnsweredBeforeInitAndAfter) {
  EXPECT_EQ(host->GetPluginVersion(), "1.1.0");
  host->Init();
  EXPECT_EQ(host->GetPluginVersion(), "1.1.0");
  EXPECT_EQ(host->GetPluginVersion(), "1.1.0");
}

TEST_F(FreshPlugin, CallbacksBeforeInitDoNothingAndTouchNoFile) {
  EXPECT_EQ(host->GroupMessage("G1", "U1", "m1", "#设置主人"), 0);
  EXPECT_EQ(host->FriendMessage("U1", "m1", "监控"), 0);
  EXPECT_EQ(host->Event("INTERACTION_CREATE", "G1", "U1", "e1", "测试", "{\"id\":\"x\"}"), 0);
  host->Uninit();
  EXPECT_TRUE(host->Calls().empty());
  // Means something only because the run starts without the folder, which the wipe in SetUp has to
  // ensure.
  EXPECT_FALSE(FileExists(DataFolder()));
}

TEST_F(FreshPlugin, EnableCreatesTheDataFolderUnderTheHostsFolder) {
  host->Init();
  // Init alone must leave the disk untouched; the folder appears with Enable.
  EXPECT_FALSE(FileExists(DataFolder()));
  host->Enable();
  EXPECT_TRUE(FileExists(DataFolder()));
  host->Enable();  // again, with the folder there
  EXPECT_TRUE(FileExists(DataFolder()));
}

TEST_F(PluginTest, NullTextArgumentsCountAsEmptyTexts) {
  EXPECT_EQ(host->GroupMessageRaw({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}), 0);
  EXPECT_EQ(host->FriendMessageRaw({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}), 0);
  EXPECT_EQ(host->EventRaw({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}), 0);
  EXPECT_EQ(host->GuildMessageRaw({}), 0);
  EXPECT_TRUE(host->Calls().empty());

  // A command among null texts is still understood, and answered with empty texts, never null pointers.
  EXPECT_EQ(host->GroupMessageRaw({nullptr, nullptr, nullptr, nullptr, "#设置主人", nullptr, nullptr, nullptr}), 0);
  const auto sends = host->CallsTo(kSendGroup);
  ASSERT_EQ(sends.size(), 1u);
  ASSERT_EQ(sends[0].args.size(), 4u);
  // An empty text and a null pointer look the same in args, so the null flags are checked
  // separately.
  for (bool wasNull : sends[0].argWasNull) EXPECT_FALSE(wasNull);
  EXPECT_EQ(sends[0].args[0], "");
  EXPECT_EQ(sends[0].args[2], "");
}

// The text is the command that opens a period when the master sends it in a group. Neither an
// answer nor a config.ini may result from it here.
TEST_F(PluginTest, GuildMessagesAreIgnored) {
  BindMaster("U1");
  EXPECT_EQ(host->GuildMessage({"a", "G1", "U1", "m1", "监控", "x", "y", "z", "w", "v"}), 0);
  EXPECT_TRUE(host->Calls().empty());
  EXPECT_FALSE(FileExists(DataFilePath("config.ini")));
}

TEST_F(PluginTest, DisableChangesNothing) {
  BindMaster("U1");
  host->Disable();
  Group("G1", "U1", "m1", "监控");
  ASSERT_EQ(GroupSends().size(), 1u);
  EXPECT_EQ(GroupSends()[0].content, "开始");
}

// The first half shows that the binding comes back from 主人.ini after Uninit and Init. The second
// shows that Enable reads the file anew and drops a master it no longer finds, even without an
// Uninit in between.
TEST_F(PluginTest, EnableRestoresTheBoundMasterAndForgetsAMissingOne) {
  BindMaster("U1");
  host->Uninit();
  host->Init();
  host->Enable();
  Group("G1", "U1", "m1", "监控");
  ASSERT_EQ(GroupSends().size(), 1u);
  EXPECT_EQ(GroupSends()[0].content, "开始");
  // Ends the period opened above. Were it still on, the last message would be forwarded and the
  // final check would fail.
  Group("G1", "U1", "m2", "监控");

  host->ClearCalls();
  // DeleteFileA refuses a read-only file, so the attributes are reset first.
  SetFileAttributesA(DataFilePath("主人.ini").c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(DataFilePath("主人.ini").c_str());
  host->Enable();
  Group("G1", "U1", "m3", "监控");  // nobody is master now: forwarded, but no period is on
  EXPECT_TRUE(GroupSends().empty());
}

TEST_F(PluginTest, UninitWithNothingPendingReportsNothing) {
  host->Uninit();
  host->Uninit();
  EXPECT_TRUE(host->Calls().empty());
}

// Every host function offered as cdecl: the plugin's calls must leave the stack
// as they found it, or the process would crash in the next few calls.
class CdeclHost : public PluginTest {
protected:
  HostOptions Options() const override {
    HostOptions options;
    options.allCdecl = true;
    return options;
  }
};

// Seven group sends are expected: 开始, the frame for "hello", "hi" into G2, the confirmation of
// that reply, and three echo copies. The waits are needed because recall and echo may finish after
// the callback has returned. The recalled "hi" is third in the list but carries the ID sent-5, as
// sends made while binding were numbered before BindMaster cleared the list.
TEST_F(CdeclHost, EveryCallPathWorksWithCallerCleanup) {
  BindMaster("U1");
  Group("G1", "U1", "m1", "监控");
  Group("G2", "U2", "m2", "hello");
  Group("G1", "U1", "m3", "回复1 hi");
  Group("G1", "U1", "m4", "撤回1");
  Group("G1", "U1", "m5", "复读 x 3");
  ASSERT_TRUE(host->WaitForCalls(kRecallGroup, 1, 5000));
  ASSERT_TRUE(host->WaitForCalls(kSendGroup, 7, 5000));
  const auto sends = GroupSends();
  EXPECT_EQ(sends[0].content, "开始");
  EXPECT_EQ(sends[2].target, "G2");
  EXPECT_EQ(sends[2].content, "hi");
  EXPECT_EQ(host->CallsTo(kRecallGroup)[0].args, (std::vector<std::string>{"G2", "sent-5"}));
}

class MixedConventions : public PluginTest {
protected:
  HostOptions Options() const override {
    HostOptions options;
    options.cdeclOnes = {"发送群消息", "撤回群聊消息"};
    return options;
  }
};

// One message makes the plugin call both kinds in the same callback: the console log is stdcall,
// the group answer cdecl. Treating both alike would unbalance the stack on one of them.
TEST_F(MixedConventions, StdcallAndCdeclFunctionsSideBySide) {
  BindMaster("U1");
  EXPECT_EQ(host->CallsTo(kOutputLog).size(), 0u);  // cleared by BindMaster
  Group("G1", "U1", "m1", "#设置主人");
  EXPECT_EQ(host->CallsTo(kOutputLog).size(), 1u);
  EXPECT_EQ(GroupSends().size(), 1u);
}

class HostWithoutSends : public PluginTest {
protected:
  HostOptions Options() const override {
    HostOptions options;
    options.leftOut = {"发送群消息", "输出日志"};
    return options;
  }
};

TEST_F(HostWithoutSends, MissingFunctionsAreSkippedAndTheRestStillWork) {
  Group("G1", "U1", "m1", "#设置主人");  // neither console nor group answer exists
  EXPECT_TRUE(host->Calls().empty());
  // The code is stored although it could be shown nowhere, so a missing function does not stop the
  // steps around it.
  EXPECT_NE(ReadIni("主人.ini", "验证码", "验证码"), "");
  Friend("U1", "m2", "#设置主人");
  EXPECT_EQ(PrivateSends().size(), 1u);
}

}  // namespace
}  // namespace e2e
