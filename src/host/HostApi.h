#pragma once
// The host's function table and the calls into the host. Every call into the
// host goes through here: the table's addresses are checked once when it is
// loaded (a new Init takes effect at once), each function is called with plain
// 32-bit arguments whatever its stack clean-up convention, and its result
// copied at once.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "host/HostFunctions.h"
#include "host/SendOutcome.h"

// One argument of a host call: a text, or a 32-bit integer or boolean.
class HostArgument {
public:
  HostArgument(std::string_view text) : isText_(true), text_(text) {}
  HostArgument(const char* text) : isText_(true), text_(text ? text : "") {}
  HostArgument(const std::string& text) : isText_(true), text_(text) {}
  HostArgument(std::int32_t value) : word_(static_cast<std::uint32_t>(value)) {}
  HostArgument(bool value) : word_(value ? 1u : 0u) {}

  bool IsText() const { return isText_; }
  std::string_view Text() const { return text_; }
  std::uint32_t Word() const { return word_; }

private:
  bool isText_ = false;
  std::string_view text_;
  std::uint32_t word_ = 0;
};

// What a host function gave: its text copied (text results), or its value
// (integer and boolean results). A function the host lacks gives "" and 0.
struct HostResult {
  std::string text;
  std::int32_t value = 0;
};

class HostApi {
public:
  HostApi();
  ~HostApi();
  HostApi(const HostApi&) = delete;
  HostApi& operator=(const HostApi&) = delete;

  // Replaces the table by the parsed JSON text; false if the text is no JSON.
  // An address that is no code in this process counts as missing.
  bool Load(std::string_view tableJson);
  // The address registered for a host function, 0 when the host lacks it.
  std::uint32_t Address(HostFunction function) const;

  // Calls any host function. Arguments left out are "" for texts and 0 for
  // integers, never a null pointer; extra ones are ignored.
  HostResult Call(HostFunction function, std::initializer_list<HostArgument> arguments = {}) const;

  // The calls the plugin makes.
  std::string OutputLog(std::string_view text) const;
  std::string SendGroupMessage(std::string_view groupId, std::string_view content, std::string_view third = {},
                               std::string_view replyTo = {}) const;
  std::string SendPrivateMessage(std::string_view userId, std::string_view content, std::string_view third = {},
                                 std::string_view replyTo = {}) const;
  std::string AnswerInteraction(std::string_view eventId, std::int32_t code) const;
  std::int32_t RecallPrivateMessage(std::string_view userId, std::string_view messageId) const;
  std::int32_t RecallGroupMessage(std::string_view groupId, std::string_view messageId) const;

private:
  std::uint32_t addresses_[kHostFunctionCount] = {};
  void* lock_;  // SRWLOCK; the table is replaced by Init while workers may look up
};

// The plugin's one table, loaded by Init.
extern HostApi Host;

// SendPrivateMessage or SendGroupMessage, with an empty third text, and what
// the host's answer says.
SendOutcome SendChatMessage(const HostApi& host, bool privateChat, std::string_view target, std::string_view content,
                            std::string_view replyTo);
SendOutcome SendChatMessage(const HostApi& host, const SendJob& job);
