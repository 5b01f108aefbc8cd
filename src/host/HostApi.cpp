#include "host/HostApi.h"

#include <windows.h>

#include <cstring>

#include "host/HostCall.h"
#include "plugin/Locks.h"

namespace {

// One call's arguments: texts are copied so that each is zero-terminated and
// lives until the host function has returned; a left-out text is "", never null.
class Arguments {
public:
  static constexpr std::uint32_t kMaxWords = 16;

  Arguments& Text(std::string_view text) {
    items_.push_back({true, std::string(text), 0});
    return *this;
  }
  Arguments& Word(std::uint32_t value) {
    items_.push_back({false, {}, value});
    return *this;
  }
  std::uint32_t Call(std::uint32_t address) const {
    std::uint32_t words[kMaxWords] = {};
    std::uint32_t count = 0;
    for (const Item& item : items_) {
      if (count == kMaxWords) break;  // no host function takes more than eight
      words[count++] = item.isText ? static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(item.text.c_str()))
                                   : item.value;
    }
    return CallHostFunction(address, words, count);
  }

private:
  struct Item {
    bool isText;
    std::string text;
    std::uint32_t value;
  };
  std::vector<Item> items_;
};

std::string CopyHostText(std::uint32_t result) {
  const char* text = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(result));
  return text ? std::string(text) : std::string();
}

SRWLOCK* AsLock(void* lock) { return static_cast<SRWLOCK*>(lock); }

// Host function names, as the host's table spells them.
constexpr const char* kOutputLog = "输出日志";
constexpr const char* kIsLoggedIn = "是否登录";
constexpr const char* kGetRobotId = "取机器人id";
constexpr const char* kGetRobotName = "取机器人名";
constexpr const char* kGetRobotAppId = "取机器人appid";
constexpr const char* kSendGroupMessage = "发送群消息";
constexpr const char* kSendGroupThumbnailArk = "发送群缩略图ark";
constexpr const char* kSendGroupVoice = "发送群语音";
constexpr const char* kSendGroupVideo = "发送群视频";
constexpr const char* kSendGroupRichMedia = "发送群富媒体";
constexpr const char* kSendGroupMarkdown = "发送群markdown";
constexpr const char* kSendPrivateMessage = "发送单聊消息";
constexpr const char* kSendPrivateVoice = "发送单聊语音";
constexpr const char* kSendPrivateVideo = "发送单聊视频";
constexpr const char* kSendPrivateRichMedia = "发送单聊富媒体";
constexpr const char* kSendPrivateMarkdown = "发送单聊markdown";
constexpr const char* kSendChannelMessage = "发送频道消息";
constexpr const char* kGetLatestMessageId = "取最新消息id";
constexpr const char* kSetLatestMessageId = "置最新消息id";
constexpr const char* kAnswerInteraction = "回应互动事件";
constexpr const char* kGetFrameworkOnlineInfo = "取框架在线信息";
constexpr const char* kGetCachedGroups = "取缓存全部群";
constexpr const char* kRecallPrivateMessage = "撤回单聊消息";
constexpr const char* kRecallGroupMessage = "撤回群聊消息";
constexpr const char* kRecallChannelMessage = "撤回子频道聊消息";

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

std::uint32_t HostApi::Address(std::string_view name) const {
  std::int64_t value = 0;
  {
    SharedLock hold(*AsLock(lock_));
    value = table_.GetInteger(name);
  }
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) & 0xFFFFFFFFu);
}

namespace {

// Calls a host function that gives a text; "" when the host lacks it.
std::string CallText(const HostApi& host, const char* name, const Arguments& arguments) {
  const std::uint32_t address = host.Address(name);
  if (address == 0) return {};
  return CopyHostText(arguments.Call(address));
}

std::int32_t CallInteger(const HostApi& host, const char* name, const Arguments& arguments) {
  const std::uint32_t address = host.Address(name);
  if (address == 0) return 0;
  return static_cast<std::int32_t>(arguments.Call(address));
}

std::string ThreeTexts(const HostApi& host, const char* name, std::string_view a, std::string_view b,
                       std::string_view c) {
  return CallText(host, name, Arguments().Text(a).Text(b).Text(c));
}

std::string Markdown(const HostApi& host, const char* name, std::string_view a, std::string_view b,
                     std::string_view c, const std::vector<std::string>& parameters, std::string_view e,
                     std::string_view f) {
  return CallText(host, name,
                  Arguments().Text(a).Text(b).Text(c).Text(MarkdownParameterList(parameters)).Text(e).Text(f));
}

}  // namespace

std::string SendChatMessage(HostApi& host, bool privateChat, std::string_view target, std::string_view content,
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

std::string HostApi::OutputLog(std::string_view text) { return CallText(*this, kOutputLog, Arguments().Text(text)); }
bool HostApi::IsLoggedIn() { return CallInteger(*this, kIsLoggedIn, Arguments()) != 0; }
std::string HostApi::GetRobotId() { return CallText(*this, kGetRobotId, Arguments()); }
std::string HostApi::GetRobotName() { return CallText(*this, kGetRobotName, Arguments()); }
std::string HostApi::GetRobotAppId() { return CallText(*this, kGetRobotAppId, Arguments()); }

std::string HostApi::SendGroupMessage(std::string_view groupId, std::string_view content, std::string_view third,
                                      std::string_view replyTo) {
  return CallText(*this, kSendGroupMessage, Arguments().Text(groupId).Text(content).Text(third).Text(replyTo));
}

std::string HostApi::SendGroupThumbnailArk(std::string_view a, std::string_view b, std::string_view c,
                                           std::string_view d, std::string_view e, std::string_view f,
                                           std::string_view g, std::string_view h) {
  return CallText(*this, kSendGroupThumbnailArk,
                  Arguments().Text(a).Text(b).Text(c).Text(d).Text(e).Text(f).Text(g).Text(h));
}

std::string HostApi::SendGroupVoice(std::string_view a, std::string_view b, std::string_view c) {
  return ThreeTexts(*this, kSendGroupVoice, a, b, c);
}
std::string HostApi::SendGroupVideo(std::string_view a, std::string_view b, std::string_view c) {
  return ThreeTexts(*this, kSendGroupVideo, a, b, c);
}
std::string HostApi::SendGroupRichMedia(std::string_view a, std::string_view b, std::string_view c) {
  return ThreeTexts(*this, kSendGroupRichMedia, a, b, c);
}
std::string HostApi::SendGroupMarkdown(std::string_view a, std::string_view b, std::string_view c,
                                       const std::vector<std::string>& parameters, std::string_view e,
                                       std::string_view f) {
  return Markdown(*this, kSendGroupMarkdown, a, b, c, parameters, e, f);
}

std::string HostApi::SendPrivateMessage(std::string_view userId, std::string_view content, std::string_view third,
                                        std::string_view replyTo) {
  return CallText(*this, kSendPrivateMessage, Arguments().Text(userId).Text(content).Text(third).Text(replyTo));
}

std::string HostApi::SendPrivateVoice(std::string_view a, std::string_view b, std::string_view c) {
  return ThreeTexts(*this, kSendPrivateVoice, a, b, c);
}
std::string HostApi::SendPrivateVideo(std::string_view a, std::string_view b, std::string_view c) {
  return ThreeTexts(*this, kSendPrivateVideo, a, b, c);
}
std::string HostApi::SendPrivateRichMedia(std::string_view a, std::string_view b, std::string_view c) {
  return ThreeTexts(*this, kSendPrivateRichMedia, a, b, c);
}
std::string HostApi::SendPrivateMarkdown(std::string_view a, std::string_view b, std::string_view c,
                                         const std::vector<std::string>& parameters, std::string_view e,
                                         std::string_view f) {
  return Markdown(*this, kSendPrivateMarkdown, a, b, c, parameters, e, f);
}

std::string HostApi::SendChannelMessage(std::string_view a, std::string_view b, std::string_view c,
                                        std::string_view d) {
  return CallText(*this, kSendChannelMessage, Arguments().Text(a).Text(b).Text(c).Text(d));
}

std::string HostApi::GetLatestMessageId() { return CallText(*this, kGetLatestMessageId, Arguments()); }

void HostApi::SetLatestMessageId(std::string_view id) {
  const std::uint32_t address = Address(kSetLatestMessageId);
  if (address != 0) Arguments().Text(id).Call(address);
}

std::string HostApi::AnswerInteraction(std::string_view eventId, std::int32_t code) {
  return CallText(*this, kAnswerInteraction, Arguments().Text(eventId).Word(static_cast<std::uint32_t>(code)));
}

std::string HostApi::GetFrameworkOnlineInfo() { return CallText(*this, kGetFrameworkOnlineInfo, Arguments()); }
std::string HostApi::GetCachedGroups() { return CallText(*this, kGetCachedGroups, Arguments()); }

std::int32_t HostApi::RecallPrivateMessage(std::string_view userId, std::string_view messageId) {
  return CallInteger(*this, kRecallPrivateMessage, Arguments().Text(userId).Text(messageId));
}
std::int32_t HostApi::RecallGroupMessage(std::string_view groupId, std::string_view messageId) {
  return CallInteger(*this, kRecallGroupMessage, Arguments().Text(groupId).Text(messageId));
}
std::int32_t HostApi::RecallChannelMessage(std::string_view a, std::string_view b, bool c) {
  return CallInteger(*this, kRecallChannelMessage, Arguments().Text(a).Text(b).Word(c ? 1u : 0u));
}
