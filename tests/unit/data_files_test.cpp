// The key scan of the short-ID files, and storing and looking up records in a
// data folder of this test's own.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "storage/DataFiles.h"
#include "storage/MessageRecords.h"
#include "base/PluginState.h"

namespace {

struct ScanCase {
  const char* name;
  std::string text;
  std::vector<std::string> keys;
};

const ScanCase kScanCases[] = {
    {"profile-written file", "[msgid]\r\n1=a:b:2\r\n2=c:d:1\r\n", {"1", "2"}},
      {"no such section", "[other]\r\n1=a\r\n", {}},
      {"empty text", "", {}},
      {"empty value listed", "[msgid]\r\n1=a\r\n2=\r\n", {"1", "2"}},
      {"line without = adds nothing", "[msgid]\r\n1=a\r\n; note\r\n\r\n2=b\r\n", {"1", "2"}},
      {"comment with = adds its front", "[msgid]\r\n1=a\r\n;x=y\r\n2=b\r\n", {"1", ";x", "2"}},
      {"value with = adds an extra key", "[msgid]\r\n1=a=b\r\n", {"1", "a"}},
      {"last line without CR LF", "[msgid]\r\n1=a\r\n2=xyz", {"1", "2", "xy"}},
      {"last value of one byte without CR LF", "[msgid]\r\n1=a\r\n2=x", {"1", "2"}},
      {"[ inside a value ends the section", "[msgid]\r\n1=a[b\r\n2=c\r\n", {"1"}},
      {"section after the scanned one", "[msgid]\r\n1=a\r\n[next]\r\n9=z\r\n", {"1"}},
      {"section before the scanned one", "[other]\r\nx=1\r\n[msgid]\r\n1=a\r\n", {"1"}},
      {"| in a key splits it", "[msgid]\r\na|b=1\r\n", {"a", "b"}},
      {"header only", "[msgid]\r\n", {}},
      {"case matters", "[MSGID]\r\n1=a\r\n", {}},
      {"empty key before |", "[msgid]\r\n|=1\r\n", {""}},
      {"trailing | drops the empty last key", "[msgid]\r\n1=a\r\nb|=c\r\n", {"1", "b"}},
};

TEST(ListSectionKeysInText, FollowsTheScanRules) {
  for (const ScanCase& c : kScanCases) {
    EXPECT_EQ(ListSectionKeysInText(c.text, "msgid"), c.keys) << c.name;
  }
}

TEST(ListSectionKeysInText, NeverMatchesInsideATwoByteCharacter) {
  // 0xB0 0x5B is one GBK character whose second byte is "[".
  const std::string text = "[msgid]\r\n1=\xB0\x5B\r\n2=b\r\n";
  EXPECT_EQ(ListSectionKeysInText(text, "msgid"), (std::vector<std::string>{"1", "2"}));
}

class DataFolder : public ::testing::Test {
protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    folder = std::string(temp) + "lumaret-unit-" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    savedDataDir = DataDir;
    DataDir = folder;
    DeleteDataFile(ReplyIdFile);
    DeleteDataFile(RecallIdFile);
  }
  void TearDown() override {
    DeleteDataFile(ReplyIdFile);
    DeleteDataFile(RecallIdFile);
    DataDir = savedDataDir;
    RemoveDirectoryA(folder.c_str());
  }
  void WriteRaw(const std::string& name, const std::string& text) {
    HANDLE file = CreateFileA((folder + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
  }
  std::string folder, savedDataDir;
};

TEST_F(DataFolder, ShortIdsCountFromOneAndGrow) {
  EXPECT_EQ(StoreMessageRecord(ReplyIdFile, "G1:m1:2"), "1");
  EXPECT_EQ(StoreMessageRecord(ReplyIdFile, "U1:m2:1"), "2");
  EXPECT_EQ(StoreMessageRecord(RecallIdFile, "G1:s1:2"), "1");
  WriteRaw(ReplyIdFile, "[msgid]\r\n1=a:b:2\r\n2=c:d:1\r\n");
  EXPECT_EQ(StoreMessageRecord(ReplyIdFile, "e:f:2"), "3");
  WriteRaw(ReplyIdFile, "[other]\r\nx=1\r\n");
  EXPECT_EQ(StoreMessageRecord(ReplyIdFile, "e:f:2"), "1");
}

TEST_F(DataFolder, TheNextShortIdFollowsTheKeyCountOfTheFile) {
  for (const ScanCase& c : kScanCases) {
    WriteRaw(ReplyIdFile, c.text);
    EXPECT_EQ(StoreMessageRecord(ReplyIdFile, "x:y:2"), std::to_string(c.keys.size() + 1)) << c.name;
  }
}

TEST_F(DataFolder, LookUpChecksTheRangeOnTheNumberAndReadsTheTypedKey) {
  StoreMessageRecord(ReplyIdFile, "G1:m1:2");
  StoreMessageRecord(ReplyIdFile, "U1:m2:1");
  StoreMessageRecord(ReplyIdFile, "broken");
  struct Case {
    const char* id;
    LookUpResult result;
    const char* conversation;
  };
  const Case cases[] = {
      {"1", LookUpResult::Found, "G1"},          {"2", LookUpResult::Found, "U1"},
      {"3", LookUpResult::Incomplete, ""},       {"4", LookUpResult::OutOfRange, ""},
      {"0", LookUpResult::OutOfRange, ""},       {"-1", LookUpResult::OutOfRange, ""},
      {"", LookUpResult::OutOfRange, ""},        {"01", LookUpResult::Incomplete, ""},
      {"２", LookUpResult::Incomplete, ""},       {"2x", LookUpResult::Incomplete, ""},
  };
  for (const Case& c : cases) {
    const LookedUpRecord found = LookUpMessageRecord(ReplyIdFile, c.id);
    EXPECT_EQ(found.result, c.result) << c.id;
    EXPECT_EQ(found.record.conversationId, c.conversation) << c.id;
  }
  EXPECT_TRUE(LookUpMessageRecord(ReplyIdFile, "2").record.IsPrivate());
  EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "1").record.messageId, "m1");
}

TEST_F(DataFolder, ConcurrentStoresNeverShareAShortId) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) StoreMessageRecord(ReplyIdFile, "G" + std::to_string(t) + ":m" + std::to_string(i) + ":2");
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> records;
  for (int id = 1; id <= kThreads * kEach; ++id) {
    records.insert(ReadDataKey(ReplyIdFile, "msgid", std::to_string(id)));
  }
  records.erase("");
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(DataFolder, DeletingWhileStoringNeverLeavesAWrongNextId) {
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> go{true};
    std::thread storer([&] {
      while (go) StoreMessageRecord(ReplyIdFile, "G1:m:2");
    });
    for (int i = 0; i < 20; ++i) {
      DeleteDataFile(ReplyIdFile);
      Sleep(2);
    }
    go = false;
    storer.join();
    const std::size_t keys = ListSectionKeys(DataFilePath(ReplyIdFile), "msgid").size();
    EXPECT_EQ(StoreMessageRecord(ReplyIdFile, "G1:m:2"), std::to_string(keys + 1)) << "round " << round;
  }
}

TEST_F(DataFolder, WithoutADataFolderNothingIsReadOrWritten) {
  DataDir.clear();
  WriteDataKey(ConfigFile, "msg", "from", "G1");
  EXPECT_EQ(ReadDataKey(ConfigFile, "msg", "from"), "");
  EXPECT_FALSE(DataFileExists(ConfigFile));
  char windows[MAX_PATH];
  GetWindowsDirectoryA(windows, MAX_PATH);
  EXPECT_EQ(GetFileAttributesA((std::string(windows) + "\\config.ini").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(DataFolder, LongValuesAreCutToTheReadBuffer) {
  WriteDataKey(ConfigFile, "msg", "from", std::string(20000, 'x'));
  EXPECT_EQ(ReadDataKey(ConfigFile, "msg", "from").size(), 10239u);
  DeleteDataFile(ConfigFile);
}

}  // namespace
