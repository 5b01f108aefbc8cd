/*
 * Picks the handler for a chat message by scanning a fixed table from the top, then cuts the
 * command word off to leave the handler's argument. Row order decides which of two overlapping
 * words wins.
 */
#include "commands/CommandTable.h"

#include "support/TextHelpers.h"

namespace {

using Match = CommandRule::Match;
using Who = CommandRule::Who;

// Exact rows come before the prefix rows of the same word.
const CommandRule kCommandRules[] = {
    {"#设置主人", Match::Exact, Who::Anyone, RequestVerificationCode},
    {"#设置主人", Match::Prefix, Who::Anyone, AttemptBinding},
    {"复读", Match::Exact, Who::Anyone, IgnoreCommand},
    {"复读", Match::Prefix, Who::Anyone, EchoCommand},
    {"无艾特复读", Match::Exact, Who::Anyone, ArmMentionFreeEcho},
    {"无艾特复读", Match::Prefix, Who::Anyone, MentionFreeEchoCommand},
    {"监控", Match::Exact, Who::Master, ToggleMonitoringCommand},
    {"回复", Match::Prefix, Who::Master, ReplyCommand},
    {"撤回", Match::Prefix, Who::Master, RecallCommand},
    {"删除所有ID", Match::Exact, Who::Master, DeleteAllIdsCommand},
    {"查询", Match::Prefix, Who::Master, QueryCommand},
    {"屏蔽列表", Match::Exact, Who::Master, MuteListCommand},
    {"屏蔽", Match::Prefix, Who::Master, MuteCommand},
    {"解除屏蔽全部", Match::Exact, Who::Master, UnmuteAllCommand},
    {"解除屏蔽", Match::Prefix, Who::Master, UnmuteCommand},
    {"状态", Match::Exact, Who::Master, StatusCommand},
};

// A Master row is passed over for anyone else rather than refused, so the scan goes on and the
// message may end up matching no row. 屏蔽列表x fails the Exact row and falls to the 屏蔽 prefix row
// with 列表x as argument.
bool Matches(const CommandRule& rule, std::string_view content, bool fromMaster) {
  if (rule.who == Who::Master && !fromMaster) return false;
  return rule.match == Match::Exact ? content == rule.word : StartsWith(content, rule.word);
}

}  // namespace

// The pointer leads into the static table, so it stays valid and must not be freed.
const CommandRule* MatchCommand(std::string_view content, bool fromMaster) {
  for (const CommandRule& rule : kCommandRules) {
    if (Matches(rule, content, fromMaster)) return &rule;
  }
  return nullptr;
}

std::string_view CommandArgument(const CommandRule& rule, std::string_view content) {
  // The start is capped because substr throws past the end; content equal to the word gives an
  // empty view. The result points into content's own bytes.
  return content.substr(rule.word.size() < content.size() ? rule.word.size() : content.size());
}
