#include "host/HostApi.h"

#include <windows.h>

#include <limits>
#include <optional>

#include "shared/Locks.h"
#include "host/HostCall.h"

HostApi Host;

namespace {

SRWLOCK* AsLock(void* lock) { return static_cast<SRWLOCK*>(lock); }

std::string CopyHostText(std::uint32_t result) {
  const char* text = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(result));
  return text ? std::string(text) : std::string();
}

}  // namespace

HostApi::HostApi() : lock_(new SRWLOCK) { InitializeSRWLock(AsLock(lock_)); }

HostApi::~HostApi() { delete AsLock(lock_); }

bool HostApi::Load(std::string_view tableJson) {
  JsonDocument fresh;
  const bool accepted = fresh.Parse(tableJson);
  {
    ExclusiveLock hold(*AsLock(lock_));
    std::swap(table_, fresh);
  }
  return accepted;  // the old table dies here, outside the lock
}

std::uint32_t HostApi::Address(HostFunction function) const {
  std::int64_t value = 0;
  {
    SharedLock hold(*AsLock(lock_));
    const std::optional<std::int64_t> exact = table_.GetExactInteger(NameOf(function));
    if (exact) {
      value = *exact;
    } else {
      // A fraction or an exponent is truncated toward zero; a number beyond 64
      // bits (1e300, say) names no address at all, rather than the clamped
      // 0xFFFFFFFF that would then be called.
      value = table_.GetInteger(NameOf(function));
      if (value == std::numeric_limits<std::int64_t>::max() || value == std::numeric_limits<std::int64_t>::min()) {
        value = 0;
      }
    }
  }
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) & 0xFFFFFFFFu);
}

HostResult HostApi::Call(HostFunction function, std::initializer_list<HostArgument> arguments) const {
  HostResult result;
  const std::uint32_t address = Address(function);
  if (address == 0) return result;

  const HostFunctionInfo& info = InfoOf(function);
  const std::size_t count = info.ArgumentCount();
  // Texts are copied so that each is zero-terminated and lives until the call returns.
  std::string texts[kMaxHostArguments];
  std::uint32_t words[kMaxHostArguments] = {};
  const HostArgument* given = arguments.begin();
  for (std::size_t i = 0; i < count && i < kMaxHostArguments; ++i) {
    const bool present = i < arguments.size();
    if (info.arguments[i] == 'T') {
      if (present && given[i].IsText()) texts[i] = given[i].Text();
      words[i] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(texts[i].c_str()));
    } else if (present && !given[i].IsText()) {
      words[i] = given[i].Word();
    }
  }
  const std::uint32_t raw = CallHostFunction(address, words, static_cast<std::uint32_t>(count));
  if (info.result == 'T') {
    result.text = CopyHostText(raw);
  } else if (info.result != 'V') {
    result.value = static_cast<std::int32_t>(raw);
  }
  return result;
}

std::string HostApi::OutputLog(std::string_view text) const { return Call(HostFunction::OutputLog, {text}).text; }

std::string HostApi::SendGroupMessage(std::string_view groupId, std::string_view content, std::string_view third,
                                      std::string_view replyTo) const {
  return Call(HostFunction::SendGroupMessage, {groupId, content, third, replyTo}).text;
}

std::string HostApi::SendPrivateMessage(std::string_view userId, std::string_view content, std::string_view third,
                                        std::string_view replyTo) const {
  return Call(HostFunction::SendPrivateMessage, {userId, content, third, replyTo}).text;
}

std::string HostApi::AnswerInteraction(std::string_view eventId, std::int32_t code) const {
  return Call(HostFunction::AnswerInteraction, {eventId, code}).text;
}

std::int32_t HostApi::RecallPrivateMessage(std::string_view userId, std::string_view messageId) const {
  return Call(HostFunction::RecallPrivateMessage, {userId, messageId}).value;
}

std::int32_t HostApi::RecallGroupMessage(std::string_view groupId, std::string_view messageId) const {
  return Call(HostFunction::RecallGroupMessage, {groupId, messageId}).value;
}

std::string SendChatMessage(const HostApi& host, bool privateChat, std::string_view target, std::string_view content,
                            std::string_view replyTo) {
  return privateChat ? host.SendPrivateMessage(target, content, {}, replyTo)
                     : host.SendGroupMessage(target, content, {}, replyTo);
}

std::string MarkdownParameterList(const std::vector<std::string>& texts) {
  if (texts.size() < 2 || texts.size() % 2 != 0) return {};
  JsonDocument document;
  document.Reset();
  for (std::size_t pair = 0; pair < texts.size() / 2; ++pair) {
    const std::string index = "[" + std::to_string(pair) + "]";
    document.SetText(index + ".key", texts[2 * pair]);
    document.SetText(index + ".value", texts[2 * pair + 1]);
  }
  return document.ToJson();
}
