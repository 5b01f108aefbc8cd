// The one reader of the data files against the reference it models, the
// profile functions, on files made of the pieces that trip readers up; and
// its writer, whose files the profile functions must read as intended.
// Where Windows and Wine agree this is both systems' rule; a UTF-8 mark is
// read as UTF-8 by Wine and by Lumaret, on every system.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/ProfileText.h"
#include "support/CodePage.h"

namespace {

const char* const kSections[] = {"[msgid]", "[ MsgId ]", "[a]", "[屏蔽]", "[ 屏蔽 ]", "[\tA\t]", "[x]y", "[b]]"};
const char* const kLines[] = {"1=a",     " 1 = a ",  "1=\"q\"",  "1='q'", "1=\"",    "k",       "=v",
                              ";c=d",    "1=a=b",    "K=中文",   "k=",    "2 =  x y ", "01=z",    "\t2\t=\tw\t",
                              "中=文",   "[",        "[x",       "]",     "1=\"a\"b\"", "k='",     "K = '中' "};
const char* const kLineEnds[] = {"\r\n", "\n", "\r", "\r\r\n"};
const char* const kQuerySections[] = {"msgid", "MSGID", "a", "屏蔽", "x", "b]", "b"};
const char* const kQueryKeys[] = {"1", "k", "K", " 1", "01", ";c", "2", "中", "[x", "]"};

std::string Folder() {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string folder = std::string(temp) + "lumaret-profile-" + std::to_string(GetCurrentProcessId()) + "\\";
  CreateDirectoryA(folder.c_str(), nullptr);
  return folder;
}

// Written, and out of the profile functions' cache, so that they read the bytes on disk.
void WriteRaw(const std::string& path, const std::string& bytes) {
  WritePrivateProfileStringA(nullptr, nullptr, nullptr, path.c_str());
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

std::optional<std::string> Reference(const std::string& path, const std::string& section, const std::string& key) {
  std::string value(10240, '\0');
  value.resize(GetPrivateProfileStringA(section.c_str(), key.c_str(), "\x01", &value[0], 10240, path.c_str()));
  if (value == "\x01") return std::nullopt;
  return value;
}

// A file of random pieces; in UTF-8 behind a mark for one in four.
std::string RandomFile(std::mt19937& random, bool& marked) {
  marked = random() % 4 == 0;
  std::string text;
  const int lines = 1 + static_cast<int>(random() % 12);
  for (int i = 0; i < lines; ++i) {
    const bool header = random() % 4 == 0;
    text += header ? kSections[random() % std::size(kSections)] : kLines[random() % std::size(kLines)];
    if (i + 1 < lines || random() % 2) text += kLineEnds[random() % std::size(kLineEnds)];
  }
  return marked ? "\xEF\xBB\xBF" + GbkToUtf8(text) : text;
}

class ProfileTextReference : public ::testing::Test {
protected:
  void SetUp() override { path = Folder() + "reference.ini"; }
  void TearDown() override {
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, path.c_str());
    DeleteFileA(path.c_str());
    RemoveDirectoryA(Folder().c_str());
  }
  std::string path;
};

TEST_F(ProfileTextReference, ReadsEveryKeyAsTheProfileFunctionsRead) {
  std::mt19937 random(20261225);
  for (int round = 0; round < 150; ++round) {
    bool marked = false;
    const std::string bytes = RandomFile(random, marked);
    WriteRaw(path, bytes);
    const ProfileText text(bytes);
    for (const char* section : kQuerySections) {
      for (const char* key : kQueryKeys) {
        ASSERT_EQ(text.Value(section, key), Reference(path, section, key))
            << "round " << round << " [" << section << "] " << key << " in\n" << bytes;
      }
    }
  }
}

TEST_F(ProfileTextReference, WhatItWritesTheProfileFunctionsReadAsMeant) {
  std::mt19937 random(1225);
  const char* const values[] = {"G1:m1:2", " padded ", "\"quoted\"", "'q'", "", "中文值", "a=b"};
  for (int round = 0; round < 120; ++round) {
    bool marked = false;
    const std::string bytes = RandomFile(random, marked);
    WriteRaw(path, bytes);
    const ProfileText before(bytes);
    const char* section = kQuerySections[random() % std::size(kQuerySections)];
    const char* key = kQueryKeys[random() % std::size(kQueryKeys)];
    const std::string value = values[random() % std::size(values)];
    const std::optional<std::string> written = before.WithValue(section, key, value);
    ASSERT_TRUE(written.has_value()) << bytes;
    WriteRaw(path, *written);
    const std::string what = "round " + std::to_string(round) + " [" + section + "] " + key + "=" + value;
    ASSERT_EQ(Reference(path, section, key), value) << what << " in\n" << bytes << "\nleft\n" << *written;
    // Every other key reads as it did.
    for (const char* otherSection : kQuerySections) {
      for (const char* otherKey : kQueryKeys) {
        if (EqualNamesNoCase(TrimProfileSpace(otherSection), TrimProfileSpace(section)) &&
            EqualNamesNoCase(TrimProfileSpace(otherKey), TrimProfileSpace(key))) {
          continue;
        }
        ASSERT_EQ(Reference(path, otherSection, otherKey), before.Value(otherSection, otherKey))
            << what << ": [" << otherSection << "] " << otherKey << " in\n" << bytes << "\nleft\n" << *written;
      }
    }
    // A file with a mark keeps it.
    EXPECT_EQ(written->compare(0, 3, "\xEF\xBB\xBF") == 0, marked) << what;
  }
}

}  // namespace
