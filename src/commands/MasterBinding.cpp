// Binding the master: whoever can read the host console decides who it is.
#include "commands/Commands.h"
#include "host/StorageFailures.h"
#include "storage/DataFiles.h"
#include "commands/VerificationCode.h"
#include "host/HostApi.h"
#include "shared/PluginState.h"
#include "support/TextHelpers.h"

namespace {

bool IsTenDigits(std::string_view text) {
  if (text.size() != 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void RequestVerificationCode(const IncomingMessage& message, std::string_view) {
  const std::string code = DrawVerificationCode();
  const std::string digest = DigestText(code);
  if (code.empty() || digest.empty()) return;  // no random source: nothing that could be guessed is stored
  // A code whose digest is not stored could never bind: none is shown then.
  if (const unsigned long error = WriteDataKey(MasterFile, "验证码", "验证码", digest)) {
    ReportStorageFailure(MasterFile, error);
    ReplyToMessage(message, "验证码保存失败（错误 " + std::to_string(error) + "），请稍后再试");
    return;
  }
  HideDataFile(MasterFile);
  Host.OutputLog("「Lumaret」验证码：" + code);
  ReplyToMessage(message, message.isGroup ? "\r\n请发送控制台验证码\r\n插件：Lumaret\r\n格式：#设置主人 + 验证码"
                                          : "请发送控制台验证码\r\n插件：Lumaret\r\n格式：#设置主人 + 验证码");
}

void AttemptBinding(const IncomingMessage& message, std::string_view argument) {
  const std::string entered = RemoveAllSpaces(argument);
  std::string stored;
  // A code that cannot be read is not a wrong one: it stays pending, and the master is told.
  if (const unsigned long error = ReadDataKeyChecked(MasterFile, "验证码", "验证码", stored)) {
    ReplyToMessage(message, ReadFailureAnswer(MasterFile, error));
    return;
  }
  bool accepted = false;
  if (!stored.empty()) {
    // A file from before digests were stored may still hold a plain code.
    accepted = IsTenDigits(stored) ? EqualInConstantTime(entered, stored)
                                   : EqualInConstantTime(DigestText(entered), stored);
  }
  if (!accepted) {
    ReplyToMessage(message, "验证码错误");
    return;
  }
  // A user ID that would plant lines in 主人.ini is never bound; the code stays pending.
  if (!IsStorableText(message.senderId)) return;
  if (const unsigned long error = WriteDataKey(MasterFile, "主人", "主人", message.senderId)) {
    ReportStorageFailure(MasterFile, error);
    ReplyToMessage(message, "设置主人失败（错误 " + std::to_string(error) + "），请稍后再试");
    return;
  }
  // A code left pending after a bind is harmless: the master is already bound.
  ReportStorageFailure(MasterFile, WriteDataKey(MasterFile, "验证码", "验证码", ""));
  ReplyToMessage(message, "设置主人成功");
  ReplaceMasterId(message.senderId);
}
