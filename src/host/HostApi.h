#pragma once
// The host's function table and one typed wrapper per host function. Every call
// into the host goes through here: the function is looked up by name at every
// call (a new Init takes effect at once), called with plain 32-bit arguments
// whatever its stack clean-up convention, and its result copied at once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/JsonDocument.h"

class HostApi {
public:
  HostApi();
  ~HostApi();
  HostApi(const HostApi&) = delete;
  HostApi& operator=(const HostApi&) = delete;

  // Replaces the table by the parsed JSON text; false if the text is no JSON.
  bool Load(std::string_view tableJson);
  // The address registered for a host function name, 0 when the host lacks it.
  std::uint32_t Address(std::string_view name) const;

  std::string OutputLog(std::string_view text);
  bool IsLoggedIn();
  std::string GetRobotId();
  std::string GetRobotName();
  std::string GetRobotAppId();
  std::string SendGroupMessage(std::string_view groupId, std::string_view content,
                               std::string_view third = {}, std::string_view replyTo = {});
  std::string SendGroupThumbnailArk(std::string_view a, std::string_view b, std::string_view c,
                                    std::string_view d, std::string_view e, std::string_view f,
                                    std::string_view g, std::string_view h);
  std::string SendGroupVoice(std::string_view a, std::string_view b = {}, std::string_view c = {});
  std::string SendGroupVideo(std::string_view a, std::string_view b = {}, std::string_view c = {});
  std::string SendGroupRichMedia(std::string_view a, std::string_view b = {}, std::string_view c = {});
  std::string SendGroupMarkdown(std::string_view a, std::string_view b = {}, std::string_view c = {},
                                const std::vector<std::string>& parameters = {}, std::string_view e = {},
                                std::string_view f = {});
  std::string SendPrivateMessage(std::string_view userId, std::string_view content,
                                 std::string_view third = {}, std::string_view replyTo = {});
  std::string SendPrivateVoice(std::string_view a, std::string_view b = {}, std::string_view c = {});
  std::string SendPrivateVideo(std::string_view a, std::string_view b = {}, std::string_view c = {});
  std::string SendPrivateRichMedia(std::string_view a, std::string_view b = {}, std::string_view c = {});
  std::string SendPrivateMarkdown(std::string_view a, std::string_view b = {}, std::string_view c = {},
                                  const std::vector<std::string>& parameters = {}, std::string_view e = {},
                                  std::string_view f = {});
  std::string SendChannelMessage(std::string_view a, std::string_view b, std::string_view c = {},
                                 std::string_view d = {});
  std::string GetLatestMessageId();
  void SetLatestMessageId(std::string_view id);
  std::string AnswerInteraction(std::string_view eventId, std::int32_t code);
  std::string GetFrameworkOnlineInfo();
  std::string GetCachedGroups();
  std::int32_t RecallPrivateMessage(std::string_view userId, std::string_view messageId);
  std::int32_t RecallGroupMessage(std::string_view groupId, std::string_view messageId);
  std::int32_t RecallChannelMessage(std::string_view a, std::string_view b, bool c = false);

private:
  JsonDocument table_;
  void* lock_;  // SRWLOCK; the table is replaced by Init while workers may look up
};

// SendPrivateMessage or SendGroupMessage, with an empty third text.
std::string SendChatMessage(HostApi& host, bool privateChat, std::string_view target, std::string_view content,
                            std::string_view replyTo);

// The key/value array the markdown sends take: [{"key":..,"value":..},...], or
// the empty text unless the list has an even number (at least 2) of texts.
std::string MarkdownParameterList(const std::vector<std::string>& texts);
