// The snapshot a large short-ID file's index leaves beside it at unload: the
// next load reads it instead of the file, and every way it can be out of step
// with the file (edited behind the plugin's back, broken, cut short, taken
// of another file, left behind by a crash) gives the same short IDs as
// reading the file itself.
#include <windows.h>

#include <functional>
#include <string>

#include "PluginFixture.h"
#include "WindowsFileRules.h"

namespace e2e {
namespace {

const std::string kMaster = "MASTER0000000000001";
const std::string kHome = "GROUPHOME000000000000000000001";
const std::string kOther = "GROUPOTHER0000000000000000002";
const char* const kReplyIds = "回复ID.ini";
const char* const kRecallIds = "撤回ID.ini";
// Large enough to be worth a snapshot.
constexpr int kRecords = 60000;

std::string RecordFileText(int count, const std::string& messagePrefix) {
  std::string text = "[msgid]\r\n";
  for (int n = 1; n <= count; ++n) {
    text += std::to_string(n) + "=GROUP" + std::to_string(n % 97) + ":" + messagePrefix + std::to_string(n) + ":2\r\n";
  }
  return text;
}

std::string SnapshotOf(const char* file) { return DataFilePath(file) + ".index"; }

// Writes bytes at an offset of a file and puts its write time back, as a backup tool restoring a file might.
void EditInPlace(const std::string& path, std::size_t offset, const std::string& bytes) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME written{};
  GetFileTime(file, nullptr, nullptr, &written);
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
  DWORD count = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr);
  SetFileTime(file, nullptr, nullptr, &written);
  CloseHandle(file);
}

class IndexSnapshots : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    BindMaster(kMaster);
    Group(kHome, kMaster, "m-start", "监控");
    host->ClearCalls();
  }
  // Unloads the plugin as the host does when it quits, and loads it again.
  void Reload() {
    host->Uninit();
    host->Unload();
    host = std::make_unique<HostSimulator>(Options());
    ASSERT_TRUE(host->Load(PluginPath()));
    ASSERT_EQ(host->Init(), 1);
    host->Enable();
    Group(kHome, kMaster, "m-start-" + std::to_string(++loads_), "监控");  // a period ends with the load
    host->ClearCalls();
  }
  // The hint of a forwarded message: the frame's last line but one.
  std::string Forward(const std::string& messageId) {
    Group(kOther, "USER-1", messageId, "text " + messageId);
    const std::string frame = GroupSends().back().content;
    const std::size_t end = frame.rfind("\r\n");
    const std::size_t start = frame.rfind("\r\n", end - 1);
    return frame.substr(start + 2, end - start - 2);
  }
  static std::string Hint(int id) { return "┃可用「回复" + std::to_string(id) + "  xxx」来回复"; }
  std::string Ask(const std::string& command) {
    const std::size_t before = GroupSends().size();
    Group(kHome, kMaster, "ask-" + std::to_string(++asked_), command);
    const std::vector<Sent> sends = GroupSends();
    return sends.size() > before ? sends.back().content : "<no answer>";
  }
  static std::string CountsOf(int replies, int recalls) {
    return "回复ID：" + std::to_string(replies) + " 条，撤回ID：" + std::to_string(recalls) + " 条";
  }
  std::string Counts() {
    const std::string status = Ask("状态");
    const std::size_t start = status.find("回复ID：");
    return start == std::string::npos ? status : status.substr(start, status.find("\r\n", start) - start);
  }
  int asked_ = 0;
  int loads_ = 0;
};

TEST_F(IndexSnapshots, AreLeftAtUnloadAndServeTheNextLoad) {
  WriteFileText(DataFilePath(kReplyIds), RecordFileText(kRecords, "MSG"));
  WriteFileText(DataFilePath(kRecallIds), "[msgid]\r\n1=G1:small:2\r\n");
  EXPECT_EQ(Forward("f1"), Hint(kRecords + 1));
  Reload();
  EXPECT_TRUE(FileExists(SnapshotOf(kReplyIds)));
  EXPECT_FALSE(FileExists(SnapshotOf(kRecallIds))) << "a small file is read faster than a snapshot";
  EXPECT_FALSE(FileExists(SnapshotOf(kReplyIds) + ".new"));
  EXPECT_EQ(Counts(), CountsOf(kRecords + 1, 1));
  EXPECT_EQ(Ask("查询" + std::to_string(kRecords + 1)), "消息ID：f1");
  EXPECT_EQ(Ask("查询12345"), "消息ID：MSG12345");
  EXPECT_EQ(Forward("f2"), Hint(kRecords + 2));
  EXPECT_EQ(Ask("查询" + std::to_string(kRecords + 2)), "消息ID：f2");
  // Unloaded again, the snapshot follows the store; loaded, it serves the next.
  Reload();
  EXPECT_EQ(Counts(), CountsOf(kRecords + 2, 1));
  EXPECT_EQ(Forward("f3"), Hint(kRecords + 3));
  EXPECT_EQ(Ask("查询" + std::to_string(kRecords + 2)), "消息ID：f2");
}

// Enabled, the plugin indexes a large file at once, on a worker: a scanner
// that holds the file afterwards does not keep 状态 from counting it, and a
// record that another program appends after the index was made is found.
TEST_F(IndexSnapshots, ALargeFileIsIndexedAsThePluginIsEnabled) {
  const std::string path = DataFilePath(kReplyIds);
  WriteFileText(path, RecordFileText(kRecords, "MSG"));
  Reload();  // no snapshot: the worker reads the file's bytes
  // The worker is done once the plugin's file calls stop.
  for (unsigned last = ~0u, waited = 0; waited < 5000; waited += 100) {
    const unsigned now = file_shim::TotalCount();
    if (now == last) break;
    last = now;
    SleepMs(100);
  }
  HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string counts = Counts();
  CloseHandle(held);
  EXPECT_EQ(counts, CountsOf(kRecords, 0));
  HANDLE other = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  const std::string line = std::to_string(kRecords + 1) + "=GROUP1:appended:2\r\n";
  DWORD written = 0;
  WriteFile(other, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(other);
  EXPECT_EQ(Ask("查询" + std::to_string(kRecords + 1)), "消息ID：appended");
  EXPECT_EQ(Ask("查询12345"), "消息ID：MSG12345");
}

// Each way a snapshot can be out of step with its file, between one load and
// the next: the short IDs are those the file itself gives.
TEST_F(IndexSnapshots, OutOfStepWithTheFileAreNeverUsed) {
  const std::string replyPath = DataFilePath(kReplyIds);
  const std::string text = RecordFileText(kRecords, "MSG");
  const std::size_t record2 = text.find("\r\n2=") + 2;
  const std::size_t lastRecord = text.rfind("\r\n", text.size() - 3) + 2;
  struct Case {
    const char* name;
    std::function<void()> change;  // between the unload and the load
    const char* record2;           // what 查询2 then gives
    std::string counts;
    int nextId;
  };
  const Case cases[] = {
      {"records 2 and 3 swapped in place, the write time put back",
       [&] { EditInPlace(replyPath, record2, "3=GROUP2:MSG2:2\r\n2=GROUP3:MSG3:2"); }, "消息ID：MSG3",
       CountsOf(kRecords, kRecords),
       kRecords + 1},
      {"a same-size edit of the last record's key, write time put back",
       [&] { EditInPlace(replyPath, lastRecord, "#"); }, "消息ID：MSG2", CountsOf(kRecords - 1, kRecords),
       kRecords + 1},
      {"one byte of the snapshot's records changed",
       [&] {
         std::string snapshot = ReadFileText(SnapshotOf(kReplyIds));
         snapshot[snapshot.size() - 8 * (kRecords - 1) + 1] ^= 0x01;  // record 2's offset
         WriteFileText(SnapshotOf(kReplyIds), snapshot);
       },
       "消息ID：MSG2", CountsOf(kRecords, kRecords), kRecords + 1},
      {"the snapshot's count changed",
       [&] {
         std::string snapshot = ReadFileText(SnapshotOf(kReplyIds));
         snapshot[72] ^= 0x01;
         WriteFileText(SnapshotOf(kReplyIds), snapshot);
       },
       "消息ID：MSG2", CountsOf(kRecords, kRecords), kRecords + 1},
      {"the snapshot cut short",
       [&] {
         const std::string snapshot = ReadFileText(SnapshotOf(kReplyIds));
         WriteFileText(SnapshotOf(kReplyIds), snapshot.substr(0, snapshot.size() - 8));
       },
       "消息ID：MSG2", CountsOf(kRecords, kRecords), kRecords + 1},
      {"the other file's snapshot in its place",
       [&] {
         const std::string other = ReadFileText(SnapshotOf(kRecallIds));
         WriteFileText(SnapshotOf(kReplyIds), other);
       },
       "消息ID：MSG2", CountsOf(kRecords, kRecords), kRecords + 1},
  };
  for (const Case& c : cases) {
    WriteFileText(replyPath, text);
    // The other file: as large, with other records, its lines two bytes longer.
    WriteFileText(DataFilePath(kRecallIds), RecordFileText(kRecords, "OTHER"));
    EXPECT_EQ(Ask("查询2"), "消息ID：MSG2") << c.name;
    EXPECT_EQ(Counts(), CountsOf(kRecords, kRecords)) << c.name;
    Reload();
    ASSERT_TRUE(FileExists(SnapshotOf(kReplyIds))) << c.name;
    ASSERT_TRUE(FileExists(SnapshotOf(kRecallIds))) << c.name;
    Reload();  // the snapshots as a load left them unchanged
    c.change();
    EXPECT_EQ(Counts(), c.counts) << c.name;
    EXPECT_EQ(Ask("查询2"), c.record2) << c.name;
    EXPECT_EQ(Forward(std::string("next-") + c.name), Hint(c.nextId)) << c.name;
    EXPECT_EQ(Ask("查询" + std::to_string(c.nextId)), std::string("消息ID：next-") + c.name) << c.name;
    Reload();
  }
}

// A crash leaves the snapshot of the load before, and the file with what was stored since.
TEST_F(IndexSnapshots, OneThatACrashLeftBehindIsNeverUsed) {
  WriteFileText(DataFilePath(kReplyIds), RecordFileText(kRecords, "MSG"));
  EXPECT_EQ(Forward("before"), Hint(kRecords + 1));
  Reload();
  const std::string earlier = ReadFileText(SnapshotOf(kReplyIds));
  EXPECT_EQ(Forward("since"), Hint(kRecords + 2));
  Reload();
  WriteFileText(SnapshotOf(kReplyIds), earlier);
  EXPECT_EQ(Counts(), CountsOf(kRecords + 2, 0));
  EXPECT_EQ(Forward("after"), Hint(kRecords + 3));
  EXPECT_EQ(Ask("查询" + std::to_string(kRecords + 2)), "消息ID：since");
  EXPECT_EQ(Ask("查询" + std::to_string(kRecords + 3)), "消息ID：after");
}

TEST_F(IndexSnapshots, GoWithTheRecordsWhenAllIdsAreDeleted) {
  WriteFileText(DataFilePath(kReplyIds), RecordFileText(kRecords, "MSG"));
  WriteFileText(DataFilePath(kRecallIds), RecordFileText(kRecords, "MSG"));
  EXPECT_EQ(Counts(), CountsOf(kRecords, kRecords));
  Reload();
  ASSERT_TRUE(FileExists(SnapshotOf(kReplyIds)));
  EXPECT_EQ(Ask("删除所有ID"), "删除成功");
  EXPECT_FALSE(FileExists(SnapshotOf(kReplyIds)));
  EXPECT_FALSE(FileExists(SnapshotOf(kRecallIds)));
  EXPECT_EQ(Counts(), CountsOf(0, 0));
  EXPECT_EQ(Forward("fresh"), Hint(1));
}

}  // namespace
}  // namespace e2e
