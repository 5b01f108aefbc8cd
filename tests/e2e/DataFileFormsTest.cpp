// The data files in the forms other programs leave them: written by hand, by
// Notepad, torn by a power cut, held open by a scanner, made read-only, edited
// behind the plugin's back at the size where a whole-file pass would show.
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "PluginFixture.h"

namespace e2e {
namespace {

const std::string kMaster = "MASTER0000000000001";
const std::string kHome = "GROUPHOME000000000000000000001";
const std::string kOther = "GROUPOTHER0000000000000000002";
const char* const kReplyIds = "回复ID.ini";
const char* const kMuteFile = "屏蔽.ini";
const char* const kMark = "\xEF\xBB\xBF";
const char* const kNotStored = "┃此消息未能保存短ID，无法回复";

// The value record n of the big files holds.
std::string BigRecord(std::size_t n) { return "GROUP" + std::to_string(n % 97) + ":MSG" + std::to_string(n) + ":2"; }

// Writes a record file of count records in pieces, never whole in memory.
void WriteBigFile(const std::string& path, std::size_t count, const char* lineEnd, const std::string& before,
                  const std::string& after) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::string piece = before + "[msgid]" + lineEnd;
  DWORD written = 0;
  for (std::size_t n = 1; n <= count; ++n) {
    piece += std::to_string(n) + "=" + BigRecord(n) + lineEnd;
    if (piece.size() > (1u << 20) || n == count) {
      if (n == count) piece += after;
      WriteFile(file, piece.data(), static_cast<DWORD>(piece.size()), &written, nullptr);
      piece.clear();
    }
  }
  CloseHandle(file);
}

// Every line of the file, in order, handed over in pieces: the checks of big files.
void ForEachLine(const std::string& path, const std::function<void(const std::string&)>& line) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::string buffer(1 << 20, '\0'), carry;
  DWORD read = 0;
  while (ReadFile(file, &buffer[0], static_cast<DWORD>(buffer.size()), &read, nullptr) && read > 0) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < read; ++i) {
      if (buffer[i] != '\n' && buffer[i] != '\r') continue;
      carry.append(buffer, start, i - start);
      if (!carry.empty()) line(carry);
      carry.clear();
      start = i + 1;
    }
    carry.append(buffer, start, read - start);
  }
  if (!carry.empty()) line(carry);
  CloseHandle(file);
}

unsigned long long SizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Holds a file open for a while, as a virus scanner or the search indexer does.
class Holder {
public:
  Holder(const std::string& path, DWORD share, unsigned ms) {
    handle_ = CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << path;
    if (ms) {
      releaser_ = std::thread([this, ms] {
        Sleep(ms);
        Release();
      });
    }
  }
  ~Holder() {
    if (releaser_.joinable()) releaser_.join();
    Release();
  }
  void Release() {
    HANDLE handle = handle_.exchange(INVALID_HANDLE_VALUE);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }

private:
  std::atomic<HANDLE> handle_{INVALID_HANDLE_VALUE};
  std::thread releaser_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class DataFileForms : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    BindMaster(kMaster);
    Group(kHome, kMaster, "m-start", "监控");
    host->ClearCalls();
  }
  // A message forwarded to the master: the frame's last line but one (the hint, or why there is none).
  std::string Forward(const std::string& group, const std::string& messageId) {
    Group(group, "USER-1", messageId, "text " + messageId);
    const std::string frame = GroupSends().back().content;
    const std::size_t end = frame.rfind("\r\n");
    const std::size_t start = frame.rfind("\r\n", end - 1);
    return frame.substr(start + 2, end - start - 2);
  }
  static std::string Hint(const std::string& id) { return "┃可用「回复" + id + "  xxx」来回复"; }
  std::string Ask(const std::string& command) {
    const std::size_t before = GroupSends().size();
    Group(kHome, kMaster, "ask-" + std::to_string(++asked_), command);
    const std::vector<Sent> sends = GroupSends();
    return sends.size() > before ? sends.back().content : "<no answer>";
  }
  std::vector<std::string> ConsoleLines() const {
    std::vector<std::string> lines;
    for (const HostCall& call : host->CallsTo(kOutputLog)) lines.push_back(call.args.at(0));
    return lines;
  }
  int asked_ = 0;
};

// At sizes where a whole-file pass per store, or a profile-function write,
// would lose records or take seconds: the first store keeps every record, and
// the one after it is a plain append.
TEST_F(DataFileForms, LargeRecordFilesInEveryFormKeepEveryRecord) {
  constexpr std::size_t kRecords = 5000000;
  struct Case {
    const char* name;
    const char* lineEnd;
    std::string after;
    const char* firstId;  // the key scan counts a last line without CR LF as one key more
  };
  const Case cases[] = {
      {"LF line ends", "\n", "", "5000002"},
      {"a section after it", "\r\n", "[other]\r\nkept=yes\r\n", "5000001"},
  };
  for (const Case& c : cases) {
    const std::string path = DataFilePath(kReplyIds);
    WriteBigFile(path, kRecords, c.lineEnd, "", c.after);
    ASSERT_EQ(Forward(kOther, "big-1"), Hint(c.firstId)) << c.name;
    const unsigned long long afterFirst = SizeOf(path);
    const std::string second = std::to_string(std::stoul(c.firstId) + 1);
    ASSERT_EQ(Forward(kOther, "big-2"), Hint(second)) << c.name;
    const std::string secondLine = second + "=" + kOther + ":big-2:2\r\n";
    EXPECT_EQ(SizeOf(path), afterFirst + secondLine.size()) << c.name << ": the second store was no append";

    std::size_t next = 1, otherKeys = 0;
    bool inRecords = false;
    ForEachLine(path, [&](const std::string& line) {
      if (line == "[msgid]") {
        inRecords = true;
      } else if (line[0] == '[') {
        inRecords = false;
      } else if (!inRecords) {
        otherKeys += line == "kept=yes";
      } else if (next <= kRecords) {
        if (line != std::to_string(next) + "=" + BigRecord(next)) {
          ADD_FAILURE() << c.name << ": record " << next << " reads " << line;
          next = kRecords + 100;
        }
        ++next;
      }
    });
    EXPECT_EQ(next, kRecords + 1) << c.name << ": records kept in order";
    EXPECT_EQ(otherKeys, c.after.empty() ? 0u : 1u) << c.name;
    EXPECT_EQ(Ask("查询" + std::string(c.firstId)), "消息ID：big-1") << c.name;
    EXPECT_EQ(Ask("查询4999999"), "消息ID：MSG4999999") << c.name;
    EXPECT_FALSE(FileExists(path + ".new")) << c.name;
  }
}

TEST_F(DataFileForms, ARewriteWaitsForAScannerThatLetsGo) {
  const std::string path = DataFilePath(kReplyIds);
  WriteFileText(path, "[msgid]\r\n1=G1:m1:2\r\n[other]\r\nx=1\r\n");
  {
    // Shares everything, as scanners do, and lets go after 200 ms.
    Holder scanner(path, kShareAll, 200);
    EXPECT_EQ(Forward(kOther, "held-1"), Hint("2"));
  }
  EXPECT_EQ(ReadFileText(path), "[other]\r\nx=1\r\n[msgid]\r\n1=G1:m1:2\r\n2=" + kOther + ":held-1:2\r\n");
  EXPECT_TRUE(ConsoleLines().empty());
}

TEST_F(DataFileForms, AFileHeldForGoodFailsVisiblyAndLosesNothing) {
  const std::string path = DataFilePath(kReplyIds);
  const std::string text = "[msgid]\r\n1=G1:m1:2\r\n[other]\r\nx=1\r\n";
  WriteFileText(path, text);
  // Shared with readers and writers but not deletion: no replace can pass it.
  for (const DWORD share : {static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE), static_cast<DWORD>(0)}) {
    {
      Holder holder(path, share, 0);
      EXPECT_EQ(Forward(kOther, "held-" + std::to_string(share)), kNotStored) << share;
    }
    EXPECT_EQ(ReadFileText(path), text) << share;
    EXPECT_FALSE(FileExists(path + ".new")) << share;
  }
  // One line on the console for the file, however often it failed within the minute.
  ASSERT_EQ(ConsoleLines().size(), 1u);
  EXPECT_EQ(ConsoleLines()[0].rfind("「Lumaret」回复ID.ini 保存失败（错误 ", 0), 0u) << ConsoleLines()[0];
  // Let go, the next store succeeds, and the old record is where it was.
  EXPECT_EQ(Forward(kOther, "free"), Hint("2"));
  EXPECT_EQ(Ask("查询1"), "消息ID：m1");
}

TEST_F(DataFileForms, ATornTailOfNulsIsDroppedOnceAndAppendsFollow) {
  const std::string path = DataFilePath(kReplyIds);
  WriteFileText(path, std::string("[msgid]\r\n1=G1:m1:2\r\n2=G1:m2:2\r\n3=G1:m") + std::string(600, '\0'));
  // The key scan counts the torn "3=G1:m" as two keys: the new record is 5,
  // and the next the first free key after the three that are left.
  EXPECT_EQ(Forward(kOther, "t1"), Hint("5"));
  EXPECT_EQ(ReadFileText(path), "[msgid]\r\n1=G1:m1:2\r\n2=G1:m2:2\r\n5=" + kOther + ":t1:2\r\n");
  EXPECT_EQ(Forward(kOther, "t2"), Hint("4"));
  EXPECT_EQ(Ask("查询2"), "消息ID：m2");
}

TEST_F(DataFileForms, ASameSizeEditWithItsTimePutBackIsSeen) {
  const std::string path = DataFilePath(kReplyIds);
  WriteFileText(path, "[msgid]\r\n1=G1:m1:2\r\n2=G1:m2:2\r\n");
  EXPECT_EQ(Forward(kOther, "e1"), Hint("3"));
  // A backup tool puts back a file of the same size and its old time: the
  // middle record's key is now 6.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME written{};
  GetFileTime(file, nullptr, nullptr, &written);
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(std::string("[msgid]\r\n1=G1:m1:2\r\n").size());
  SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
  DWORD count = 0;
  WriteFile(file, "6", 1, &count, nullptr);
  SetFileTime(file, nullptr, nullptr, &written);
  CloseHandle(file);
  // The scan counts 3 keys: 4 is free, then 5; 6 is taken and never handed out twice.
  EXPECT_EQ(Forward(kOther, "e2"), Hint("4"));
  EXPECT_EQ(Forward(kOther, "e3"), Hint("5"));
  EXPECT_EQ(Forward(kOther, "e4"), Hint("7"));
  EXPECT_EQ(Ask("查询6"), "消息ID：m2");
}

// Look-ups and counts answered from memory still see every foreign edit: a
// same-size one with its write time put back included, for 查询 and for 状态.
TEST_F(DataFileForms, AnswersFromMemorySeeASameSizeEditWithItsTimePutBack) {
  const std::string path = DataFilePath(kReplyIds);
  const std::string head = "[msgid]\r\n1=G1:m1:2\r\n";
  WriteFileText(path, head + "2=G1:m2:2\r\n");
  const auto editInPlace = [&](const std::string& bytes) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME written{};
    GetFileTime(file, nullptr, nullptr, &written);
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(head.size());
    SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
    DWORD count = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr);
    SetFileTime(file, nullptr, nullptr, &written);
    CloseHandle(file);
  };
  EXPECT_EQ(Ask("查询2"), "消息ID：m2");
  EXPECT_NE(Ask("状态").find("回复ID：2 条"), std::string::npos);
  editInPlace("2=G1:x2:2");
  EXPECT_EQ(Ask("查询2"), "消息ID：x2");
  editInPlace("#=G1:x2:2");
  EXPECT_NE(Ask("状态").find("回复ID：1 条"), std::string::npos);
  // The scan still counts "#" as a key: the next short ID is 3.
  EXPECT_EQ(Forward(kOther, "e1"), Hint("3"));
  EXPECT_EQ(Ask("查询3"), "消息ID：e1");
}

TEST_F(DataFileForms, NotepadsUtf8KeepsItsRecordsAndItsMark) {
  const std::string path = DataFilePath(kReplyIds);
  // "群一" in UTF-8, as Notepad saves it.
  WriteFileText(path, std::string(kMark) + "[msgid]\r\n1=\xE7\xBE\xA4\xE4\xB8\x80:m1:2\r\n");
  EXPECT_EQ(Ask("查询1"), "消息ID：m1");
  Group(kHome, kMaster, "q-group", "查询1");
  const std::vector<Sent> sends = GroupSends();
  EXPECT_EQ(sends[sends.size() - 2].content, "群聊ID：群一");
  EXPECT_EQ(Forward("群二", "u1"), Hint("2"));
  EXPECT_EQ(ReadFileText(path), std::string(kMark) +
                                    "[msgid]\r\n1=\xE7\xBE\xA4\xE4\xB8\x80:m1:2\r\n2=\xE7\xBE\xA4\xE4\xBA\x8C:u1:2\r\n");
}

TEST_F(DataFileForms, AUtf16RecordFileIsNeverWrittenOver) {
  const std::string path = DataFilePath(kReplyIds);
  const std::string utf16("\xFF\xFE[\0m\0s\0g\0i\0d\0]\0\r\0\n\0" "1\0=\0G\0:\0m\0:\0" "2\0\r\0\n\0", 40);
  WriteFileText(path, utf16);
  EXPECT_EQ(Forward(kOther, "u1"), kNotStored);
  EXPECT_EQ(ReadFileText(path), utf16);
  ASSERT_EQ(ConsoleLines().size(), 1u);
}

TEST_F(DataFileForms, ARecordFileThatCannotBeDeletedKeepsItsNumbering) {
  EXPECT_EQ(Forward(kOther, "d1"), Hint("1"));
  EXPECT_EQ(Forward(kOther, "d2"), Hint("2"));
  const std::string path = DataFilePath(kReplyIds);
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(Ask("删除所有ID").rfind("撤回ID.ini 已删除；回复ID.ini 删除失败（错误 ", 0), 0u);
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(Ask("回复1 收到"), "发送成功\r\n可用「撤回1」来撤回消息");
  {
    Holder holder(path, FILE_SHARE_READ, 0);  // no FILE_SHARE_DELETE
    Holder other(DataFilePath("撤回ID.ini"), FILE_SHARE_READ, 0);
    EXPECT_EQ(Ask("删除所有ID").rfind("删除失败（错误 ", 0), 0u);
  }
  EXPECT_EQ(Forward(kOther, "d3"), Hint("3"));
  EXPECT_EQ(Ask("删除所有ID"), "删除成功");
  EXPECT_EQ(Forward(kOther, "d4"), Hint("1"));
}

// 屏蔽.ini read as every data file is read, in the forms an operator leaves it.
TEST_F(DataFileForms, TheMuteListInTheFormsAnOperatorLeavesIt) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"Notepad's UTF-8", std::string(kMark) + "[\xE5\xB1\x8F\xE8\x94\xBD]\r\n1=2:" + kOther + "\r\n"},
      {"spaces in the header", "[ 屏蔽 ]\r\n1 = 2:" + kOther + " \r\n"},
      {"quoted", "[屏蔽]\r\n1=\"2:" + kOther + "\"\r\n"},
      {"a comment, LF ends", "; by hand\n[屏蔽]\n1=2:" + kOther + "\n"},
  };
  for (const Case& c : cases) {
    const std::string path = DataFilePath(kMuteFile);
    WriteFileText(path, c.text);
    const std::size_t before = GroupSends().size();
    Group(kOther, "USER-1", "muted", "not forwarded");
    EXPECT_EQ(GroupSends().size(), before) << c.name << ": a muted conversation was forwarded";
    EXPECT_EQ(Ask("屏蔽列表"), "屏蔽列表（1）：\r\n群聊：" + kOther) << c.name;
    // Muting one more keeps the operator's entry, and the file its form.
    Group("GROUPNEW", "USER-2", "n1", "to mute");
    const std::string frame = GroupSends().back().content;
    const std::size_t at = frame.find("「回复") + std::string("「回复").size();
    const std::string id = frame.substr(at, frame.find(' ', at) - at);
    Ask("屏蔽" + id);
    EXPECT_EQ(Ask("屏蔽列表"), "屏蔽列表（2）：\r\n群聊：" + kOther + "\r\n群聊：GROUPNEW") << c.name;
    EXPECT_EQ(ReadFileText(path).compare(0, 3, kMark) == 0, c.text.compare(0, 3, kMark) == 0) << c.name;
    Ask("解除屏蔽全部");
    Ask("删除所有ID");
  }
}

TEST_F(DataFileForms, AMuteListThatCannotBeReadIsNeverWrittenOver) {
  Group(kOther, "USER-1", "m1", "one");  // short ID 1
  Ask("屏蔽1");
  const std::string path = DataFilePath(kMuteFile);
  const std::string saved = ReadFileText(path);
  {
    Holder holder(path, 0, 0);  // held without any sharing
    const std::string answer = Ask("解除屏蔽1");
    EXPECT_NE(answer.find("保存失败"), std::string::npos) << answer;
  }
  EXPECT_EQ(ReadFileText(path), saved);
  EXPECT_EQ(Ask("屏蔽列表"), "屏蔽列表（1）：\r\n群聊：" + kOther);
}

// A file held by a program that shares no reading: what it holds is not
// known, so the master is told that it cannot be read, never that an ID does
// not exist or that a count is 0; the next operation after the holder lets
// go finds everything.
TEST_F(DataFileForms, AFileThatCannotBeReadIsToldAsSuchNeverAsMissing) {
  ASSERT_EQ(Forward(kOther, "r1"), Hint("1"));
  ASSERT_EQ(Ask("回复1 收到").rfind("发送成功\r\n可用「撤回1」", 0), 0u);
  const std::string unreadable = "读取失败（错误 32），请稍后再试";
  {
    // A record known in memory, in a file whose stamp stands, needs no read.
    Holder holder(DataFilePath(kReplyIds), 0, 0);
    EXPECT_EQ(Ask("查询1"), "消息ID：r1");
    EXPECT_EQ(Ask("回复1 又一句").rfind("发送成功\r\n可用「撤回2」", 0), 0u);
  }
  // Freshly loaded, nothing is known without reading the file.
  host->Uninit();
  host->Unload();
  ASSERT_TRUE(host->Load("Lumaret.dll"));
  ASSERT_EQ(host->Init(), 1);
  host->Enable();
  struct Case {
    const char* file;
    const char* command;
  };
  const Case cases[] = {
      {kReplyIds, "回复1 再说一句"}, {kReplyIds, "查询1"}, {kReplyIds, "屏蔽1"},
      {kReplyIds, "解除屏蔽1"},      {"撤回ID.ini", "撤回1"},
  };
  for (const Case& c : cases) {
    Holder holder(DataFilePath(c.file), 0, 0);
    EXPECT_EQ(Ask(c.command), std::string(c.file) + " " + unreadable) << c.command;
  }
  {
    Holder holder(DataFilePath(kReplyIds), 0, 0);
    const std::string status = Ask("状态");
    EXPECT_NE(status.find("\r\n回复ID：读取失败（错误 32），撤回ID：2 条\r\n"), std::string::npos) << status;
    // Not indexed since the load: the index cannot be built either.
    EXPECT_EQ(Ask("查询1"), std::string(kReplyIds) + " " + unreadable);
  }
  EXPECT_EQ(Ask("查询1"), "消息ID：r1");
  EXPECT_NE(Ask("状态").find("\r\n回复ID：1 条，撤回ID：2 条\r\n"), std::string::npos);
}

// A code that cannot be read is not a wrong one: it stays pending.
TEST_F(DataFileForms, ACodeThatCannotBeReadStaysPending) {
  const std::string user = "NEWMASTER0000000001";
  Group(kHome, user, "b1", "#设置主人");
  const std::string prefix = "「Lumaret」验证码：";
  ASSERT_FALSE(ConsoleLines().empty());
  ASSERT_EQ(ConsoleLines().back().rfind(prefix, 0), 0u);
  const std::string code = ConsoleLines().back().substr(prefix.size());
  const auto answer = [&](const std::string& messageId) {
    Group(kHome, user, messageId, "#设置主人" + code);
    return GroupSends().back().content;
  };
  {
    Holder holder(DataFilePath("主人.ini"), 0, 0);
    EXPECT_EQ(answer("b2"), "主人.ini 读取失败（错误 32），请稍后再试");
  }
  EXPECT_EQ(answer("b3"), "设置主人成功");
}

// Loaded while 屏蔽.ini cannot be read, the plugin does not know which
// conversations are muted: it forwards nothing rather than a muted one, and
// says so on the console, until it can read the list again.
TEST_F(DataFileForms, LoadedWhileTheMuteListCannotBeReadNothingIsForwarded) {
  ASSERT_EQ(Forward(kOther, "m1"), Hint("1"));
  ASSERT_EQ(Ask("屏蔽1"), "已屏蔽群聊：" + kOther);
  const std::string path = DataFilePath(kMuteFile);
  host->Uninit();
  host->Unload();
  ASSERT_TRUE(host->Load("Lumaret.dll"));
  ASSERT_EQ(host->Init(), 1);
  host->Enable();
  {
    Holder holder(path, 0, 0);
    ASSERT_EQ(Ask("监控"), "开始");  // a period ends with the plugin
    host->ClearCalls();
    const std::size_t before = GroupSends().size();
    Group(kOther, "USER-1", "while-held-1", "muted");
    Group("GROUPNEW", "USER-2", "while-held-2", "not muted");
    EXPECT_EQ(GroupSends().size(), before) << "forwarded while the mute list is not known";
    EXPECT_EQ(Ask("屏蔽列表"), "屏蔽.ini 读取失败（错误 32），请稍后再试");
    EXPECT_NE(Ask("状态").find("\r\n屏蔽：读取失败（错误 32）\r\n"), std::string::npos);
    ASSERT_EQ(ConsoleLines().size(), 1u) << "one line a minute, not one a message";
    EXPECT_EQ(ConsoleLines()[0], "「Lumaret」屏蔽.ini 读取失败（错误 32），消息暂不转发");
  }
  const std::size_t before = GroupSends().size();
  Group(kOther, "USER-1", "after-1", "muted");
  EXPECT_EQ(GroupSends().size(), before) << "a muted conversation was forwarded";
  EXPECT_EQ(Forward("GROUPNEW", "after-2"), Hint("2"));
  EXPECT_EQ(Ask("屏蔽列表"), "屏蔽列表（1）：\r\n群聊：" + kOther);
}

TEST_F(DataFileForms, TheMastersFileStaysHiddenAndBindsInNotepadsUtf8) {
  const std::string path = DataFilePath("主人.ini");
  EXPECT_NE(FileAttributes(path) & FILE_ATTRIBUTE_HIDDEN, 0u);
  BindMaster(kMaster);  // rewrites the hidden file twice
  EXPECT_NE(FileAttributes(path) & FILE_ATTRIBUTE_HIDDEN, 0u);
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  WriteFileText(path, std::string(kMark) + GbkToUtf8Text("[验证码]\r\n验证码=\r\n[主人]\r\n主人=" + kMaster + "\r\n"));
  host->Uninit();
  host->Unload();
  ASSERT_TRUE(host->Load("Lumaret.dll"));
  ASSERT_EQ(host->Init(), 1);
  host->Enable();
  EXPECT_EQ(Ask("监控"), "开始");
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// config.ini is the period: a period that cannot be written is not announced,
// and one whose file cannot be deleted goes on, and the master is told both.
TEST_F(DataFileForms, APeriodWhoseFileCannotChangeIsNotAnnounced) {
  const std::string config = DataFilePath("config.ini");
  {
    Holder holder(config, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);  // no deletion shared
    EXPECT_EQ(Ask("监控").rfind("结束失败（错误 ", 0), 0u);
  }
  EXPECT_EQ(Forward(kOther, "still-on"), Hint("1"));
  EXPECT_EQ(Ask("监控"), "结束");
  // Every place a copy could be staged is taken: the new period cannot be written.
  for (const char* suffix : {".new", ".new1", ".new2", ".new3"}) CreateDirectoryA((config + suffix).c_str(), nullptr);
  EXPECT_EQ(Ask("监控").rfind("开始失败（错误 ", 0), 0u);
  EXPECT_FALSE(FileExists(config));
  const std::size_t before = GroupSends().size();
  Group(kOther, "USER-1", "no-period", "not forwarded");
  EXPECT_EQ(GroupSends().size(), before);
  for (const char* suffix : {".new", ".new1", ".new2", ".new3"}) RemoveDirectoryA((config + suffix).c_str());
  EXPECT_EQ(Ask("监控"), "开始");
  ASSERT_FALSE(ConsoleLines().empty());
  EXPECT_EQ(ConsoleLines()[0].rfind("「Lumaret」config.ini 保存失败（错误 ", 0), 0u);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A scanner that shares deletion does not keep a deleted file's name: the
// numbering starts again from 1 in a new file at once, and the period ends.
TEST_F(DataFileForms, ADeletedFileThatAScannerHoldsIsGoneAtOnce) {
  EXPECT_EQ(Forward(kOther, "s1"), Hint("1"));
  EXPECT_EQ(Forward(kOther, "s2"), Hint("2"));
  {
    Holder scanner(DataFilePath(kReplyIds), kShareAll, 0);
    Holder periodScanner(DataFilePath("config.ini"), kShareAll, 0);
    EXPECT_EQ(Ask("删除所有ID"), "删除成功");
    EXPECT_EQ(Ask("监控"), "结束");
    const std::size_t before = GroupSends().size();
    Group(kOther, "USER-1", "after-end", "not forwarded");
    EXPECT_EQ(GroupSends().size(), before) << "forwarded after the period ended";
    EXPECT_EQ(Ask("监控"), "开始");
    EXPECT_EQ(Forward(kOther, "s3"), Hint("1"));
    EXPECT_EQ(ReadFileText(DataFilePath(kReplyIds)), "[msgid]\r\n1=" + kOther + ":s3:2\r\n");
  }
  EXPECT_EQ(Forward(kOther, "s4"), Hint("2"));
}

}  // namespace
}  // namespace e2e
