// The record seam on files of every form: the bytes it leaves against the
// profile functions writing a twin, its short IDs against the key scan, large
// files in the forms that once went quadratic, foreign changes, and a process
// killed while it stores.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shared/Deadline.h"
#include "shared/PluginState.h"
#include "storage/DataFiles.h"
#include "storage/MessageRecords.h"
#include "SectionKeys.h"
#include "support/CodePage.h"
#include "support/TextHelpers.h"

namespace {

// The short ID a store handed out, "" for none.
std::string StoreId(std::string_view file, std::string_view record) { return StoreMessageRecord(file, record).shortId; }

// The echo unit owns this file in the plugin; here it is one more data file.
const char* const EchoFile = "复读.ini";

std::string ReadRaw(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(missing)";
  std::string text(GetFileSize(file, nullptr), '\0');
  DWORD read = 0;
  if (!text.empty()) ReadFile(file, &text[0], static_cast<DWORD>(text.size()), &read, nullptr);
  CloseHandle(file);
  return text;
}

void WriteRaw(const std::string& path, const std::string& text) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

std::optional<std::string> ProfileValue(const std::string& path, const std::string& key) {
  std::string value(10240, '\0');
  value.resize(GetPrivateProfileStringA("msgid", key.c_str(), "\x01", &value[0], 10240, path.c_str()));
  if (value == "\x01") return std::nullopt;
  return value;
}

// The short ID the profile functions and the key scan give on their own: the
// scan's count plus one, then up past every key that holds a record.
// heldBelow: keys below it are known to hold a record (the profile functions
// would take a minute to say so one by one).
std::string ExpectedShortId(const std::string& path, std::size_t heldBelow = 0) {
  std::string text = ReadRaw(path);
  if (text == "(missing)") text.clear();
  text = text.substr(0, text.find('\0'));
  std::size_t key = CountSectionKeysInText(text, "msgid") + 1;
  if (key < heldBelow) {
    EXPECT_TRUE(ProfileValue(path, std::to_string(key)).has_value());
    EXPECT_TRUE(ProfileValue(path, std::to_string(heldBelow - 1)).has_value());
    key = heldBelow;
  }
  while (ProfileValue(path, std::to_string(key))) ++key;
  return std::to_string(key);
}

std::string Plain(int from, int to, int base64Every = 0) {
  std::string text;
  for (int i = from; i <= to; ++i) {
    const bool base64 = base64Every && i % base64Every == 0;
    text += std::to_string(i) + "=GROUP" + std::to_string(i % 97) + ":" +
            (base64 ? "Zm9v+/YmFy" + std::to_string(i) + "==" : "MSG" + std::to_string(i)) + ":2\r\n";
  }
  return text;
}

class RecordFiles : public ::testing::Test {
protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    folder = std::string(temp) + "lumaret-records-" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    savedDataDir = DataDir;
    DataDir = folder;
    ClearMessageRecords(ReplyIdFile);
    twin = folder + "twin.ini";
  }
  void TearDown() override {
    ClearMessageRecords(ReplyIdFile);
    ClearMessageRecords(RecallIdFile);
    DeleteFileA(twin.c_str());
    DeleteFileA((DataFilePath(ReplyIdFile) + ".new").c_str());
    ReleaseMessageRecords(Deadline(1000));
    DataDir = savedDataDir;
    RemoveDirectoryA(folder.c_str());
  }
  std::string Path() const { return DataFilePath(ReplyIdFile); }
  std::string folder, savedDataDir, twin;
};

struct Form {
  const char* name;
  std::string text;
};

const Form kForms[] = {
    {"no file", "(none)"},
    {"empty file", ""},
    {"plain", "[msgid]\r\n1=G1:m1:2\r\n2=U1:m2:1\r\n"},
    {"UTF-8 BOM", "\xEF\xBB\xBF[msgid]\r\n1=G1:m1:2\r\n2=G1:m2:2\r\n"},
    {"UTF-8 BOM only", "\xEF\xBB\xBF"},
    {"LF line ends", "[msgid]\n1=G1:m1:2\n2=G1:m2:2\n"},
    {"comments", ";saved by hand\r\n[msgid]\r\n;x=y\r\n;note\r\n1=G1:m1:2\r\n"},
    {"gaps", "[msgid]\r\n2=G1:m2:2\r\n3=G1:m3:2\r\n5=G1:m5:2\r\n"},
    {"torn last line", "[msgid]\r\n1=G1:m1:2\r\n2=G1:m2:2\r\n3=G1:m"},
    {"section in upper case", "[MSGID]\r\n1=G1:m1:2\r\n"},
    {"equal keys", "[msgid]\r\n1=G1:first:2\r\n1=G1:second:2\r\n"},
    {"spaces around =", "[msgid]\r\n 1 = G1:m1:2 \r\n2\t=G1:m2:2\r\n"},
    {"values with = and quotes", "[msgid]\r\n1=G1:ab+/cd==:2\r\n2='G1:m2:2'\r\n3=\"x\r\n"},
    {"GBK values", "[msgid]\r\n1=\xC8\xBA\xD2\xBB:m1:2\r\n2=\xB0\x5B:m2:2\r\n"},
    {"[ inside a value", "[msgid]\r\n1=G1:a[b:2\r\n2=G1:m2:2\r\n"},
    {"blank lines", "[msgid]\r\n1=G1:m1:2\r\n\r\n\r\n2=G1:m2:2\r\n"},
    {"a line without =", "[msgid]\r\n1=G1:m1:2\r\n3\r\n"},
    {"a section before", "[other]\r\nx=1\r\n[msgid]\r\n1=G1:m1:2\r\n"},
    {"a section after", "[msgid]\r\n1=G1:m1:2\r\n[other]\r\n2=x\r\n"},
    {"another section only", "[other]\r\n1=x\r\n"},
    {"the section twice", "[msgid]\r\n1=G1:m1:2\r\n[other]\r\nq=1\r\n[msgid]\r\n2=G1:m2:2\r\n"},
    {"keys with leading zeros", "[msgid]\r\n01=G1:m1:2\r\n2=G1:m2:2\r\n"},
};

const char* const kRecords[] = {"G9:m91:2", "G9:ab+/cd==:2", "U9:m;93:1", "G9:'q':2", "\xC8\xBA\xB6\xFE:m95:2",
                                "G9:x=y:2", "G9:m97:2"};

// Every key of [msgid] and its value, as the profile functions read the file.
std::map<std::string, std::string> ProfileRecords(const std::string& path) {
  WritePrivateProfileStringA(nullptr, nullptr, nullptr, path.c_str());
  std::string keys(1 << 20, '\0');
  const DWORD length =
      GetPrivateProfileStringA("msgid", nullptr, "", &keys[0], static_cast<DWORD>(keys.size()), path.c_str());
  std::map<std::string, std::string> records;
  for (std::size_t at = 0; at < length;) {
    const std::string key(&keys[at]);
    at += key.size() + 1;
    if (key.empty()) break;
    if (const std::optional<std::string> value = ProfileValue(path, key)) records.emplace(key, *value);
  }
  return records;
}

// Every record of before still reads as it did.
void ExpectEveryRecordKept(const std::map<std::string, std::string>& before,
                           const std::map<std::string, std::string>& after, const char* form) {
  for (const auto& [key, value] : before) {
    const auto kept = after.find(key);
    ASSERT_NE(kept, after.end()) << form << ": lost " << key;
    EXPECT_EQ(kept->second, value) << form << ": changed " << key;
  }
}

// The profile functions are the reference reader: whatever form a file has,
// after the seam's stores they still read every record it held, and every new
// one, and the seam reads the same. Once a store has put the file into a form
// that appends serve, every later store is one appended line.
TEST_F(RecordFiles, EveryFormKeepsItsRecordsAndReadsAsTheProfileFunctionsRead) {
  for (const Form& form : kForms) {
    ClearMessageRecords(ReplyIdFile);
    if (form.text != "(none)") WriteRaw(Path(), form.text);
    const std::map<std::string, std::string> before = ProfileRecords(Path());
    std::map<std::string, std::string> stored;
    std::size_t sizeBefore = 0;
    for (std::size_t i = 0; i < std::size(kRecords); ++i) {
      const char* record = kRecords[i];
      const std::string id = StoreId(ReplyIdFile, record);
      ASSERT_FALSE(id.empty()) << form.name << ": " << record;
      EXPECT_EQ(before.count(id), 0u) << form.name << ": " << id << " already held a record";
      EXPECT_TRUE(stored.emplace(id, record).second) << form.name << ": " << id << " taken twice";
      const std::size_t size = ReadRaw(Path()).size();
      // A file behind a UTF-8 mark holds the record in UTF-8.
      const bool utf8 = form.text.compare(0, 3, "\xEF\xBB\xBF") == 0;
      const std::size_t line = id.size() + 1 + (utf8 ? GbkToUtf8(record).size() : std::strlen(record)) + 2;
      if (i > 0) {
        EXPECT_EQ(size, sizeBefore + line) << form.name << ": not an append";
      }
      sizeBefore = size;
    }
    const std::map<std::string, std::string> after = ProfileRecords(Path());
    ASSERT_NO_FATAL_FAILURE(ExpectEveryRecordKept(before, after, form.name));
    for (const auto& [key, value] : stored) {
      const auto found = after.find(key);
      ASSERT_NE(found, after.end()) << form.name << ": " << key << " not read back";
      EXPECT_EQ(found->second, value) << form.name << " " << key;
    }
    // Every key as the profile functions read it, through the seam.
    for (const char* typed : {"1", "2", "3", "4", "5", "6", "7", "8", "9", " 2", "01", "10"}) {
      const LookedUpRecord found = LookUpMessageRecord(ReplyIdFile, typed);
      const std::optional<std::string> value = ProfileValue(Path(), typed);
      MessageRecord expected;
      if (found.result == LookUpResult::Found) {
        ASSERT_TRUE(value.has_value()) << form.name << " " << typed;
        ASSERT_TRUE(ParseMessageRecord(*value, expected));
        EXPECT_EQ(found.record.conversationId, expected.conversationId) << form.name << " " << typed;
        EXPECT_EQ(found.record.messageId, expected.messageId) << form.name << " " << typed;
      } else if (value && ParseMessageRecord(*value, expected)) {
        // Only the range test may turn a record away: below the scan's count it is read.
        EXPECT_GT(TextToInt(typed), static_cast<std::int32_t>(CountSectionKeysInText(ReadRaw(Path()), "msgid")))
            << form.name << " " << typed;
      }
    }
  }
}

// Host threads store at once: those that wait while another writes go into
// one append together. Each record gets a short ID of its own, none that the
// file held before, and reads back as the profile functions read it, in every
// form (some take the one rewrite meanwhile); the next store after them gets
// the ID that the file itself tells.
TEST_F(RecordFiles, StoresFromManyThreadsAtOnceEachGetTheirOwnId) {
  constexpr int kThreads = 8, kEach = 30;
  for (const Form& form : kForms) {
    ClearMessageRecords(ReplyIdFile);
    if (form.text != "(none)") WriteRaw(Path(), form.text);
    const std::map<std::string, std::string> before = ProfileRecords(Path());
    // Records that move the key count by one, and by more ("=" and two-byte characters).
    const auto recordOf = [](int thread, int i) {
      const std::string tag = std::to_string(thread) + "-" + std::to_string(i);
      switch (i % 3) {
        case 0: return "G" + tag + ":m:2";
        case 1: return "G" + tag + ":x=y==:2";
        default: return "\xC8\xBA" + tag + ":m:2";
      }
    };
    std::vector<std::vector<std::string>> ids(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) ids[static_cast<std::size_t>(t)].push_back(StoreId(ReplyIdFile, recordOf(t, i)));
      });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();

    const std::map<std::string, std::string> after = ProfileRecords(Path());
    ASSERT_NO_FATAL_FAILURE(ExpectEveryRecordKept(before, after, form.name));
    std::map<std::string, std::string> stored;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kEach; ++i) {
        const std::string& id = ids[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
        ASSERT_FALSE(id.empty()) << form.name << ": thread " << t << ", store " << i;
        EXPECT_EQ(before.count(id), 0u) << form.name << ": " << id << " already held a record";
        EXPECT_TRUE(stored.emplace(id, recordOf(t, i)).second) << form.name << ": " << id << " taken twice";
        const auto found = after.find(id);
        ASSERT_NE(found, after.end()) << form.name << ": " << id << " not read back";
        EXPECT_EQ(found->second, recordOf(t, i)) << form.name << " " << id;
      }
    }
    const std::string expected = ExpectedShortId(Path());
    EXPECT_EQ(StoreId(ReplyIdFile, "G1:last:2"), expected) << form.name;
  }
}

TEST_F(RecordFiles, CountsTheShortIdsThatHoldARecord) {
  EXPECT_EQ(CountMessageRecords(ReplyIdFile).count, 0u);
  WriteRaw(Path(), "[msgid]\r\n1=a:b:2\r\n1=c:d:2\r\n;x=y\r\n3\r\n4=\r\n5=e:f:2\r\n");
  EXPECT_EQ(CountMessageRecords(ReplyIdFile).count, 3u);  // 1, 4 (empty) and 5
  StoreId(ReplyIdFile, "G1:m:2");
  EXPECT_EQ(CountMessageRecords(ReplyIdFile).count, 4u);
  ClearMessageRecords(ReplyIdFile);
  EXPECT_EQ(CountMessageRecords(ReplyIdFile).count, 0u);
  EXPECT_EQ(StoreId(ReplyIdFile, "G1:m:2"), "1");
}

// Sizes at which one profile call per key, or one whole-file pass per store,
// would take minutes.
TEST_F(RecordFiles, LargeFilesWithAByteOrderMarkOrBase64IdsStayFast) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t step;  // keys the scan counts per stored record, whose "==" adds two
  };
  const Case cases[] = {
      // The key scan finds no section behind the mark and counts no key: IDs
      // come from the first free key above 0, never probed one by one.
      {"UTF-8 BOM", "\xEF\xBB\xBF[msgid]\r\n" + Plain(1, 50000), 1},
      {"base64 IDs", "[msgid]\r\n" + Plain(1, 50000, 50), 3},
  };
  for (const Case& c : cases) {
    ClearMessageRecords(ReplyIdFile);
    WriteRaw(Path(), c.text);
    WriteRaw(twin, c.text);
    std::size_t expected = std::stoul(ExpectedShortId(twin, 50001));
    EXPECT_GT(expected, 50000u) << c.name;
    std::string appended;
    for (std::size_t i = 0; i < 2000; ++i, expected += c.step) {
      const std::string record = "G7:Zm9v+/" + std::to_string(i) + "==:2";
      const std::string id = StoreId(ReplyIdFile, record);
      ASSERT_EQ(id, std::to_string(expected)) << c.name;
      appended += id + "=" + record + "\r\n";
      ASSERT_EQ(LookUpMessageRecord(ReplyIdFile, id).record.messageId, "Zm9v+/" + std::to_string(i) + "==") << c.name;
      const std::string old = std::to_string(1 + (i * 7919) % 50000);
      ASSERT_EQ(LookUpMessageRecord(ReplyIdFile, old).record.conversationId,
                "GROUP" + std::to_string(std::stoul(old) % 97))
          << c.name << " " << old;
    }
    EXPECT_EQ(ReadRaw(Path()), c.text + appended) << c.name;
    const std::string last = std::to_string(expected - c.step);
    EXPECT_EQ(ProfileValue(Path(), last), "G7:Zm9v+/1999==:2") << c.name;
    // The profile functions, given the same file, would have picked the same IDs.
    WriteRaw(twin, c.text + appended);
    EXPECT_EQ(ExpectedShortId(twin, expected), StoreId(ReplyIdFile, "G7:last:2")) << c.name;
  }
}

// A file of many pieces is read on several threads at once: whatever lies
// across their edges (equal keys far apart, comments, values with "=", GBK,
// another section), every answer is the profile functions' answer, and the
// next short ID is theirs.
TEST_F(RecordFiles, ALargeFileReadOnManyThreadsReadsAsTheProfileFunctionsRead) {
  std::string text = "; kept by hand\r\n[msgid]\r\n";
  for (int i = 1; i <= 240000; ++i) {
    if (i % 1000 == 0) text += "; since " + std::to_string(i) + "\r\n";
    if (i % 4099 == 0) text += std::to_string(i / 2) + "=GROUP0:again" + std::to_string(i) + ":2\r\n";
    if (i % 5003 == 0) text += std::to_string(i) + "=\xC8\xBA\xD2\xBB:m" + std::to_string(i) + ":2\r\n";
    text += Plain(i, i, 50);
  }
  text += "[other]\r\n240001=elsewhere\r\n";
  ASSERT_GT(text.size(), 6u << 20);
  WriteRaw(Path(), text);
  WriteRaw(twin, text);

  EXPECT_EQ(CountMessageRecords(ReplyIdFile).count, 240000u);
  for (int i = 1; i <= 240001; i += 397) {
    for (const int key : {i, i + 1, 4099 * (i % 39 + 1) / 2, 5003 * (i % 31 + 1)}) {
      const std::string id = std::to_string(key);
      const std::optional<std::string> expected = ProfileValue(twin, id);
      const LookedUpRecord found = LookUpMessageRecord(ReplyIdFile, id);
      ASSERT_EQ(found.result == LookUpResult::Found, expected.has_value()) << id;
      if (expected) {
        ASSERT_EQ(MessageRecordText(found.record), *expected) << id;
      }
    }
  }
  EXPECT_EQ(StoreId(ReplyIdFile, "G7:next:2"), ExpectedShortId(twin, 240001));
}

TEST_F(RecordFiles, AForeignChangeOfTheSameSizeAndTimeIsSeen) {
  WriteRaw(Path(), "[msgid]\r\n1=G1:m1:2\r\n2=G1:m2:2\r\n");
  EXPECT_EQ(StoreId(ReplyIdFile, "G1:m3:2"), "3");
  EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "3").record.messageId, "m3");
  // A backup tool puts back a file of the same size and its old time: key 3 is now 4.
  HANDLE file = CreateFileA(Path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME written{};
  GetFileTime(file, nullptr, nullptr, &written);
  const std::string changed = "[msgid]\r\n1=G1:m1:2\r\n2=G1:m2:2\r\n4=G1:m3:2\r\n";
  DWORD count = 0;
  WriteFile(file, changed.data(), static_cast<DWORD>(changed.size()), &count, nullptr);
  SetFileTime(file, nullptr, nullptr, &written);
  CloseHandle(file);

  EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "4").record.messageId, "m3");
  EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "3").result, LookUpResult::Incomplete);
  // The scan counts 3 keys; 4 holds a record, so the next is 5, and never 4 twice.
  EXPECT_EQ(StoreId(ReplyIdFile, "G1:m5:2"), "5");
  EXPECT_EQ(StoreId(ReplyIdFile, "G1:m6:2"), "6");
  EXPECT_EQ(ProfileValue(Path(), "4"), "G1:m3:2");
  EXPECT_EQ(ProfileValue(Path(), "5"), "G1:m5:2");
}

// Look-ups answered from the bytes kept in memory, the newest and older ones
// read in later, still see a foreign change of the same size at the next look-up.
TEST_F(RecordFiles, RecordsAnsweredFromMemorySeeAForeignChange) {
  const std::string text = "[msgid]\r\n" + Plain(1, 3000);
  WriteRaw(Path(), text);
  EXPECT_EQ(StoreId(ReplyIdFile, "G1:mnew:2"), "3001");
  for (int round = 0; round < 2; ++round) {  // the second round from memory
    EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "3001").record.messageId, "mnew");
    EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "1").record.conversationId, "GROUP1");
    EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "2999").record.conversationId, "GROUP" + std::to_string(2999 % 97));
  }
  // An editor changes record 1 and the new one in place, and puts the old write time back.
  std::string changed = ReadRaw(Path());
  const std::size_t first = changed.find("1=GROUP1:");
  ASSERT_NE(first, std::string::npos);
  changed.replace(first, 9, "1=GROUPX:");
  const std::size_t last = changed.find(":mnew:");
  ASSERT_NE(last, std::string::npos);
  changed.replace(last, 6, ":mold:");
  HANDLE file = CreateFileA(Path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME written{};
  GetFileTime(file, nullptr, nullptr, &written);
  DWORD count = 0;
  WriteFile(file, changed.data(), static_cast<DWORD>(changed.size()), &count, nullptr);
  SetFileTime(file, nullptr, nullptr, &written);
  CloseHandle(file);

  EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "1").record.conversationId, "GROUPX");
  EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "3001").record.messageId, "mold");
  EXPECT_EQ(StoreId(ReplyIdFile, "G1:m3002:2"), "3002");
  EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "3002").record.messageId, "m3002");
  EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, "1").record.conversationId, "GROUPX");
}

// Memory keeps at most the newest kKeptRecordBytes of a file, grown backwards
// by look-ups of older records as they come near it; while another program
// holds the file, a record there is answered and one before must be read.
TEST_F(RecordFiles, AtMostTheNewestBytesAreKeptAndAnsweredWhileTheFileIsHeld) {
  const int count = 330000;
  const std::string text = "[msgid]\r\n" + Plain(1, count);
  ASSERT_GT(text.size(), 2 * kKeptRecordBytes);
  WriteRaw(Path(), text);
  const std::string newest = std::to_string(count + 1);
  ASSERT_EQ(StoreId(ReplyIdFile, "G1:mnew:2"), newest);
  const std::uint64_t floor = text.size() + (newest + "=G1:mnew:2\r\n").size() - kKeptRecordBytes;
  // Where each record's value starts: after "i=" at the start of its line.
  std::vector<std::uint64_t> valueAt(count + 1);
  std::size_t line = std::strlen("[msgid]\r\n");
  for (int i = 1; i <= count; ++i) {
    valueAt[i] = line + std::to_string(i).size() + 1;
    line = text.find("\r\n", line) + 2;
  }
  int firstKept = count;
  while (valueAt[firstKept - 1] >= floor) --firstKept;
  const auto conversation = [](int i) { return "GROUP" + std::to_string(i % 97); };
  // Each step back lies well within one growth of the kept bytes.
  for (int i = count; i >= 1; i -= 3000) {
    ASSERT_EQ(LookUpMessageRecord(ReplyIdFile, std::to_string(i)).record.conversationId, conversation(i)) << i;
  }
  HANDLE held = CreateFileA(Path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, newest).record.messageId, "mnew");
  for (const int kept : {count, count - 1000, firstKept + 1, firstKept}) {
    const LookedUpRecord found = LookUpMessageRecord(ReplyIdFile, std::to_string(kept));
    EXPECT_EQ(found.result, LookUpResult::Found) << kept;
    EXPECT_EQ(found.record.conversationId, conversation(kept)) << kept;
  }
  for (const int older : {firstKept - 1, firstKept - 1000, 1}) {
    const LookedUpRecord found = LookUpMessageRecord(ReplyIdFile, std::to_string(older));
    EXPECT_EQ(found.result, LookUpResult::Unreadable) << older << " lies before the kept bytes";
    EXPECT_EQ(found.error, static_cast<unsigned long>(ERROR_SHARING_VIOLATION)) << older;
  }
  CloseHandle(held);
  for (const int older : {firstKept - 1, 1}) {
    EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, std::to_string(older)).record.conversationId, conversation(older));
  }
}

TEST_F(RecordFiles, ValuesThatWouldPlantLinesReachNoFile) {
  StoreId(ReplyIdFile, "G1:m1:2");
  EXPECT_EQ(StoreId(ReplyIdFile, "G1:a\r\n[x]\r\n9=b:2"), "");
  EXPECT_EQ(ReadRaw(Path()), "[msgid]\r\n1=G1:m1:2\r\n");
  struct Case {
    const char* name;
    std::string section, key, value;
  };
  const Case cases[] = {
      {"CR LF in the value", "无艾特复读", "回调ID", "cb\r\n[planted]\r\nx=1"},
      {"LF in the value", "msg", "from", "G1\n状态=假"},
      {"NUL in the value", "msg", "from", std::string("G1\0x", 4)},
      {"CR in the key", "msg", "fr\rom", "G1"},
      {"LF in the section", "m\nsg", "from", "G1"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(0u, WriteDataKey(EchoFile, c.section, c.key, c.value)) << c.name;
    EXPECT_FALSE(DataFileExists(EchoFile)) << c.name;
  }
  EXPECT_EQ(0u, WriteDataKey(EchoFile, "无艾特复读", "回调ID", "cb-1"));
  EXPECT_NE(0u, WriteDataKey(ReplyIdFile, "msgid", "2", "G1:m2:2")) << "records go through their own seam";
  DeleteDataFile(EchoFile);
}

// ---- a process killed while it stores ----

const char* const kChildFolder = "LUMARET_KILL_TEST_FOLDER";

// Not a test of its own: the child process of the kill test, started by it.
TEST(RecordFilesChild, DISABLED_StoreUntilKilled) {
  char folder[MAX_PATH] = {};
  if (!GetEnvironmentVariableA(kChildFolder, folder, MAX_PATH)) GTEST_SKIP();
  DataDir = folder;
  const std::string log = std::string(folder) + "shown.log";
  HANDLE shown = CreateFileA(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  for (unsigned i = GetTickCount();; ++i) {
    const std::string record = "G1:m" + std::to_string(i) + ":2";
    const std::string id = StoreId(ReplyIdFile, record);
    if (id.empty()) continue;
    // Only now is the ID shown to anyone.
    const std::string line = id + " " + record + "\n";
    DWORD written = 0;
    WriteFile(shown, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
}

TEST_F(RecordFiles, AProcessKilledWhileStoringLosesNoRecordItShowed) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  const std::string log = folder + "shown.log";
  std::mt19937 random(12345);
  struct Case {
    const char* name;
    std::string text;  // served by appends, or by the rewrite path only
  };
  const Case cases[] = {
      {"plain", "[msgid]\r\n" + Plain(1, 3000)},
      {"another section after it", "[msgid]\r\n" + Plain(1, 3000) + "[other]\r\nx=1\r\n"},
  };
  for (const Case& c : cases) {
    ClearMessageRecords(ReplyIdFile);
    DeleteFileA(log.c_str());
    WriteRaw(Path(), c.text);
    std::size_t killedWithRecords = 0;
    for (int round = 0; round < 8; ++round) {
      SetEnvironmentVariableA(kChildFolder, folder.c_str());
      std::string command = "\"" + std::string(self) +
                            "\" --gtest_also_run_disabled_tests --gtest_filter=RecordFilesChild.DISABLED_StoreUntilKilled";
      STARTUPINFOA startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION child{};
      ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &startup, &child));
      SetEnvironmentVariableA(kChildFolder, nullptr);
      // Until it stores, then a random moment later.
      const std::size_t before = ReadRaw(log).size();
      for (int wait = 0; wait < 400 && ReadRaw(log).size() <= before + 40; ++wait) Sleep(10);
      Sleep(std::uniform_int_distribution<int>(0, 150)(random));
      TerminateProcess(child.hProcess, 9);
      WaitForSingleObject(child.hProcess, 10000);
      CloseHandle(child.hProcess);
      CloseHandle(child.hThread);
      if (ReadRaw(log).size() > before) ++killedWithRecords;
    }
    EXPECT_GE(killedWithRecords, 6u) << c.name << ": the child hardly stored";

    // Every record that was there before, and every one whose ID was shown.
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, Path().c_str());
    for (int key = 1; key <= 3000; key += 7) {
      ASSERT_EQ(ProfileValue(Path(), std::to_string(key)),
                "GROUP" + std::to_string(key % 97) + ":MSG" + std::to_string(key) + ":2")
          << c.name << " " << key;
    }
    const std::string shown = ReadRaw(log);
    std::map<std::string, std::string> ids;
    for (std::size_t at = 0; at < shown.size();) {
      const std::size_t end = shown.find('\n', at);
      if (end == std::string::npos) break;
      const std::string line = shown.substr(at, end - at);
      const std::size_t space = line.find(' ');
      EXPECT_TRUE(ids.emplace(line.substr(0, space), line.substr(space + 1)).second)
          << c.name << ": " << line.substr(0, space) << " shown twice";
      at = end + 1;
    }
    EXPECT_GT(ids.size(), 8u) << c.name;
    for (const auto& [id, record] : ids) EXPECT_EQ(ProfileValue(Path(), id), record) << c.name << " " << id;
    // And the seam goes on from whatever the kills left.
    const std::string next = StoreId(ReplyIdFile, "G1:after:2");
    EXPECT_EQ(ids.count(next), 0u) << c.name;
    EXPECT_EQ(LookUpMessageRecord(ReplyIdFile, next).record.messageId, "after") << c.name;
  }
  DeleteFileA(log.c_str());
}

}  // namespace
