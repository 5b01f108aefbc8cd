#pragma once
// Text operations the plugin no longer needs, kept as oracles for the tests:
// each is a plain statement of a rule that a test compares the plugin with.
#include <string>
#include <string_view>

#include "support/TimeText.h"

// The text without the first occurrence of word (searched as FindText does:
// from character starts only). A command's argument is its content so.
std::string RemoveFirst(std::string_view text, std::string_view word);

// The ASCII digits of a text, in order.
std::string ExtractDigits(std::string_view text);

// Seconds from 1970-01-01 08:00:00 to the given time, both as plain calendar
// values; at most 10 characters.
std::string UnixTimeText(const LocalDateTime& when);
