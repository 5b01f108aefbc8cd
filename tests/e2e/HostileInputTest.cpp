// What the host or the platform hands in that must not reach the data files or
// be called: IDs holding CR LF, and host table addresses that are no code; and
// record files in forms that people and other tools leave.
#include <windows.h>

#include <cstring>
#include <memory>

#include "PluginFixture.h"

namespace e2e {
namespace {

const char* const kInteraction = "INTERACTION_CREATE";

std::string Json(const std::string& escapedId) { return "{\"id\":\"" + escapedId + "\",\"type\":1}"; }

class HostileInput : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    BindMaster("M1");
  }
};

TEST_F(HostileInput, ACaptureWhoseIdHoldsALineBreakIsNotTaken) {
  Group("G1", "M1", "m1", "无艾特复读");
  ASSERT_EQ(ReadIni("复读.ini", "无艾特复读", "状态"), "真");
  host->ClearCalls();
  struct Case {
    const char* name;
    std::string conversation, jsonId;
  };
  const Case cases[] = {
      {"CR LF in the id", "G2", "cb\\r\\n[planted]\\r\\n状态=真"},
      {"LF in the id", "G2", "cb\\n回调ID=x"},
      {"CR LF in the group", "G2\r\n[planted]\r\nx=1", "cb-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host->Event(kInteraction, c.conversation, "M1", "e1", "艾特", Json(c.jsonId)), 0) << c.name;
    EXPECT_TRUE(host->CallsTo(kAnswer).empty()) << c.name;
    const std::string file = ReadFileText(DataFilePath("复读.ini"));
    EXPECT_EQ(file.find("planted"), std::string::npos) << c.name << ": " << file;
    EXPECT_EQ(ReadIni("复读.ini", "无艾特复读", "状态"), "真") << c.name << ": still armed";
    EXPECT_EQ(ReadIni("复读.ini", "无艾特复读", "回调ID"), "") << c.name;
  }
  // A clean one is captured as ever.
  EXPECT_EQ(host->Event(kInteraction, "G2", "M1", "e2", "艾特", Json("cb-2")), 1);
  EXPECT_EQ(ReadIni("复读.ini", "无艾特复读", "回调ID"), "cb-2");
}

TEST_F(HostileInput, AConversationIdWithALineBreakOpensNoPeriod) {
  Group("G1\r\n[msg]\r\nfrom=G9", "M1", "m1", "监控");
  EXPECT_FALSE(FileExists(DataFilePath("config.ini")));
  Group("G1", "U2", "m2", "hello");
  EXPECT_TRUE(GroupSends().empty() || GroupSends().back().content.find("hello") == std::string::npos);
}

TEST_F(HostileInput, RecordFilesWithAByteOrderMarkServeForwardsRepliesAndQueries) {
  std::string text = "\xEF\xBB\xBF[msgid]\r\n";
  for (int i = 1; i <= 20000; ++i) text += std::to_string(i) + "=G" + std::to_string(i) + ":m" + std::to_string(i) + ":2\r\n";
  WriteFileText(DataFilePath("回复ID.ini"), text);
  Group("GM", "M1", "start", "监控");
  for (int i = 0; i < 3; ++i) {
    host->ClearCalls();
    Group("GB", "U2", "fresh" + std::to_string(i), "今天天气不错");
    ASSERT_FALSE(GroupSends().empty());
    EXPECT_NE(GroupSends().back().content.find("回复" + std::to_string(20001 + i) + "  xxx"), std::string::npos);
  }
  host->ClearCalls();
  Group("GM", "M1", "q1", "查询20002");
  ASSERT_EQ(GroupSends().size(), 3u);
  EXPECT_EQ(GroupSends()[2].content, "消息ID：fresh1");
  host->ClearCalls();
  Group("GM", "M1", "q2", "查询777");
  ASSERT_EQ(GroupSends().size(), 3u);
  EXPECT_EQ(GroupSends()[1].content, "群聊ID：G777");
  host->ClearCalls();
  Group("GM", "M1", "r1", "回复20003 收到");
  ASSERT_FALSE(GroupSends().empty());
  EXPECT_EQ(GroupSends()[0].target, "GB");
  EXPECT_EQ(GroupSends()[0].replyTo, "fresh2");
  // The mark and every record are still there, as the profile functions read them.
  const std::string after = ReadFileText(DataFilePath("回复ID.ini"));
  EXPECT_EQ(after.substr(0, text.size()), text);
  EXPECT_EQ(ReadIni("回复ID.ini", "msgid", "20001"), "GB:fresh0:2");
}

// The host table, every function at an address that is no code.
class BadHostAddresses : public ::testing::Test {
protected:
  void SetUp() override { WipeDataFolder(); }
  void TearDown() override {
    if (host) {
      host->Uninit();
      host->Unload();
    }
    WipeDataFolder();
  }
  std::unique_ptr<HostSimulator> host;
};

std::string TableAt(const std::string& address) {
  std::string table = "{";
  for (const std::string& name : HostSimulator::HostFunctionNames()) {
    if (table.size() > 1) table += ",";
    table += "\"" + name + "\":" + address;
  }
  return table + "}";
}

// Breakpoint bytes: calling into them would end the process.
unsigned char breakpoints[64];

TEST_F(BadHostAddresses, CountAsMissingAndAreNeverCalled) {
  std::memset(breakpoints, 0xCC, sizeof breakpoints);
  std::unique_ptr<unsigned char[]> heap(new unsigned char[4096]);
  std::memset(heap.get(), 0xCC, 4096);
  unsigned char stack[64];
  std::memset(stack, 0xCC, sizeof stack);
  void* reserved = VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  void* freed = VirtualAlloc(nullptr, 65536, MEM_COMMIT, PAGE_EXECUTE_READ);
  VirtualFree(freed, 0, MEM_RELEASE);
  const auto text = [](const void* p) { return std::to_string(reinterpret_cast<std::uintptr_t>(p)); };
  const std::string addresses[] = {
      "9223372036854775807",  // low 32 bits 0xFFFFFFFF
      "4294967295",           "4294967296",  // 2^32: low bits 0
      "1",                    "65536",
      text(breakpoints),      text(heap.get()), text(stack),
      text(reserved),         text(freed),
      "2147483648",  // above the user address space of a 32-bit process
  };
  for (const std::string& address : addresses) {
    host = std::make_unique<HostSimulator>();
    ASSERT_TRUE(host->Load("Lumaret.dll"));
    ASSERT_EQ(host->Init(TableAt(address)), 1) << address;
    host->Enable();
    EXPECT_EQ(host->GroupMessage("G1", "U1", "m1", "#设置主人"), 0) << address;  // would print the code
    EXPECT_EQ(host->GroupMessage("G1", "U1", "m2", "复读 hi"), 0) << address;
    EXPECT_EQ(host->Event(kInteraction, "G1", "U1", "e1", "测试", Json("x")), 0) << address;
    EXPECT_TRUE(host->Calls().empty()) << address;
    host->Uninit();
    host->Unload();
    host.reset();
  }
  VirtualFree(reserved, 0, MEM_RELEASE);
  // The simulator's own functions are code and are called.
  host = std::make_unique<HostSimulator>();
  ASSERT_TRUE(host->Load("Lumaret.dll"));
  ASSERT_EQ(host->Init(), 1);
  host->Enable();
  host->GroupMessage("G1", "U1", "m1", "#设置主人");
  EXPECT_EQ(host->LatestConsoleCode().size(), 10u);
}

}  // namespace
}  // namespace e2e
