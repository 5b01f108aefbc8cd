// "复读" and the mention-free echo, whose copies go out on the echo workers.
#include "commands/Commands.h"
#include "echo/MentionFreeEcho.h"
#include "storage/DataFiles.h"
#include "shared/PluginState.h"
#include "support/TextHelpers.h"
#include "workers/EchoCopies.h"

namespace {

// Turns an echo command's argument into a text and a repeat count, and hands both to the echo
// workers as a send job. The plain echo replies to the triggering message in its own conversation.
// The mention-free one needs a captured interaction first: arming starts the capture, and a later
// command reads its group and callback ID.
struct EchoArguments {
  std::string text;
  std::int32_t count = 0;
};

// The last space-separated piece is the count, everything before it the text.
EchoArguments ParseEchoArguments(std::string_view argument) {
  const std::string rest(argument);
  std::vector<std::string> pieces = SplitText(rest, " ");
  // Without a space the whole argument is text, so "5" echoes "5" once.
  if (pieces.size() < 2) pieces = {rest, "1"};
  EchoArguments arguments;
  arguments.text = pieces[0];
  // Stops before the last piece: "a b 3" gives "a b" and count 3.
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) arguments.text += " " + pieces[i];
  arguments.count = TextToInt(pieces.back());
  return arguments;
}

bool TriggerAllows(const IncomingMessage& message) {
  // A missing key lets everyone trigger, as does any value but the master-only one.
  const std::string mode = ReadDataKey(MasterFile, "设置", "触发模式", "所有人触发");
  return mode != "主人触发" || IsMaster(message.senderId);
}

}  // namespace

void EchoCommand(const IncomingMessage& message, std::string_view argument) {
  const EchoArguments arguments = ParseEchoArguments(argument);
  if (!TriggerAllows(message) || arguments.count <= 0) return;
  StartEchoCopies(message.senderId, SendJob{!message.isGroup, message.conversationId, arguments.text, message.messageId},
                  arguments.count);
}

void IgnoreCommand(const IncomingMessage&, std::string_view) {}

void ArmMentionFreeEcho(const IncomingMessage& message, std::string_view) {
  ArmCapture();
  ReplyToMessage(message, "请点击任意回调");
}

void MentionFreeEchoCommand(const IncomingMessage& message, std::string_view argument) {
  const EchoArguments arguments = ParseEchoArguments(argument);
  if (!TriggerAllows(message)) return;
  const CapturedInteraction captured = ReadCapturedInteraction();
  // Checked before the count, so even a count of 0 gets this hint.
  if (captured.callbackId.empty()) {
    ReplyToMessage(message, message.isGroup ? "\r\n请先激活回调\r\n指令：无艾特复读" : "请先激活回调\r\n指令：无艾特复读");
    return;
  }
  if (arguments.count <= 0) return;
  // Always a group send, even when the command came privately: the target is the captured group,
  // not this conversation.
  StartEchoCopies(message.senderId, SendJob{false, captured.groupId, arguments.text, captured.callbackId},
                  arguments.count);
}
