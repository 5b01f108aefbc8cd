// The master's mute list: messages of a muted conversation are not forwarded.
#include <string>

#include "commands/Commands.h"
#include "host/StorageFailures.h"
#include "storage/DataFiles.h"
#include "storage/MessageRecords.h"
#include "storage/MuteList.h"

namespace {

// The list could not be written (the file is held by another program, say):
// nothing changed, and the master is told so rather than told it worked.
const char* const MuteListNotSavedAnswer = "屏蔽列表保存失败，请稍后再试";
// An ID that no write can store: trying again would never help.
const char* const UnstorableIdAnswer = "该会话ID无法保存，不能屏蔽";

void AnswerNotSaved(const IncomingMessage& message) {
  ReportStorageFailure(MuteFile, LastMuteListError());
  ReplyToMessageRetrying(message, MuteListNotSavedAnswer);
}

// The conversation of the record a short ID names, read as "查询" reads it;
// false, with the master answered, when there is none or it cannot be read.
bool ConversationOfShortId(const IncomingMessage& message, std::string_view idText,
                           MutedConversation& conversation) {
  const LookedUpRecord found = LookUpMessageRecord(ReplyIdFile, idText);
  if (found.result != LookUpResult::Found) {
    ReplyToMessageRetrying(message, NoRecordAnswer(ReplyIdFile, found));
    return false;
  }
  conversation.privateChat = found.record.IsPrivate();
  conversation.conversationId = found.record.conversationId;
  return true;
}

}  // namespace

void MuteCommand(const IncomingMessage& message, std::string_view argument) {
  MutedConversation conversation;
  if (!ConversationOfShortId(message, argument, conversation)) return;
  switch (MuteConversation(conversation)) {
    case MuteChange::Changed:
      ReplyToMessageRetrying(message,
                     (conversation.privateChat ? "已屏蔽好友：" : "已屏蔽群聊：") + conversation.conversationId);
      return;
    case MuteChange::Unchanged:
      ReplyToMessageRetrying(message, "该会话已在屏蔽列表中");
      return;
    case MuteChange::Failed:
      AnswerNotSaved(message);
      return;
    case MuteChange::Unstorable:
      ReplyToMessageRetrying(message, UnstorableIdAnswer);
      return;
  }
}

void UnmuteCommand(const IncomingMessage& message, std::string_view argument) {
  MutedConversation conversation;
  if (!ConversationOfShortId(message, argument, conversation)) return;
  switch (UnmuteConversation(conversation)) {
    case MuteChange::Changed:
      ReplyToMessageRetrying(message,
                     (conversation.privateChat ? "已解除屏蔽好友：" : "已解除屏蔽群聊：") + conversation.conversationId);
      return;
    case MuteChange::Unchanged:
    case MuteChange::Unstorable:  // never in the list
      ReplyToMessageRetrying(message, "该会话不在屏蔽列表中");
      return;
    case MuteChange::Failed:
      AnswerNotSaved(message);
      return;
  }
}

void UnmuteAllCommand(const IncomingMessage& message, std::string_view) {
  std::size_t unmuted = 0;
  if (UnmuteAllConversations(unmuted) == MuteChange::Failed) {
    AnswerNotSaved(message);
    return;
  }
  ReplyToMessageRetrying(message, "已解除全部屏蔽（" + std::to_string(unmuted) + "个会话）");
}

void MuteListCommand(const IncomingMessage& message, std::string_view) {
  const KnownMuteList list = MutedConversations();
  if (!list.known) {
    ReplyToMessageRetrying(message, ReadFailureAnswer(MuteFile, list.error));
    return;
  }
  const std::vector<MutedConversation>& muted = list.conversations;
  if (muted.empty()) {
    ReplyToMessageRetrying(message, "屏蔽列表为空");
    return;
  }
  std::string text = "屏蔽列表（" + std::to_string(muted.size()) + "）：";
  for (const MutedConversation& conversation : muted) {
    text += conversation.privateChat ? "\r\n好友：" : "\r\n群聊：";
    text += conversation.conversationId;
  }
  ReplyToMessageRetrying(message, text);
}
