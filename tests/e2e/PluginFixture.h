#pragma once
// Drives the real Lumaret.dll through the host simulator, as the host would.
// Each test starts with an empty data folder and a freshly loaded plugin.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HostSimulator.h"

namespace e2e {

// Host function names, from the one list.
extern const char* const kSendGroup;
extern const char* const kSendPrivate;
extern const char* const kOutputLog;
extern const char* const kAnswer;
extern const char* const kRecallGroup;
extern const char* const kRecallPrivate;

// The plugin's data folder for this test executable, with a trailing backslash.
std::string DataFolder();
std::string DataFilePath(const std::string& name);
void WipeDataFolder();
bool FileExists(const std::string& path);
unsigned long FileAttributes(const std::string& path);
std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);
std::string ReadIni(const std::string& file, const std::string& section, const std::string& key);
void WriteIni(const std::string& file, const std::string& section, const std::string& key, const std::string& value);
void SleepMs(unsigned ms);

struct Sent {
  std::string target, content, third, replyTo;
};
std::vector<Sent> SentBy(const HostSimulator& host, const std::string& function);

class PluginTest : public ::testing::Test {
protected:
  // Which build to load: "Lumaret.dll" or the one with short waits.
  virtual std::string PluginPath() const { return "Lumaret.dll"; }
  virtual HostOptions Options() const { return {}; }

  void SetUp() override;
  void TearDown() override;

  // Binds user as master with the code read from the console line.
  void BindMaster(const std::string& userId, const std::string& groupId = "G-bind");
  int Group(const std::string& groupId, const std::string& userId, const std::string& messageId,
            const std::string& content) {
    return host->GroupMessage(groupId, userId, messageId, content);
  }
  int Friend(const std::string& userId, const std::string& messageId, const std::string& content) {
    return host->FriendMessage(userId, messageId, content);
  }
  std::vector<Sent> GroupSends() const { return SentBy(*host, kSendGroup); }
  std::vector<Sent> PrivateSends() const { return SentBy(*host, kSendPrivate); }

  std::unique_ptr<HostSimulator> host;
};

class ShortWaitsTest : public PluginTest {
protected:
  std::string PluginPath() const override { return "short-waits\\Lumaret.dll"; }
};

}  // namespace e2e
