// The key scan of the short-ID files, and storing and looking up records in a
// data folder of this test's own.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "storage/DataFiles.h"
#include "storage/MessageRecords.h"
#include "SectionKeys.h"
#include "shared/Deadline.h"
#include "shared/PluginState.h"

namespace {

// The short ID a store handed out, "" for none.
std::string StoreId(std::string_view file, std::string_view record) { return StoreMessageRecord(file, record).shortId; }

std::string ReadRaw(const std::string& path);

// A data file of the plain key/value kind, the monitoring period's.
const char* const PeriodFile = "config.ini";

// The field of a record at the index, counting from 0.
std::string SplitAt(const std::string& record, std::size_t index) {
  // Field 1 of "G9:m91:2": the first colon is at 2, so start becomes 3, and the next colon at 6
  // gives "m91". The record must have the field: a missing colon makes npos + 1 wrap to 0 and
  // start over at field 0. For the last field, substr stops at the end of the text.
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = record.find(':', start) + 1;
  return record.substr(start, record.find(':', start) - start);
}

// Each case serves two tests: the scan must give exactly these keys, and a store into a file with
// this text must hand out the ID that follows from them.
struct ScanCase {
  const char* name;
  std::string text;
  std::vector<std::string> keys;
  // When the key after the scan's count already holds a record, as the profile
  // functions read the file, a store takes the next free key: this one.
  const char* nextFreeKey = nullptr;
};

// In "1=a=b" the chunks are "1", "a" and the value's rest, which is dropped, so two keys count and
// the next ID is 3. Two cases need nextFreeKey. With "1=a[b" the scan stops at "[" and counts one
// key, but key 2 exists, so 3 is next. With "[MSGID]" the scan finds nothing, while the profile
// functions ignore case and see key 1, so 2 is next.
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
      {"[ inside a value ends the section", "[msgid]\r\n1=a[b\r\n2=c\r\n", {"1"}, "3"},
      {"section after the scanned one", "[msgid]\r\n1=a\r\n[next]\r\n9=z\r\n", {"1"}},
      {"section before the scanned one", "[other]\r\nx=1\r\n[msgid]\r\n1=a\r\n", {"1"}},
      {"| in a key splits it", "[msgid]\r\na|b=1\r\n", {"a", "b"}},
      {"header only", "[msgid]\r\n", {}},
      {"case matters", "[MSGID]\r\n1=a\r\n", {}, "2"},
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
  // A search byte by byte would end the body at 0x5B and list "1" alone.
  EXPECT_EQ(ListSectionKeysInText(text, "msgid"), (std::vector<std::string>{"1", "2"}));
}

// Points the global DataDir at a folder of this process for the length of a test and puts it back
// afterwards. The process ID keeps two runs apart, but tests in one process share the folder, so
// each starts by deleting both ID files.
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
    // Removes an empty folder only, so a test that makes another file must delete that file
    // itself.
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
  EXPECT_EQ(StoreId(ReplyIdFile, "G1:m1:2"), "1");
  EXPECT_EQ(StoreId(ReplyIdFile, "U1:m2:1"), "2");
  EXPECT_EQ(StoreId(RecallIdFile, "G1:s1:2"), "1");
  // The number comes from what the file now holds, not from a running counter: two keys give 3,
  // and a file without [msgid] gives 1.
  WriteRaw(ReplyIdFile, "[msgid]\r\n1=a:b:2\r\n2=c:d:1\r\n");
  EXPECT_EQ(StoreId(ReplyIdFile, "e:f:2"), "3");
  WriteRaw(ReplyIdFile, "[other]\r\nx=1\r\n");
  EXPECT_EQ(StoreId(ReplyIdFile, "e:f:2"), "1");
}

TEST_F(DataFolder, TheNextShortIdFollowsTheKeyCountUnlessThatKeyHoldsARecord) {
  for (const ScanCase& c : kScanCases) {
    WriteRaw(ReplyIdFile, c.text);
    const std::string expected = c.nextFreeKey ? c.nextFreeKey : std::to_string(c.keys.size() + 1);
    EXPECT_EQ(StoreId(ReplyIdFile, "x:y:2"), expected) << c.name;
  }
}

// The number decides the range first, then the ID as typed is the key to read. "01" is 1, inside
// 1..3, but no key is spelled so, which makes it Incomplete and not OutOfRange.
TEST_F(DataFolder, LookUpChecksTheRangeOnTheNumberAndReadsTheTypedKey) {
  StoreId(ReplyIdFile, "G1:m1:2");
  StoreId(ReplyIdFile, "U1:m2:1");
  // Has no colons to split it into fields, yet it takes ID 3 and so widens the range.
  StoreId(ReplyIdFile, "broken");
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
      {" 2", LookUpResult::Found, "U1"},  // the profile functions match the key without the space
  };
  for (const Case& c : cases) {
    const LookedUpRecord found = LookUpMessageRecord(ReplyIdFile, c.id);
    EXPECT_EQ(found.result, c.result) << c.id;
    EXPECT_EQ(found.record.conversationId, c.conversation) << c.id;
  }
  EXPECT_TRUE(LookUpMessageRecord(ReplyIdFile, "2").record.IsPrivate());
  EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "1").record.messageId, "m1");
}

// Every record differs in its thread or its message number. Had two stores taken the same ID, one
// would have overwritten the other and fewer than 320 records would be found.
TEST_F(DataFolder, ConcurrentStoresNeverShareAShortId) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) StoreId(ReplyIdFile, "G" + std::to_string(t) + ":m" + std::to_string(i) + ":2");
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> records;
  for (int id = 1; id <= kThreads * kEach; ++id) {
    records.insert(ReadDataKey(ReplyIdFile, "msgid", std::to_string(id)));
  }
  // Missing keys all read as "", a single entry in the set; without it, 320 records must be left.
  records.erase("");
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Races deletions against stores, then checks the settled file: the next ID must follow the keys
// left in it, not a count from before the last deletion.
TEST_F(DataFolder, DeletingWhileStoringNeverLeavesAWrongNextId) {
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> go{true};
    std::thread storer([&] {
      while (go) StoreId(ReplyIdFile, "G1:m:2");
    });
    for (int i = 0; i < 20; ++i) {
      DeleteDataFile(ReplyIdFile);
      Sleep(2);
    }
    go = false;
    storer.join();
    // If the last deletion won, ReadRaw gives "(missing)", which has no section: 0 keys, so the
    // next ID is 1.
    const std::size_t keys = ListSectionKeysInText(ReadRaw(DataFilePath(ReplyIdFile)), "msgid").size();
    EXPECT_EQ(StoreId(ReplyIdFile, "G1:m:2"), std::to_string(keys + 1)) << "round " << round;
  }
}

TEST_F(DataFolder, WithoutADataFolderNothingIsReadOrWritten) {
  DataDir.clear();
  WriteDataKey(PeriodFile, "msg", "from", "G1");
  EXPECT_EQ(ReadDataKey(PeriodFile, "msg", "from"), "");
  EXPECT_FALSE(DataFileExists(PeriodFile));
  // Given a bare file name, the profile functions use the Windows folder, so with an empty DataDir
  // the write must not reach them. The check relies on no config.ini being there already.
  char windows[MAX_PATH];
  GetWindowsDirectoryA(windows, MAX_PATH);
  EXPECT_EQ(GetFileAttributesA((std::string(windows) + "\\config.ini").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(DataFolder, LongValuesAreCutToTheReadBuffer) {
  WriteDataKey(PeriodFile, "msg", "from", std::string(20000, 'x'));
  // A buffer of 10240 bytes less its final NUL.
  EXPECT_EQ(ReadDataKey(PeriodFile, "msg", "from").size(), 10239u);
  DeleteDataFile(PeriodFile);
}


// Every key of [msgid] and its value, as the profile functions read the file.
std::map<std::string, std::string> ProfileRecords(const std::string& path) {
  // Asked for a null key, the profile function returns the key names one after another, each ended
  // by a NUL: for "1" and "3", at goes 0, 2, 4. Names that do not fit into this 1 MiB would be cut
  // off.
  std::string keys(1 << 20, '\0');
  const DWORD length = GetPrivateProfileStringA("msgid", nullptr, "", &keys[0], static_cast<DWORD>(keys.size()),
                                                path.c_str());
  std::map<std::string, std::string> records;
  for (std::size_t at = 0; at < length;) {
    const std::string key(&keys[at]);
    at += key.size() + 1;
    if (key.empty()) break;
    std::string value(10240, '\0');
    value.resize(GetPrivateProfileStringA("msgid", key.c_str(), "", &value[0], 10240, path.c_str()));
    records[key] = value;
  }
  return records;
}

std::string ReadRaw(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(missing)";
  std::string text(GetFileSize(file, nullptr), '\0');
  DWORD read = 0;
  if (!text.empty()) ReadFile(file, &text[0], static_cast<DWORD>(text.size()), &read, nullptr);
  CloseHandle(file);
  return text;
}

const char* const kNewRecords[] = {"G9:m91:2", "U9:m92:1", "G9:m93:2"};

// Starts the store's file and a twin from the same text, or from no file, then adds the same three
// records to both, to one by the store and to the other by the profile functions, and compares
// bytes. Line ends, spaces and the place of a new key must therefore all agree.
TEST_F(DataFolder, AStoredRecordIsTheVeryBytesTheProfileFunctionsWrite) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
  };
  const Case cases[] = {
      {"no file", nullptr},
      {"empty file", ""},
      {"header only", "[msgid]\r\n"},
      {"records 1..3", "[msgid]\r\n1=G1:m1:2\r\n2=U1:m2:1\r\n3=G1::2\r\n"},
      {"a gap", "[msgid]\r\n1=G1:m1:2\r\n3=G1:m3:2\r\n"},
      {"empty value", "[msgid]\r\n1=\r\n"},
  };
  const std::string twin = folder + "twin.ini";
  for (const Case& c : cases) {
    DeleteDataFile(ReplyIdFile);
    DeleteFileA(twin.c_str());
    if (c.text) {
      WriteRaw(ReplyIdFile, c.text);
      WriteRaw("twin.ini", c.text);
    }
    for (const char* record : kNewRecords) {
      const std::string id = StoreId(ReplyIdFile, record);
      // Uses the ID the store chose, so the twin tests the bytes and not the numbering. In the gap
      // case keys 1 and 3 count as two, 3 is held, and the first new ID is 4.
      WritePrivateProfileStringA("msgid", id.c_str(), record, twin.c_str());
    }
    // With null for section, key and value, this has the profile functions write out what they
    // cache for the twin, so that ReadRaw sees it.
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, twin.c_str());
    EXPECT_EQ(ReadRaw(DataFilePath(ReplyIdFile)), ReadRaw(twin)) << c.name;
  }
  DeleteFileA(twin.c_str());
}

TEST_F(DataFolder, InAnyFormNewRecordsTakeFreeKeysAndLeaveTheOldOnesAlone) {
  struct Case {
    const char* name;
    std::string text;
  };
  // With gaps, keys 2, 3 and 5 count as three and 4 is free, but after that store 5 is held and
  // must be passed over. Where the final CR LF is missing, a new line added straight on would run
  // into the last value.
  const Case cases[] = {
      {"LF line ends", "[msgid]\n1=G1:m1:2\n2=G1:m2:2\n"},
      {"no final CR LF", "[msgid]\r\n1=G1:m1:2\r\n2=G1:m2:2"},
      {"UTF-8 BOM", "\xEF\xBB\xBF[msgid]\r\n1=G1:m1:2\r\n2=G1:m2:2\r\n"},
      {"gaps", "[msgid]\r\n2=G1:m2:2\r\n3=G1:m3:2\r\n5=G1:m5:2\r\n"},
      {"torn last line", "[msgid]\r\n1=G1:m1:2\r\n2=G1:m2:2\r\n3=G1:m"},
      {"a section after it", "[msgid]\r\n1=G1:m1:2\r\n[other]\r\n2=x\r\n"},
      {"spaces around =", "[msgid]\r\n1 = G1:m1:2\r\n2 = G1:m2:2\r\n"},
      {"keys with leading zeros", "[msgid]\r\n01=G1:m1:2\r\n2=G1:m2:2\r\n"},
  };
  for (const Case& c : cases) {
    WriteRaw(ReplyIdFile, c.text);
    const std::map<std::string, std::string> before = ProfileRecords(DataFilePath(ReplyIdFile));
    std::set<std::string> ids;
    for (const char* record : kNewRecords) {
      const std::string id = StoreId(ReplyIdFile, record);
      EXPECT_EQ(before.count(id), 0u) << c.name << ": " << id << " already held a record";
      EXPECT_TRUE(ids.insert(id).second) << c.name << ": " << id << " taken twice";
      EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, id).record.messageId, SplitAt(record, 1)) << c.name << " " << id;
    }
    const std::map<std::string, std::string> after = ProfileRecords(DataFilePath(ReplyIdFile));
    for (const auto& [key, value] : before) {
      const auto kept = after.find(key);
      ASSERT_NE(kept, after.end()) << c.name << ": lost " << key;
      EXPECT_EQ(kept->second, value) << c.name << ": changed " << key;
    }
  }
}

// While another program holds a file without sharing, what memory knows of
// it under an unchanged stamp is answered; what must be read from it is told
// as unreadable, never as missing; everything is found again once it lets go.
TEST_F(DataFolder, AFileHeldByAnotherProgramIsTriedAgainOnceReleased) {
  WriteDataKey(PeriodFile, "msg", "from", "G1");
  // Records 1 and 2 written by someone else are indexed but not kept in
  // memory; record 3, stored by the plugin, is.
  WriteRaw(ReplyIdFile, "[msgid]\r\n1=G1:m1:2\r\n2=G1:m2:2\r\n");
  ASSERT_EQ(StoreId(ReplyIdFile, "G1:m3:2"), "3");
  // Never looked at: nothing is known of it without reading it.
  WriteRaw(RecallIdFile, "[msgid]\r\n1=G1:r1:2\r\n");
  // Share mode 0 shuts out other opens until the handle is closed, and the call itself fails while
  // a handle with read or write access is open elsewhere. The asserts below thus also show that
  // the store left none open.
  const auto hold = [&](const char* name) {
    return CreateFileA(DataFilePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  };
  HANDLE config = hold(PeriodFile);
  HANDLE records = hold(ReplyIdFile);
  HANDLE recalls = hold(RecallIdFile);
  ASSERT_NE(config, INVALID_HANDLE_VALUE);
  ASSERT_NE(records, INVALID_HANDLE_VALUE);
  ASSERT_NE(recalls, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadDataKey(PeriodFile, "msg", "from"), "");
  EXPECT_EQ(StoreId(ReplyIdFile, "G1:m4:2"), "") << "a record that cannot be stored has no ID";
  struct Case {
    const char* file;
    const char* id;
    LookUpResult result;
    const char* messageId;  // when found
  };
  const Case whileHeld[] = {
      {ReplyIdFile, "1", LookUpResult::Unreadable, ""},  // its bytes must be read
      {ReplyIdFile, "2", LookUpResult::Unreadable, ""},
      {ReplyIdFile, "3", LookUpResult::Found, "m3"},     // kept in memory
      {ReplyIdFile, "4", LookUpResult::OutOfRange, ""},  // the index knows the file holds no such key
      {RecallIdFile, "1", LookUpResult::Unreadable, ""},
  };
  for (const Case& c : whileHeld) {
    const LookedUpRecord found = LookUpMessageRecord(c.file, c.id);
    EXPECT_EQ(found.result, c.result) << c.file << " " << c.id;
    EXPECT_EQ(found.record.messageId, c.messageId) << c.file << " " << c.id;
    if (c.result == LookUpResult::Unreadable) {
      EXPECT_EQ(found.error, static_cast<unsigned long>(ERROR_SHARING_VIOLATION)) << c.file << " " << c.id;
    }
  }
  EXPECT_EQ(CountMessageRecords(ReplyIdFile).count, 3u) << "unchanged: counted from memory";
  EXPECT_NE(CountMessageRecords(RecallIdFile).error, 0u) << "never indexed: it cannot be counted";
  CloseHandle(config);
  CloseHandle(records);
  CloseHandle(recalls);
  EXPECT_EQ(ReadDataKey(PeriodFile, "msg", "from"), "G1");
  EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "1").record.messageId, "m1");
  EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "2").record.messageId, "m2");
  EXPECT_EQ(LookUpMessageRecord(RecallIdFile, "1").record.messageId, "r1");
  EXPECT_EQ(CountMessageRecords(ReplyIdFile).count, 3u);
  // The failed store used up no number: the file still holds three keys.
  EXPECT_EQ(StoreId(ReplyIdFile, "G1:m4:2"), "4");
  DeleteDataFile(PeriodFile);
}

TEST_F(DataFolder, ChangesBehindThePluginsBackAreSeenAtOnce) {
  const std::string path = DataFilePath(ReplyIdFile);
  EXPECT_EQ(StoreId(ReplyIdFile, "G1:m1:2"), "1");
  EXPECT_EQ(StoreId(ReplyIdFile, "G1:m2:2"), "2");
  // Writes past the store, so its memory of the file is out of date; the lookup must notice and
  // find key 3 before the next store takes 4.
  WritePrivateProfileStringA("msgid", "3", "G1:by-profile:2", path.c_str());
  EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "3").record.messageId, "by-profile");
  EXPECT_EQ(StoreId(ReplyIdFile, "G1:m4:2"), "4");
  WriteRaw(ReplyIdFile, "[msgid]\r\n1=G1:by-hand:2\r\n");
  EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "1").record.messageId, "by-hand");
  // ID 2 was handed out earlier in this test, but the file now has one key, so it is out of range
  // and free again.
  EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "2").result, LookUpResult::OutOfRange);
  EXPECT_EQ(StoreId(ReplyIdFile, "G1:m5:2"), "2");
  EXPECT_EQ(ProfileRecords(path).at("2"), "G1:m5:2");
  DeleteDataFile(ReplyIdFile);
  EXPECT_EQ(StoreId(ReplyIdFile, "G1:m6:2"), "1");
}

TEST_F(DataFolder, ValuesThatWouldBreakTheFileAreNotStored) {
  StoreId(ReplyIdFile, "G1:m1:2");
  // The first record would add a line "9=planted:2" of its own, and key 9 with it. The last is
  // built with a length, since a constructor from a plain C string would stop at the inner NUL.
  for (const std::string& record : {std::string("G1:a\r\n9=planted:2"), std::string("G1:a\nb:2"),
                                   std::string("G1:a\rb:2"), std::string("G1:a\0b:2", 9)}) {
    EXPECT_EQ(StoreId(ReplyIdFile, record), "");
  }
  // Byte for byte the file after the first store: a refused record leaves no trace and uses no ID.
  EXPECT_EQ(ReadRaw(DataFilePath(ReplyIdFile)), "[msgid]\r\n1=G1:m1:2\r\n");
  // Texts the plain form cannot hold go through the profile functions, still under free keys.
  EXPECT_EQ(StoreId(ReplyIdFile, "群一:m2:2"), "2");
  EXPECT_EQ(StoreId(ReplyIdFile, " G1:m3:2"), "3");
  // Back in the plain form, the count must include the two records written the other way.
  EXPECT_EQ(StoreId(ReplyIdFile, "G1:m4:2"), "4");
  EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "2").record.conversationId, "群一");
  EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "4").record.messageId, "m4");
}

}  // namespace
