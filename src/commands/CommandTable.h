#pragma once
// The chat commands in the order they are tested: the first row that matches
// a message takes it; a message that no row takes is forwarded.
#include <cstddef>
#include <string_view>

#include "commands/Commands.h"

// argument: the content after the row's word.
using CommandHandler = void (*)(const IncomingMessage& message, std::string_view argument);

struct CommandRule {
  enum class Match { Exact, Prefix };
  enum class Who { Anyone, Master };

  std::string_view word;
  Match match;
  Who who;
  CommandHandler handler;
};

// The rule that takes a message with this content, or nullptr: pure, so that
// tests can drive it row by row.
const CommandRule* MatchCommand(std::string_view content, bool fromMaster);

// What the rule's handler is given: the content after the rule's word.
std::string_view CommandArgument(const CommandRule& rule, std::string_view content);
