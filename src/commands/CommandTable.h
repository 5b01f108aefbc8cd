#pragma once
// The chat commands in the order they are tested: the first row that matches
// a message takes it; a message that no row takes is forwarded.
#include <cstddef>
#include <string_view>

#include "commands/Commands.h"

using CommandHandler = void (*)(const IncomingMessage& message);

struct CommandRule {
  enum class Match { Exact, Prefix };
  enum class Who { Anyone, Master };

  std::string_view word;
  Match match;
  Who who;
  CommandHandler handler;
};

// The table itself, for the dispatch and its tests.
const CommandRule* CommandRules(std::size_t& count);

// The rule that takes a message with this content, or nullptr: pure, so that
// tests can drive it row by row.
const CommandRule* MatchCommand(std::string_view content, bool fromMaster);
