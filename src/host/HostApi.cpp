#include "host/HostApi.h"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

#include "shared/Locks.h"
#include "host/HostCall.h"
#include "support/JsonDocument.h"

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

namespace {

// Whether the address is code that can be called: committed memory with an
// execute protection, inside a loaded image or an executable allocation. Any
// other number from the table (data, a freed page, kernel space) would crash
// the host when called.
bool IsCallableCode(std::uint32_t address) {
  if (address == 0) return false;
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), &info, sizeof info) !=
      sizeof info) {
    return false;
  }
  constexpr DWORD kExecute = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  if (info.State != MEM_COMMIT || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) || !(info.Protect & kExecute)) {
    return false;
  }
  return info.Type == MEM_IMAGE || info.Type == MEM_PRIVATE;
}

// The address a table names for a host function, 0 when it names none.
std::uint32_t AddressInTable(const JsonDocument& table, HostFunction function) {
  std::int64_t value = 0;
  const std::optional<std::int64_t> exact = table.GetExactInteger(NameOf(function));
  if (exact) {
    value = *exact;
  } else {
    // A fraction or an exponent is truncated toward zero; a number beyond 64
    // bits (1e300, say) names no address at all, rather than the clamped
    // 0xFFFFFFFF that would then be called.
    value = table.GetInteger(NameOf(function));
    if (value == std::numeric_limits<std::int64_t>::max() || value == std::numeric_limits<std::int64_t>::min()) {
      value = 0;
    }
  }
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) & 0xFFFFFFFFu);
}

}  // namespace

bool HostApi::Load(std::string_view tableJson) {
  JsonDocument table;
  const bool accepted = table.Parse(tableJson);
  // Each address is checked once, here: the calls then trust the table.
  std::uint32_t fresh[kHostFunctionCount] = {};
  for (std::size_t i = 0; i < kHostFunctionCount; ++i) {
    const std::uint32_t address = AddressInTable(table, static_cast<HostFunction>(i));
    fresh[i] = IsCallableCode(address) ? address : 0;
  }
  ExclusiveLock hold(*AsLock(lock_));
  std::copy(std::begin(fresh), std::end(fresh), std::begin(addresses_));
  return accepted;
}

std::uint32_t HostApi::Address(HostFunction function) const {
  SharedLock hold(*AsLock(lock_));
  return addresses_[IndexOf(function)];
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

SendOutcome SendChatMessage(const HostApi& host, bool privateChat, std::string_view target, std::string_view content,
                            std::string_view replyTo) {
  return ReadSendReply(privateChat ? host.SendPrivateMessage(target, content, {}, replyTo)
                                   : host.SendGroupMessage(target, content, {}, replyTo));
}

SendOutcome SendChatMessage(const HostApi& host, const SendJob& job) {
  return SendChatMessage(host, job.privateChat, job.target, job.content, job.replyTo);
}
