#pragma once
// Every function the host offers, as its table names them (GBK at run time),
// with the kinds of its 32-bit arguments and of its result. The plugin's host
// calls and the host simulator are both made from this one list.
//
// Argument kinds: T text, I integer, B boolean. Result kinds: T text, I integer,
// B boolean, V nothing.
#include <cstddef>

#define LUMARET_HOST_FUNCTIONS(X)                          \
  X(OutputLog, "输出日志", "T", 'T')                       \
  X(IsLoggedIn, "是否登录", "", 'B')                       \
  X(GetRobotId, "取机器人id", "", 'T')                     \
  X(GetRobotName, "取机器人名", "", 'T')                   \
  X(GetRobotAppId, "取机器人appid", "", 'T')               \
  X(SendGroupMessage, "发送群消息", "TTTT", 'T')           \
  X(SendGroupThumbnailArk, "发送群缩略图ark", "TTTTTTTT", 'T') \
  X(SendGroupVoice, "发送群语音", "TTT", 'T')              \
  X(SendGroupVideo, "发送群视频", "TTT", 'T')              \
  X(SendGroupRichMedia, "发送群富媒体", "TTT", 'T')        \
  X(SendGroupMarkdown, "发送群markdown", "TTTTTT", 'T')    \
  X(SendPrivateMessage, "发送单聊消息", "TTTT", 'T')       \
  X(SendPrivateVoice, "发送单聊语音", "TTT", 'T')          \
  X(SendPrivateVideo, "发送单聊视频", "TTT", 'T')          \
  X(SendPrivateRichMedia, "发送单聊富媒体", "TTT", 'T')    \
  X(SendPrivateMarkdown, "发送单聊markdown", "TTTTTT", 'T') \
  X(SendChannelMessage, "发送频道消息", "TTTT", 'T')       \
  X(GetLatestMessageId, "取最新消息id", "", 'T')           \
  X(SetLatestMessageId, "置最新消息id", "T", 'V')          \
  X(AnswerInteraction, "回应互动事件", "TI", 'T')          \
  X(GetFrameworkOnlineInfo, "取框架在线信息", "", 'T')     \
  X(GetCachedGroups, "取缓存全部群", "", 'T')              \
  X(RecallPrivateMessage, "撤回单聊消息", "TT", 'I')       \
  X(RecallGroupMessage, "撤回群聊消息", "TT", 'I')         \
  X(RecallChannelMessage, "撤回子频道聊消息", "TTB", 'I')

enum class HostFunction : unsigned {
#define LUMARET_HOST_FUNCTION_ID(id, name, arguments, result) id,
  LUMARET_HOST_FUNCTIONS(LUMARET_HOST_FUNCTION_ID)
#undef LUMARET_HOST_FUNCTION_ID
};

struct HostFunctionInfo {
  const char* name;
  const char* arguments;  // one kind letter per argument
  char result;

  constexpr std::size_t ArgumentCount() const {
    std::size_t count = 0;
    while (arguments[count] != '\0') ++count;
    return count;
  }
};

inline constexpr HostFunctionInfo kHostFunctions[] = {
#define LUMARET_HOST_FUNCTION_INFO(id, name, arguments, result) {name, arguments, result},
    LUMARET_HOST_FUNCTIONS(LUMARET_HOST_FUNCTION_INFO)
#undef LUMARET_HOST_FUNCTION_INFO
};

inline constexpr std::size_t kHostFunctionCount = sizeof kHostFunctions / sizeof kHostFunctions[0];
// No host function takes more 32-bit words than this.
inline constexpr std::size_t kMaxHostArguments = 8;

constexpr std::size_t IndexOf(HostFunction function) { return static_cast<std::size_t>(function); }
constexpr const HostFunctionInfo& InfoOf(HostFunction function) { return kHostFunctions[IndexOf(function)]; }
constexpr const char* NameOf(HostFunction function) { return InfoOf(function).name; }
