// The master's commands on forwarded messages by their short IDs.
#include "commands/Commands.h"
#include "host/StorageFailures.h"
#include "storage/DataFiles.h"
#include "storage/MessageRecords.h"
#include "host/HostApi.h"
#include "shared/PluginState.h"
#include "support/TextHelpers.h"
#include "workers/RecallAttempts.h"

namespace {

const char* const RecallBusyAnswer = "撤回繁忙，请稍后再试";

}  // namespace

void ReplyCommand(const IncomingMessage& message, std::string_view argument) {
  const std::vector<std::string> pieces = SplitText(argument, " ");
  if (pieces.size() < 2) {
    ReplyToMessage(message, "格式有误，请重新输入");
    return;
  }
  std::string replyText = pieces[1];
  for (std::size_t i = 2; i < pieces.size(); ++i) replyText += " " + pieces[i];

  const LookedUpRecord found = LookUpMessageRecord(ReplyIdFile, pieces[0]);
  if (found.result != LookUpResult::Found) {
    ReplyToMessage(message, NoRecordAnswer(ReplyIdFile, found));
    return;
  }
  const MessageRecord& record = found.record;
  const SendOutcome outcome =
      SendChatMessage(Host, record.IsPrivate(), record.conversationId, replyText, record.messageId);
  if (outcome.kind == SendOutcome::Kind::RateLimited || outcome.kind == SendOutcome::Kind::Refused) {
    ReplyToMessage(message, "发送失败\r\n原因：" + outcome.message + "\r\n错误码：" + outcome.code);
    return;
  }
  const MessageRecord sent{record.conversationId, outcome.id, record.kind};
  // No message id, nothing to recall: nothing is stored and no recall offered.
  if (sent.messageId.empty()) {
    ReplyToMessage(message, "发送成功");
    return;
  }
  const StoredRecord stored = StoreMessageRecord(RecallIdFile, MessageRecordText(sent));
  ReportStorageFailure(RecallIdFile, stored.error);
  // An id that could not be stored cannot be recalled: the answer offers no recall.
  ReplyToMessage(message, stored.shortId.empty() ? "发送成功" : "发送成功\r\n可用「撤回" + stored.shortId + "」来撤回消息");
}

void RecallCommand(const IncomingMessage& message, std::string_view argument) {
  const std::vector<std::string> pieces = SplitText(argument, " ", 2);
  const bool withCount = pieces.size() == 2;
  const std::string idText = withCount ? pieces[0] : std::string(argument);
  const std::string countText = withCount ? pieces[1] : "1";

  const LookedUpRecord found = LookUpMessageRecord(RecallIdFile, idText);
  // A reply whose send gave no message ID cannot be recalled.
  if (found.result != LookUpResult::Found || found.record.messageId.empty()) {
    ReplyToMessage(message, NoRecordAnswer(RecallIdFile, found));
    return;
  }
  RecallJob job{found.record.IsPrivate(), found.record.conversationId, found.record.messageId};
  // Refused only while the host's recall calls hang: the master is told, not left counting on it.
  if (!StartRecallAttempts(std::move(job), TextToInt(countText))) ReplyToMessage(message, RecallBusyAnswer);
}

void DeleteAllIdsCommand(const IncomingMessage& message, std::string_view) {
  // A file that stays (held by a program that does not share deletion,
  // read-only) keeps its numbering, and the master is told which one did.
  const unsigned long replyError = ClearMessageRecords(ReplyIdFile);
  const unsigned long recallError = ClearMessageRecords(RecallIdFile);
  if (replyError && recallError) {
    ReplyToMessage(message, "删除失败（错误 " + std::to_string(replyError) + "），文件被其他程序占用或为只读，请稍后再试");
  } else if (replyError || recallError) {
    const char* const kept = replyError ? ReplyIdFile : RecallIdFile;
    const char* const deleted = replyError ? RecallIdFile : ReplyIdFile;
    ReplyToMessage(message, std::string(deleted) + " 已删除；" + kept + " 删除失败（错误 " +
                                std::to_string(replyError ? replyError : recallError) +
                                "），被其他程序占用或为只读，请稍后再试");
  } else {
    ReplyToMessage(message, "删除成功");
  }
}

void QueryCommand(const IncomingMessage& message, std::string_view argument) {
  const LookedUpRecord found = LookUpMessageRecord(ReplyIdFile, argument);
  if (found.result != LookUpResult::Found) {
    ReplyToMessage(message, NoRecordAnswer(ReplyIdFile, found));
    return;
  }
  const MessageRecord& record = found.record;
  ReplyToMessage(message, record.IsPrivate() ? "消息类型：好友" : "消息类型：群聊");
  ReplyToMessage(message, (record.IsPrivate() ? "好友ID：" : "群聊ID：") + record.conversationId);
  ReplyToMessage(message, "消息ID：" + record.messageId);
}
