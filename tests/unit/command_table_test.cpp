// Which command takes a message, row by row of the command table.
#include <gtest/gtest.h>

#include <string>

#include "TextOracles.h"
#include "commands/CommandTable.h"

namespace {

// One message with its sender's standing. Only the chosen handler's address is compared; no
// handler runs.
struct Case {
  const char* content;
  bool fromMaster;
  CommandHandler expected;  // nullptr: forwarded
};

// Near misses pin the order and the exactness of the rows. "屏蔽列表" goes to the list, but with a
// space after it the exact row fails and the shorter prefix "屏蔽" takes it; "监控 " has no prefix row
// to fall back on and is forwarded. " #设置主人" shows that a word counts only at the start.
const Case kCases[] = {
    {"#设置主人", false, RequestVerificationCode},
    {"#设置主人 0123456789", false, AttemptBinding},
    {"#设置主人x", true, AttemptBinding},
    {" #设置主人", false, nullptr},
    {"复读", false, IgnoreCommand},
    {"复读", true, IgnoreCommand},
    {"复读hi 3", false, EchoCommand},
    {"复读机真好玩", false, EchoCommand},
    {"无艾特复读", false, ArmMentionFreeEcho},
    {"无艾特复读hi 2", false, MentionFreeEchoCommand},
    {"监控", true, ToggleMonitoringCommand},
    {"监控", false, nullptr},
    {"监控 ", true, nullptr},
    {"监控一下", true, nullptr},
    {"回复1 hi", true, ReplyCommand},
    {"回复", true, ReplyCommand},
    {"回复1 hi", false, nullptr},
    {"撤回1", true, RecallCommand},
    {"撤回1 3", true, RecallCommand},
    {"撤回1", false, nullptr},
    {"删除所有ID", true, DeleteAllIdsCommand},
    {"删除所有ID ", true, nullptr},
    {"删除所有ID", false, nullptr},
    {"查询1", true, QueryCommand},
    {"查询1", false, nullptr},
    {"屏蔽1", true, MuteCommand},
    {"屏蔽", true, MuteCommand},
    {"屏蔽列表", true, MuteListCommand},
    {"屏蔽列表 ", true, MuteCommand},
    {"解除屏蔽1", true, UnmuteCommand},
    {"解除屏蔽全部", true, UnmuteAllCommand},
    {"解除屏蔽全部1", true, UnmuteCommand},
    {"状态", true, StatusCommand},
    {"状态 ", true, nullptr},
    {"屏蔽1", false, nullptr},
    {"屏蔽列表", false, nullptr},
    {"解除屏蔽全部", false, nullptr},
    {"状态", false, nullptr},
    {"", true, nullptr},
    {"hello", true, nullptr},
};

TEST(CommandTable, TheFirstMatchingRowTakesTheMessage) {
  for (const Case& c : kCases) {
    const CommandRule* rule = MatchCommand(c.content, c.fromMaster);
    EXPECT_EQ(rule ? rule->handler : nullptr, c.expected) << c.content << (c.fromMaster ? " (master)" : "");
    // The handler is given the content without its word, as the handlers once cut it themselves.
    if (rule) {
      // RemoveFirst cuts the word wherever it first stands. Since a rule matches at the start,
      // both sides give the same text: "回复1 hi" leaves "1 hi".
      EXPECT_EQ(CommandArgument(*rule, c.content), RemoveFirst(c.content, rule->word)) << c.content;
    }
  }
}

// Every row of the table, as the users' guide lists the commands. Each must be
// reachable (no earlier row takes all its messages) and hands its handler the
// text after its word.
struct Row {
  const char* word;
  bool exact;
  CommandHandler handler;
};

// Words that begin alike are listed so that a wrong order shows: were "屏蔽" tried first as a
// prefix, "屏蔽列表" would never reach its row.
const Row kRows[] = {
    {"#设置主人", true, RequestVerificationCode}, {"#设置主人", false, AttemptBinding},
    {"复读", true, IgnoreCommand},                {"复读", false, EchoCommand},
    {"无艾特复读", true, ArmMentionFreeEcho},     {"无艾特复读", false, MentionFreeEchoCommand},
    {"监控", true, ToggleMonitoringCommand},      {"回复", false, ReplyCommand},
    {"撤回", false, RecallCommand},               {"删除所有ID", true, DeleteAllIdsCommand},
    {"查询", false, QueryCommand},                {"屏蔽列表", true, MuteListCommand},
    {"屏蔽", false, MuteCommand},                 {"解除屏蔽全部", true, UnmuteAllCommand},
    {"解除屏蔽", false, UnmuteCommand},           {"状态", true, StatusCommand},
};

TEST(CommandTable, EveryRowIsReachedAndHandsOnTheTextAfterItsWord) {
  for (const Row& row : kRows) {
    // The tail keeps a prefix row's message from equalling an exact word, so "屏蔽12 文字" can only be
    // lost to an earlier prefix row.
    const std::string content = std::string(row.word) + (row.exact ? "" : "12 文字");
    // Sent as the master, since a row such as "监控" matches nobody else.
    const CommandRule* rule = MatchCommand(content, true);
    // Stops here on no match, as the next lines read through the pointer.
    ASSERT_NE(rule, nullptr) << content;
    EXPECT_EQ(rule->handler, row.handler) << content << ": an earlier row takes it";
    EXPECT_EQ(CommandArgument(*rule, content), row.exact ? "" : "12 文字") << content;
  }
}

}  // namespace
